// Listening sockets a service manager passes in (LISTEN_FDS), matched to the
// daemon's endpoints by the address each is bound to, so that a passed socket
// is served as its endpoint says (over TLS for a "tls:" one) and never in the
// clear where the daemon would not listen in the clear itself.
#pragma once

#include <optional>
#include <vector>

#include "DaemonTls.h"
#include "runtime/rpc/Endpoint.h"

namespace monregd {

// One passed socket and how to serve it.
struct PassedSocket {
  int fd = -1;
  rpc::Endpoint bound;                 // the address it is bound to: a Unix path, or a numeric host and port
  std::optional<size_t> endpoint;      // the index of the endpoint it stands for, when one names its address
  std::optional<rpc::TlsSettings> tls; // set: served over TLS
};

// The address the socket `fd` is bound to; throws StartupError when it has
// none that the daemon can serve (not a stream socket of AF_UNIX, AF_INET or
// AF_INET6).
rpc::Endpoint BoundEndpoint(int fd);

// True when `endpoint` names `bound`: the same Unix path, or a host that
// resolves to the bound address at the same port.
bool Names(const rpc::Endpoint& endpoint, const rpc::Endpoint& bound);

// How each of the passed sockets `fds` is served, given the daemon's
// `endpoints` and their security (`security[i]` for `endpoints[i]`, as
// ListenSecurity gave it). A socket bound to an endpoint's address takes that
// endpoint's security; any other is served in the clear only where its
// address is a Unix socket or a loopback address, or with MONREGD_INSECURE=1
// (then warned about). Throws StartupError naming the socket otherwise.
std::vector<PassedSocket> MatchPassedSockets(const std::vector<int>& fds, const std::vector<rpc::Endpoint>& endpoints,
                                             const std::vector<std::optional<rpc::TlsSettings>>& security);

}  // namespace monregd
