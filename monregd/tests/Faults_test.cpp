// Bad input closes the one connection that sent it; the daemon and every
// other client's entries go on.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "Harness.h"
#include "RawConnection.h"

namespace {

using namespace harness;

// The bytes of `value` as they are in memory.
template <typename T>
std::string_view BytesOf(const T& value) {
  return {reinterpret_cast<const char*>(&value), sizeof value};
}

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
  RawConnection raw(daemon.address());
  std::mt19937 random(42);
  std::string garbage(4096, '\0');
  for (auto& b : garbage) b = static_cast<char>(random());
  raw.send(garbage);
  EXPECT_TRUE(raw.closedByDaemon(5s));
  ExpectUnaffected();
}

TEST_F(Faults, MessageOverTheSizeLimitClosesThatConnection) {
  RawConnection raw(daemon.address());
  // A segment table announcing one segment of 2^28 words (2 GiB).
  const std::uint32_t header[2] = {0, 1u << 28};
  raw.send(BytesOf(header));
  raw.send(std::string(1 << 16, '\0'));
  EXPECT_TRUE(raw.closedByDaemon(5s));
  ExpectUnaffected();
}

TEST_F(Faults, ImplausibleSegmentCountClosesThatConnection) {
  RawConnection raw(daemon.address());
  const std::uint32_t header[2] = {0xFFFFFFF0u, 1};
  raw.send(BytesOf(header));
  EXPECT_TRUE(raw.closedByDaemon(5s));
  ExpectUnaffected();
}

TEST_F(Faults, PeerThatDisconnectsMidMessageHarmsNobody) {
  for (int i = 0; i < 20; ++i) {
    RawConnection raw(daemon.address());  // closed at the end of each round
    const std::uint32_t header[2] = {0, 64};  // one segment of 64 words, of which few arrive
    raw.send(BytesOf(header));
    raw.send("partial");
  }
  ExpectUnaffected();
}

}  // namespace
