// Opening the socket a listener accepts on.
#pragma once

#include <kj/io.h>

#include <optional>
#include <stdexcept>

#include "runtime/rpc/Endpoint.h"

namespace rpc {

// The listener cannot be started: the endpoint is taken (another server
// listens there) or cannot be bound at all. what() says which.
struct ListenFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A bound, listening, non-blocking socket for `endpoint`. A Unix socket file
// that no live server answers on is replaced; a live one, or a path that is
// not a socket, is a ListenFailure. A Unix socket file gets `unixMode` when
// given (else what the umask leaves), set before it listens, so that no
// client connects under another mode.
kj::AutoCloseFd OpenListenSocket(const Endpoint& endpoint, std::optional<unsigned> unixMode = std::nullopt);

// False when a TCP or TLS `endpoint` may be reached from other hosts: some
// address its host resolves to is not a loopback address (127.0.0.0/8, ::1),
// as a wildcard address (0.0.0.0, ::) is not. True for a Unix socket, and
// for a name that does not resolve, where listening fails anyway.
bool LoopbackOnly(const Endpoint& endpoint);

}  // namespace rpc
