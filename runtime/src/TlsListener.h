// The accepting side of TLS: a listener whose handshakes run each on its own,
// beside one another and beside the accept loop, so that a peer that sends
// nothing, or half a handshake, holds up nobody. A handshake not done within
// its deadline is dropped with its socket, and so, much sooner, is a
// connection that has sent no byte by its first-byte deadline. Handshakes
// under way are bounded in all and per source (an IPv4 address, an IPv6
// /64): one host's silent or stalled connections cannot take every slot.
#pragma once

#include <kj/async-io.h>
#include <kj/compat/tls.h>
#include <kj/function.h>
#include <kj/time.h>

#include <cstddef>
#include <string>

#include "runtime/rpc/PlacesByKey.h"
#include "runtime/rpc/Principal.h"
#include "runtime/rpc/Tls.h"
#include "runtime/rpc/Trace.h"

namespace rpc {

class TlsListener final {
 public:
  // Called with each accepted socket before its handshake (socket options).
  using Prepare = kj::Function<void(kj::AsyncIoStream& socket)>;
  // Called with each stream whose handshake completed, and its peer's
  // certificate principal.
  using Accepted = kj::Function<void(kj::Own<kj::AsyncIoStream> stream, PrincipalRef peer)>;

  struct Options {
    kj::Duration handshakeTimeout;
    // A connection that has sent nothing this long after the accept is
    // dropped.
    kj::Duration firstByteTimeout;
    // Handshakes under way, in all and from one source, past which a new
    // connection is closed at once.
    std::size_t maxHandshakes = 4096;
    std::size_t maxHandshakesPerSource = 64;
    // Where failed handshakes are recorded, if anywhere.
    Trace* trace = nullptr;
  };

  TlsListener(kj::Own<kj::ConnectionReceiver> receiver, const TlsSettings& settings, kj::Timer& timer,
              Options options, Prepare prepare, Accepted accepted);
  KJ_DISALLOW_COPY(TlsListener);

 private:
  class IgnoreErrors final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&&) override {}
  };

  kj::Promise<void> acceptLoop();
  void handshake(kj::Own<kj::AsyncIoStream> socket);
  kj::Promise<kj::AuthenticatedStream> firstByteDeadline(int fd);

  kj::Own<kj::ConnectionReceiver> receiver_;
  kj::Own<kj::TlsContext> context_;
  kj::Timer& timer_;
  const Options options_;
  Prepare prepare_;
  Accepted accepted_;
  PlacesByKey pending_;  // handshakes under way, by source
  IgnoreErrors errors_;
  kj::TaskSet tasks_;
};

}  // namespace rpc
