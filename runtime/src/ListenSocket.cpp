#include "runtime/rpc/ListenSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace rpc {
namespace {

constexpr int kBacklog = 4096;

[[noreturn]] void Fail(const Endpoint& endpoint, std::string_view what, int error) {
  std::string message = endpoint.ToString();
  message += ": ";
  message.append(what);
  if (error != 0) {
    message += ": ";
    message += std::strerror(error);
  }
  throw ListenFailure(message);
}

kj::AutoCloseFd NewSocket(const Endpoint& endpoint, int family) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) Fail(endpoint, "socket", errno);
  return kj::AutoCloseFd(fd);
}

void Bind(const Endpoint& endpoint, int fd, const sockaddr* addr, socklen_t len) {
  if (::bind(fd, addr, len) < 0) {
    Fail(endpoint, errno == EADDRINUSE ? "address already in use" : "bind", errno);
  }
}

void Listen(const Endpoint& endpoint, int fd) {
  if (::listen(fd, kBacklog) < 0) Fail(endpoint, "listen", errno);
}

void BindAndListen(const Endpoint& endpoint, int fd, const sockaddr* addr, socklen_t len) {
  Bind(endpoint, fd, addr, len);
  Listen(endpoint, fd);
}

// Connecting to a Unix socket needs write permission on its file. Until the
// socket listens a connection is refused whatever the mode, so a mode set
// here is the only one any client meets.
void SetMode(const Endpoint& endpoint, unsigned mode) {
  if (::chmod(endpoint.path.c_str(), static_cast<mode_t>(mode)) < 0) {
    const int error = errno;
    ::unlink(endpoint.path.c_str());
    Fail(endpoint, "cannot set the socket's mode", error);
  }
}

struct FreeAddrInfo {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, FreeAddrInfo>;

// The addresses a TCP endpoint's host and numeric port resolve to for a
// socket to listen on; null, with getaddrinfo's code in `error`, when there
// are none.
AddrInfoList Resolve(const Endpoint& endpoint, int& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(endpoint.port);
  error = ::getaddrinfo(endpoint.host.c_str(), port.c_str(), &hints, &found);
  return AddrInfoList(error == 0 ? found : nullptr);
}

kj::AutoCloseFd OpenTcp(const Endpoint& endpoint) {
  int error = 0;
  const AddrInfoList found = Resolve(endpoint, error);
  if (!found) Fail(endpoint, std::string("cannot resolve host: ") + ::gai_strerror(error), 0);

  kj::AutoCloseFd fd = NewSocket(endpoint, found->ai_family);
  // A restart right after a crash must not wait for old connections to time out.
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  BindAndListen(endpoint, fd, found->ai_addr, found->ai_addrlen);
  return fd;
}

// True when a server accepts connections on the Unix socket at `addr`.
bool SomeoneListens(const Endpoint& endpoint, const sockaddr_un& addr) {
  kj::AutoCloseFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) Fail(endpoint, "socket", errno);
  if (::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  // A listener with a full backlog still counts as alive.
  return errno == EAGAIN;
}

kj::AutoCloseFd OpenUnix(const Endpoint& endpoint, std::optional<unsigned> mode) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, endpoint.path.data(), endpoint.path.size());

  struct stat st {};
  if (::lstat(endpoint.path.c_str(), &st) == 0) {
    // Only a socket file is ever replaced: anything else at the path is the
    // user's, and stays.
    if (!S_ISSOCK(st.st_mode)) Fail(endpoint, "the path exists and is not a socket", 0);
    if (SomeoneListens(endpoint, addr)) Fail(endpoint, "address already in use", EADDRINUSE);
    if (::unlink(endpoint.path.c_str()) < 0 && errno != ENOENT) {
      Fail(endpoint, "cannot remove the stale socket", errno);
    }
  }
  kj::AutoCloseFd fd = NewSocket(endpoint, AF_UNIX);
  Bind(endpoint, fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (mode) SetMode(endpoint, *mode);
  Listen(endpoint, fd);
  return fd;
}

bool IsLoopback(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto& in = *reinterpret_cast<const sockaddr_in*>(address);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address->sa_family == AF_INET6) {
    const auto& in6 = *reinterpret_cast<const sockaddr_in6*>(address);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    // ::ffff:127.x.y.z
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

bool LoopbackOnly(const Endpoint& endpoint) {
  if (endpoint.kind == Endpoint::Kind::Unix) return true;
  int error = 0;
  const AddrInfoList found = Resolve(endpoint, error);
  if (!found) return true;
  for (const addrinfo* a = found.get(); a != nullptr; a = a->ai_next) {
    if (!IsLoopback(a->ai_addr)) return false;
  }
  return true;
}

kj::AutoCloseFd OpenListenSocket(const Endpoint& endpoint, std::optional<unsigned> unixMode) {
  return endpoint.kind == Endpoint::Kind::Unix ? OpenUnix(endpoint, unixMode) : OpenTcp(endpoint);
}

}  // namespace rpc
