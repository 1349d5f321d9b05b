// Who the peer of an accepted socket is, as the kernel tells it: peers run
// as another user, over a Unix socket and over loopback TCP of both families.
#include "runtime/rpc/Principal.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr std::uint32_t kOtherUid = 65534;  // nobody

// A listening socket, and the address a client connects to.
struct Listener {
  int fd = -1;
  sockaddr_storage address{};
  socklen_t length = 0;
  ~Listener() {
    if (fd >= 0) ::close(fd);
  }
};

void ListenTcp(Listener& listener, int family, const char* host, bool v6only = true) {
  listener.fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener.fd, 0);
  if (family == AF_INET6) {
    const int only = v6only ? 1 : 0;
    ::setsockopt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
  }
  sockaddr_storage bound{};
  socklen_t length;
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(bound);
    in.sin_family = AF_INET;
    ::inet_pton(AF_INET, "0.0.0.0", &in.sin_addr);
    length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(bound);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_any;
    length = sizeof in6;
  }
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&bound), length), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
  ASSERT_EQ(::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&bound), &length), 0);
  // The client's target: `host` at the port bound, through a socket of the
  // host's family ("::ffff:127.0.0.1" reaches IPv4 through an IPv6 socket).
  const in_port_t port = family == AF_INET ? reinterpret_cast<sockaddr_in&>(bound).sin_port
                                           : reinterpret_cast<sockaddr_in6&>(bound).sin6_port;
  const bool v4 = std::strchr(host, ':') == nullptr;
  if (v4) {
    auto& in = reinterpret_cast<sockaddr_in&>(listener.address);
    in.sin_family = AF_INET;
    in.sin_port = port;
    ::inet_pton(AF_INET, host, &in.sin_addr);
    listener.length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(listener.address);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = port;
    ::inet_pton(AF_INET6, host, &in6.sin6_addr);
    listener.length = sizeof in6;
  }
}

// A Unix socket in a directory that another user may enter, itself open to all.
void ListenUnix(Listener& listener, const std::string& dir) {
  listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener.fd, 0);
  auto& un = reinterpret_cast<sockaddr_un&>(listener.address);
  un.sun_family = AF_UNIX;
  const std::string path = dir + "/peer.sock";
  std::strncpy(un.sun_path, path.c_str(), sizeof un.sun_path - 1);
  listener.length = sizeof un;
  ASSERT_EQ(::bind(listener.fd, reinterpret_cast<sockaddr*>(&un), sizeof un), 0) << std::strerror(errno);
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  ASSERT_EQ(::listen(listener.fd, 4), 0);
}

// A child process, running as `uid`, that connects to `listener`; it holds
// its connection until this process closes its end, unless `closeAtOnce`.
pid_t ConnectAs(std::uint32_t uid, const Listener& listener, bool closeAtOnce = false) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(3);
  const int fd = ::socket(listener.address.ss_family, SOCK_STREAM, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&listener.address), listener.length) != 0) _exit(4);
  if (!closeAtOnce) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 10000);
  }
  _exit(0);
}

int Accept(const Listener& listener) {
  pollfd p{listener.fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return -1;
  return ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
}

int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "principal-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(Principal, PeerRunningAsAnotherUserIsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a peer as another user";
  struct Case {
    const char* name;
    int family;         // of the listening socket; AF_UNIX for a Unix socket
    const char* host;   // what the peer connects to
    bool v6only;
    const char* addressPrefix;
  };
  const Case cases[] = {
      {"unix", AF_UNIX, "", true, "unix"},
      {"tcp ipv4", AF_INET, "127.0.0.1", true, "127.0.0.1:"},
      {"tcp ipv6", AF_INET6, "::1", true, "[::1]:"},
      // IPv4 through an IPv6 socket at either end, or both, is named as IPv4.
      {"tcp ipv4 on a dual-stack socket", AF_INET6, "127.0.0.1", false, "127.0.0.1:"},
      {"tcp ipv4 from a dual-stack peer", AF_INET, "::ffff:127.0.0.1", true, "127.0.0.1:"},
      {"tcp ipv4 between dual-stack sockets", AF_INET6, "::ffff:127.0.0.1", false, "127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Listener listener;
    if (c.family == AF_UNIX) {
      ListenUnix(listener, dir.path());
    } else {
      ListenTcp(listener, c.family, c.host, c.v6only);
    }
    const pid_t child = ConnectAs(kOtherUid, listener);
    const int fd = Accept(listener);
    ASSERT_GE(fd, 0);
    const rpc::Principal principal = rpc::IdentifyPeer(fd);
    // The address alone, as the TLS listener reads it, is the same.
    EXPECT_EQ(rpc::PeerAddress(fd), principal.address);
    ::close(fd);
    EXPECT_EQ(Reap(child), 0);

    EXPECT_EQ(principal.kind, rpc::Principal::Kind::User);
    EXPECT_EQ(principal.uid, kOtherUid);
    EXPECT_EQ(principal.account(), "uid:65534");
    EXPECT_EQ(principal.pid, c.family == AF_UNIX ? static_cast<std::uint32_t>(child) : 0u);
    EXPECT_EQ(principal.address.rfind(c.addressPrefix, 0), 0u) << principal.address;
    EXPECT_FALSE(principal.privileged());
  }
}

// A peer that has closed its end before it is looked at may leave a stand-in
// socket that the kernel reports with uid 0: that must not pass for root.
// The peer is its own user while its socket lasts, anonymous after.
TEST(Principal, PeerGoneBeforeTheLookUpIsNeverRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a peer as another user";
  Listener listener;
  ListenTcp(listener, AF_INET, "127.0.0.1");
  const pid_t child = ConnectAs(kOtherUid, listener, true);
  EXPECT_EQ(Reap(child), 0);
  const int fd = Accept(listener);
  ASSERT_GE(fd, 0);
  ::usleep(200 * 1000);  // the peer's socket is past close by now
  const rpc::Principal principal = rpc::IdentifyPeer(fd);
  ::close(fd);
  EXPECT_FALSE(principal.privileged());
  EXPECT_EQ(principal.account(), "anonymous");
  EXPECT_EQ(principal.address.rfind("127.0.0.1:", 0), 0u) << principal.address;
}

// A socket pair from this process: this process's own uid and pid.
TEST(Principal, SocketPairPeerIsThisProcess) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const rpc::Principal principal = rpc::IdentifyPeer(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(principal.kind, rpc::Principal::Kind::User);
  EXPECT_EQ(principal.uid, ::getuid());
  EXPECT_EQ(principal.pid, static_cast<std::uint32_t>(::getpid()));
}

}  // namespace
