// How the daemon listens: over TLS, or in the clear only where no other host
// can reach it.
#pragma once

#include <optional>
#include <stdexcept>

#include "monregd/Address.h"
#include "runtime/rpc/Endpoint.h"
#include "runtime/rpc/Server.h"
#include "runtime/rpc/Tls.h"

namespace monregd {

// The daemon must not start; what() is the message for standard error,
// without the program's name.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The daemon's TLS files: each as its variable names it, else its credential
// (monreg::kTlsCredentials) when the service manager passed one in; empty when neither is there.
monreg::TlsFiles DaemonTlsFiles();

// The TLS settings for a "tls:" endpoint, read from the files that
// DaemonTlsFiles() names; none for a plain one. Plain TCP is taken on a loopback address only, or anywhere with
// MONREGD_INSECURE=1, which is then warned about on standard error. Throws
// StartupError.
std::optional<rpc::TlsSettings> ListenSecurity(const rpc::Endpoint& endpoint);

}  // namespace monregd
