// Bad input closes the one connection that sent it; the daemon and every
// other client's entries go on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "Harness.h"

namespace {

using namespace harness;

// A plain socket to the daemon, for bytes no client library would send.
class RawConnection {
 public:
  explicit RawConnection(const Daemon& daemon) {
    const std::string path = daemon.address().substr(5);  // after "unix:"
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
  }
  ~RawConnection() { ::close(fd_); }

  void send(const void* data, size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::send(fd_, p, size, MSG_NOSIGNAL);
      if (n <= 0) return;  // the daemon may close before all is sent
      p += n;
      size -= static_cast<size_t>(n);
    }
  }

  // True once the daemon closes its side (reads EOF or a reset) within `timeout`.
  bool closedByDaemon(std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
    return false;
  }

  void close() {
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class Faults : public ::testing::Test {
 protected:
  void SetUp() override { owner = StartPeer(daemon, {"register", "kept"}); }
  void ExpectUnaffected() {
    View view(daemon);
    EXPECT_EQ(view.list(), std::vector<std::string>{"kept"});
    EXPECT_TRUE(view.holdsObject("kept"));
    auto another = StartPeer(daemon, {"register", "new"});
    EXPECT_TRUE(view.has("new"));
  }

  Daemon daemon;
  std::unique_ptr<Child> owner;
};

TEST_F(Faults, GarbageBytesCloseThatConnection) {
  RawConnection raw(daemon);
  std::mt19937 random(42);
  std::vector<std::uint8_t> garbage(4096);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
  raw.send(garbage.data(), garbage.size());
  EXPECT_TRUE(raw.closedByDaemon());
  ExpectUnaffected();
}

TEST_F(Faults, MessageOverTheSizeLimitClosesThatConnection) {
  RawConnection raw(daemon);
  // A segment table announcing one segment of 2^28 words (2 GiB).
  const std::uint32_t header[2] = {0, 1u << 28};
  raw.send(header, sizeof header);
  std::vector<char> body(1 << 16, 0);
  raw.send(body.data(), body.size());
  EXPECT_TRUE(raw.closedByDaemon());
  ExpectUnaffected();
}

TEST_F(Faults, ImplausibleSegmentCountClosesThatConnection) {
  RawConnection raw(daemon);
  const std::uint32_t header[2] = {0xFFFFFFF0u, 1};
  raw.send(header, sizeof header);
  EXPECT_TRUE(raw.closedByDaemon());
  ExpectUnaffected();
}

TEST_F(Faults, PeerThatDisconnectsMidMessageHarmsNobody) {
  for (int i = 0; i < 20; ++i) {
    RawConnection raw(daemon);
    const std::uint32_t header[2] = {0, 64};  // one segment of 64 words, of which few arrive
    raw.send(header, sizeof header);
    raw.send("partial", 7);
    raw.close();
  }
  ExpectUnaffected();
}

}  // namespace
