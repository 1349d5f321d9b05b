#include "runtime/rpc/Principal.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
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

// "unix", "127.0.0.1:53122", "[::1]:40000"; "unknown" for anything else.
std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  switch (address.ss_family) {
    case AF_UNIX:
      return "unix";
    case AF_INET: {
      const auto& in = reinterpret_cast<const sockaddr_in&>(address);
      ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    case AF_INET6: {
      // An IPv4 peer seen through an IPv6 socket is named as an IPv4 one, so
      // that both ends of one connection name it alike whatever the family of
      // each end's socket.
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
      if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        ::inet_ntop(AF_INET, in6.sin6_addr.s6_addr + 12, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in6.sin6_port));
      }
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
      return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
    }
  }
  return "unknown";
}

std::string AddressOf(int fd, sockaddr_storage& peer) {
  socklen_t len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) < 0) return "unknown";
  return AddressText(peer);
}

// A TCP endpoint as socket diagnostics name it: an IPv4 address (also one
// that an IPv6 socket sees mapped) or an IPv6 one, and a port, in network
// byte order.
struct TcpEnd {
  std::uint8_t family = AF_UNSPEC;
  std::uint32_t address[4] = {};
  std::uint16_t port = 0;
};

// The four words of a diagnostics address in the form TcpEnd uses: the kernel
// reports an IPv6 socket's IPv4 connection in mapped form.
void UnmapAddress(std::uint8_t family, std::uint32_t (&address)[4]) {
  if (family != AF_INET6) return;
  in6_addr in6;
  std::memcpy(&in6, address, sizeof in6);
  if (!IN6_IS_ADDR_V4MAPPED(&in6)) return;
  const std::uint32_t v4 = address[3];
  address[0] = v4;
  address[1] = address[2] = address[3] = 0;
}

std::optional<TcpEnd> TcpEndOf(const sockaddr_storage& addr) {
  TcpEnd end;
  if (addr.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(addr);
    end.family = AF_INET;
    std::memcpy(end.address, &in.sin_addr, sizeof in.sin_addr);
    end.port = in.sin_port;
    return end;
  }
  if (addr.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(addr);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      end.family = AF_INET;
      std::memcpy(end.address, in6.sin6_addr.s6_addr + 12, 4);
    } else {
      end.family = AF_INET6;
      std::memcpy(end.address, &in6.sin6_addr, sizeof in6.sin6_addr);
    }
    end.port = in6.sin6_port;
    return end;
  }
  return std::nullopt;
}

// States in which a TCP socket is still its owner's full socket. Sockets past
// close (TIME_WAIT, and FIN_WAIT2 once orphaned) are kept by the kernel as
// small stand-ins that report uid 0, and a listening socket is nobody's peer.
constexpr std::uint32_t kOwnedStates =
    (1u << TCP_ESTABLISHED) | (1u << TCP_SYN_SENT) | (1u << TCP_FIN_WAIT1) | (1u << TCP_CLOSE_WAIT);

// The uid that owns the TCP socket at `peer` connected to `local`, when that
// socket is on this host: the kernel's socket diagnostics look it up by its
// four-tuple, ours reversed. None when it is elsewhere, or cannot be told.
std::optional<std::uint32_t> TcpPeerUid(const TcpEnd& peer, const TcpEnd& local) {
  if (peer.family != local.family) return std::nullopt;
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } query{};
  query.header.nlmsg_len = sizeof query;
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_REQUEST;
  query.request.sdiag_family = peer.family;
  query.request.sdiag_protocol = IPPROTO_TCP;
  query.request.idiag_states = kOwnedStates;
  query.request.id.idiag_sport = peer.port;
  query.request.id.idiag_dport = local.port;
  std::memcpy(query.request.id.idiag_src, peer.address, sizeof peer.address);
  std::memcpy(query.request.id.idiag_dst, local.address, sizeof local.address);
  query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  std::optional<std::uint32_t> uid;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  // A bounded wait: the kernel answers at once or not at all.
  const timeval timeout{0, 200 * 1000};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::sendto(nl, &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(sizeof query)) {
    alignas(nlmsghdr) char reply[8192];
    const ssize_t n = ::recv(nl, reply, sizeof reply, 0);
    const auto* message = reinterpret_cast<const nlmsghdr*>(reply);
    if (n > 0 && NLMSG_OK(message, static_cast<std::uint32_t>(n)) && message->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        message->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // The very socket asked for, in a state whose uid is its owner's. The
      // peer's socket may be an IPv6 one connected to an IPv4 address (a
      // dual-stack client), which the kernel names in mapped form.
      std::uint32_t src[4], dst[4];
      std::memcpy(src, found->id.idiag_src, sizeof src);
      std::memcpy(dst, found->id.idiag_dst, sizeof dst);
      if (peer.family == AF_INET) {
        UnmapAddress(found->idiag_family, src);
        UnmapAddress(found->idiag_family, dst);
      }
      const bool same = found->id.idiag_sport == peer.port && found->id.idiag_dport == local.port &&
                        std::memcmp(src, peer.address, sizeof peer.address) == 0 &&
                        std::memcmp(dst, local.address, sizeof local.address) == 0;
      if (same && found->idiag_state < 32 && (kOwnedStates & (1u << found->idiag_state)) != 0) uid = found->idiag_uid;
    }
  }
  ::close(nl);
  return uid;
}

}  // namespace

std::string PeerAddress(int fd) {
  sockaddr_storage peer{};
  return AddressOf(fd, peer);
}

std::string LocalAddress(int fd) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) return "unknown";
  return AddressText(local);
}

Principal IdentifyPeer(int fd) {
  Principal principal;
  sockaddr_storage peer{};
  principal.address = AddressOf(fd, peer);
  if (peer.ss_family == AF_UNIX) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      principal.kind = Principal::Kind::User;
      principal.uid = cred.uid;
      principal.pid = static_cast<std::uint32_t>(cred.pid);
    }
  }
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) < 0) return principal;
  const auto peerEnd = TcpEndOf(peer);
  const auto localEnd = TcpEndOf(local);
  if (!peerEnd || !localEnd) return principal;
  if (const auto uid = TcpPeerUid(*peerEnd, *localEnd)) {
    principal.kind = Principal::Kind::User;
    principal.uid = *uid;
  }
  return principal;
}

}  // namespace rpc
