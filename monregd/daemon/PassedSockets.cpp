/*
 * Works out what each listening socket passed in by descriptor is bound to and pairs it with the
 * configured endpoint that names it, along with that endpoint's TLS settings. The bound address
 * comes from the kernel; a configured host is resolved to numeric form so that the two can be
 * compared as text. A socket that no endpoint names is accepted in the clear only on loopback or
 * with an explicit override, and otherwise startup fails.
 */
#include "PassedSockets.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/Params.h"
#include "runtime/Process.h"
#include "runtime/rpc/ListenSocket.h"

namespace monregd {
namespace {

std::string Descriptor(int fd) { return "descriptor " + std::to_string(fd) + " passed in (LISTEN_FDS)"; }

// Lets a unique_ptr release the whole getaddrinfo list, also when building the result throws.
struct FreeAddrInfo {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

// The addresses a TCP endpoint's host resolves to, in numeric form.
std::vector<std::string> NumericHosts(const rpc::Endpoint& endpoint) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asking for one socket type keeps getaddrinfo from returning the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  // A host that does not resolve yields no addresses rather than an error, so Names() finds no
  // match and the socket is treated as unnamed.
  if (::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, FreeAddrInfo> list(found);
  std::vector<std::string> hosts;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    // The address sits at a different offset in the two structures, so the family decides which
    // one to read. AF_UNSPEC yields only these two families here.
    const void* raw = a->ai_family == AF_INET
                          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr)
                          : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if (::inet_ntop(a->ai_family, raw, text, sizeof text) != nullptr) hosts.emplace_back(text);
  }
  return hosts;
}

// Only the exact value "1" counts; "true" or "yes" leaves the refusal in force.
bool Insecure() {
  const char* set = std::getenv("MONREGD_INSECURE");
  return set != nullptr && std::string(set) == "1";
}

// The security of a passed socket that no endpoint names: in the clear where
// only this host reaches it.
void CheckUnnamed(const PassedSocket& socket) {
  if (rpc::LoopbackOnly(socket.bound)) return;
  const std::string at = socket.bound.ToString();
  if (!Insecure()) {
    throw StartupError(Descriptor(socket.fd) + " is bound to " + at +
                       ", which is not a loopback address, and plain TCP would let anyone on the network "
                       "register, replace and read entries. To serve other hosts over TLS, name it in "
                       "MONREGD_ADDRESS as tls:" + socket.bound.SocketAddress() +
                       " with MONREGD_TLS_CERT, MONREGD_TLS_KEY and MONREGD_TLS_CA (see monregd(8)). "
                       "MONREGD_INSECURE=1 serves it in the clear anyway");
  }
  // The override still leaves a warning for each such socket, naming its descriptor and address.
  std::ostream* err = runtime::StdErr();
  runtime::PutText(err, runtime::GetParam(0) + ": warning: MONREGD_INSECURE=1: serving " + Descriptor(socket.fd) +
                            ", bound to " + at +
                            ", in the clear; anyone who reaches it may register, replace and read entries\n");
  runtime::Flush(err);
}

}  // namespace

// Asks the kernel for the address instead of relying on configuration. Hosts come out in
// inet_ntop's form, the same that NumericHosts() produces, which lets Names() compare them as
// strings. Throws StartupError if the address cannot be read or is of another family.
rpc::Endpoint BoundEndpoint(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw StartupError(Descriptor(fd) + ": getsockname: " + std::strerror(errno));
  }
  rpc::Endpoint endpoint;
  char text[INET6_ADDRSTRLEN] = {};
  switch (address.ss_family) {
    case AF_UNIX: {
      const auto& un = reinterpret_cast<const sockaddr_un&>(address);
      // The kernel's length bounds the path, as sun_path need not end in a NUL. For an unnamed
      // socket the length covers no path bytes, so `max` is 0 and the path is empty.
      const size_t max = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
      endpoint.kind = rpc::Endpoint::Kind::Unix;
      endpoint.path.assign(un.sun_path, ::strnlen(un.sun_path, max));
      return endpoint;
    }
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      endpoint.host = text;
      // The port is stored in network byte order. Without the conversion, 9100 (0x238C) would read
      // as 35875 (0x8C23) on a little-endian machine.
      endpoint.port = ntohs(in.sin_port);
      return endpoint;
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      endpoint.host = text;
      endpoint.port = ntohs(in6.sin6_port);
      return endpoint;
    }
    default:
      throw StartupError(Descriptor(fd) + " is neither a Unix nor an internet socket");
  }
}

bool Names(const rpc::Endpoint& endpoint, const rpc::Endpoint& bound) {
  const bool unixEndpoint = endpoint.kind == rpc::Endpoint::Kind::Unix;
  if (unixEndpoint != (bound.kind == rpc::Endpoint::Kind::Unix)) return false;
  if (unixEndpoint) return endpoint.path == bound.path;
  // Comparing ports first avoids a name lookup, which may block, when the pair cannot match
  // anyway.
  if (endpoint.port != bound.port) return false;
  for (const std::string& host : NumericHosts(endpoint)) {
    if (host == bound.host) return true;
  }
  return false;
}

// Returns one entry per descriptor, in the order of `fds`. `security` runs parallel to `endpoints`
// and must be at least as long, since one index serves both. Any descriptor that is refused
// throws, so no partial result is returned.
std::vector<PassedSocket> MatchPassedSockets(const std::vector<int>& fds, const std::vector<rpc::Endpoint>& endpoints,
                                             const std::vector<std::optional<rpc::TlsSettings>>& security) {
  std::vector<PassedSocket> sockets;
  for (int fd : fds) {
    PassedSocket socket;
    socket.fd = fd;
    socket.bound = BoundEndpoint(fd);
    for (size_t i = 0; i < endpoints.size(); ++i) {
      if (!Names(endpoints[i], socket.bound)) continue;
      socket.endpoint = i;
      socket.tls = security[i];
      // The first endpoint that matches wins, so the order of `endpoints` matters when several
      // name the same address. Nothing marks an endpoint as used, so two descriptors may share
      // one.
      break;
    }
    // Only unnamed sockets are checked here; a named one takes whatever security its endpoint was
    // configured with.
    if (!socket.endpoint) CheckUnnamed(socket);
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

}  // namespace monregd
