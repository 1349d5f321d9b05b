// What the server counts of the way each peer went: cut off by a limit,
// closed, or found silent.
#include <sys/socket.h>

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <future>
#include <string>
#include <thread>

#include "InProcess.h"

namespace {

using namespace in_process;

// A peer whose replies pile up past the queue bound is refused its next
// read, and one connection past its account's cap is closed at once: both
// are cut off by a limit, not closed. The heartbeat is too slow to see
// either first.
TEST(Counters, PeersStoppedByALimitAreCutOff) {
  auto options = Heartbeat(60 * kj::SECONDS, 120 * kj::SECONDS, 60 * kj::SECONDS);
  options.maxQueuedBytes = 16 * 1024;
  options.connectionsPerAccount = 3;
  options.exemptPrivileged = false;  // this test's peers are its own user
  InProcessDaemon daemon(options);

  auto io = kj::setupAsyncIo();
  auto& ws = io.waitScope;
  Session view(io, daemon.connect());
  for (int i = 0; i < 200; ++i) view.registerObject(ws, std::string(200, 'a') + std::to_string(i), kj::heap<Object>());

  // Lists of about 40 KB each, pipelined, never read.
  std::promise<void> release;
  const int greedyFd = daemon.connect().release();
  std::thread greedy([&] {
    auto io = kj::setupAsyncIo();
    Session session(io, kj::AutoCloseFd(greedyFd));
    kj::Vector<kj::Promise<void>> lists;
    for (int i = 0; i < 50; ++i) lists.add(session.registry().listRequest().send().ignoreResult());
    io.provider->getTimer().afterDelay(1 * kj::MILLISECONDS).wait(io.waitScope);  // sent
    release.get_future().wait();
  });
  const bool cutOff = EventuallyHolds([&] { return Counters(daemon.server()).peersCutOff == 1; });
  release.set_value();
  greedy.join();
  ASSERT_TRUE(cutOff);
  EXPECT_TRUE(EventuallyHolds([&] { return Counters(daemon.server()).connections == 1; }));

  // The view and two more make three; the fourth is closed at once.
  kj::AutoCloseFd second = daemon.connect();
  kj::AutoCloseFd third = daemon.connect();
  kj::AutoCloseFd fourth = daemon.connect();
  char byte;
  EXPECT_EQ(::recv(fourth.get(), &byte, 1, 0), 0);
  const auto counters = Counters(daemon.server());
  EXPECT_EQ(counters.peersCutOff, 2u);
  EXPECT_EQ(counters.connections, 3u);
  EXPECT_EQ(counters.removalsClosed, 0u);
  EXPECT_EQ(counters.removalsHeartbeat, 0u);
}

// Registers of objects that are promises the peer never resolves, past a
// flow limit of about one call: the daemon reads nothing more from the peer,
// and none of its calls can return. Held back that long, it is cut off.
TEST(Counters, PeerStuckAtTheFlowLimitIsCutOff) {
  auto options = Heartbeat(100 * kj::MILLISECONDS, 300 * kj::MILLISECONDS, 20 * kj::MILLISECONDS);
  options.maxCallWords = 16;
  options.maxHeldBack = 500 * kj::MILLISECONDS;
  InProcessDaemon daemon(options);

  auto io = kj::setupAsyncIo();
  Session session(io, daemon.connect());
  // Its calls fail as its connection goes.
  EXPECT_TRUE(StuckCallsFail(io, session, 10 * kj::SECONDS));
  const auto counters = Counters(daemon.server());
  EXPECT_EQ(counters.peersCutOff, 1u);
  EXPECT_EQ(counters.connections, 0u);
}

// Owners that close and owners that fall silent are removals; a peer that
// exports nothing watched is no removal when it closes.
TEST(Counters, OwnersThatCloseOrFallSilentAreRemovals) {
  InProcessDaemon daemon(Heartbeat(100 * kj::MILLISECONDS, 300 * kj::MILLISECONDS, 20 * kj::MILLISECONDS));
  { kj::AutoCloseFd idle = daemon.connect(); }
  { PeerThread closing(daemon, "closing"); }
  PeerThread silent(daemon, "silent");
  silent.hang(5s);
  EXPECT_TRUE(EventuallyHolds([&] { return Counters(daemon.server()).removalsHeartbeat == 1; }));
  const auto counters = Counters(daemon.server());
  EXPECT_EQ(counters.removalsClosed, 1u);
  EXPECT_EQ(counters.peersCutOff, 0u);
}

}  // namespace
