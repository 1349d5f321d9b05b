#include "runtime/rpc/Principal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace rpc {

std::string Principal::account() const {
  switch (kind) {
    case Kind::User:
      return "uid:" + std::to_string(uid);
    case Kind::Certificate:
      return "cn:" + name;
    case Kind::Anonymous:
      break;
  }
  return "anonymous";
}

bool Principal::sameAccount(const Principal& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::User:
      return uid == other.uid;
    case Kind::Certificate:
      return name == other.name;
    case Kind::Anonymous:
      break;
  }
  return true;
}

PrincipalRef ThisProcess() {
  static const PrincipalRef self = [] {
    auto p = std::make_shared<Principal>();
    p->kind = Principal::Kind::User;
    p->uid = static_cast<std::uint32_t>(::getuid());
    p->pid = static_cast<std::uint32_t>(::getpid());
    p->address = "monregd";
    return p;
  }();
  return self;
}

namespace {

std::string PeerAddress(int fd, sockaddr_storage& peer) {
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return "unknown";
  char text[INET6_ADDRSTRLEN] = {};
  switch (peer.ss_family) {
    case AF_UNIX:
      return "unix";
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    case AF_INET6: {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
  }
  return "unknown";
}

}  // namespace

Principal IdentifyPeer(int fd) {
  Principal principal;
  sockaddr_storage peer{};
  principal.address = PeerAddress(fd, peer);
  if (peer.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      principal.kind = Principal::Kind::User;
      principal.uid = cred.uid;
      principal.pid = static_cast<std::uint32_t>(cred.pid);
    }
  }
  // TCP from this host: to come (socket diagnostics).
  return principal;
}

}  // namespace rpc
