// The heartbeat against real daemons: peers that are alive and slow, or
// alive and held back by the daemon itself, keep their entries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

// 3,000 registers whose objects are promises, resolved half a second later:
// far past the flow limit, so the daemon stops reading the peer and the
// Resolve messages wait in the socket. The peer is alive all along.
TEST(Heartbeat, PeerHeldBackAtTheFlowLimitIsNotDeclaredSilent) {
  constexpr int kCount = 3000;
  Daemon daemon;
  Child peer({PeerPath(), "promised", std::to_string(kCount), "p", "500"}, daemon.env());
  // All its calls return: every register is in.
  EXPECT_EQ(peer.readLine(60s), "ready") << peer.errors();
  View view(daemon);
  const auto ids = view.list();
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
}

}  // namespace
