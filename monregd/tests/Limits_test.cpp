// The daemon under clients that misbehave at the level of the connection:
// peers that send without reading, calls that never return, more
// connections than descriptors, many connections and churn. Each holds the
// daemon's memory and descriptors within bounds and leaves every other client
// served as before.
#include <gtest/gtest.h>

#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "RawConnection.h"
#include "Wire.h"
#include "runtime/Process.h"

namespace {

using namespace harness;
using Clock = std::chrono::steady_clock;

constexpr long kGrowthBound = kSanitized ? 320L << 20 : 32L << 20;

class Limits : public ::testing::Test {
 protected:
  void SetUp() override { owner = StartPeer(daemon, {"register", "kept"}); }

  // The owner's entry is there and a new client registers and lists as before.
  void ExpectOthersServed() {
    View view(daemon);
    EXPECT_TRUE(view.holdsObject("kept"));
    auto another = StartPeer(daemon, {"register", "another"});
    EXPECT_EQ(view.list(), (std::vector<std::string>{"another", "kept"}));
  }

  Daemon daemon;
  std::unique_ptr<Child> owner;
};

// The raw messages the attacks below are made of are served like any
// client's: an attack that fails to be cut off is a real failure.
TEST_F(Limits, RawSessionIsServed) {
  RawConnection raw(daemon.address());
  ASSERT_EQ(raw.send(wire::Opening() + wire::RegisterNone(2, "raw") + wire::List(3) +
                     wire::RegisterPromise(4, "pending", 1) + wire::Finish(2)),
            RawConnection::Sent::All);
  View view(daemon);
  EXPECT_TRUE(Eventually([&] { return view.has("raw"); }));
  EXPECT_FALSE(view.has("pending"));
  EXPECT_FALSE(raw.closedByDaemon(300ms));
}

// Calls pipelined by a peer that reads no reply.
TEST_F(Limits, PeerThatSendsWithoutReadingIsCutOffWithinBoundedMemory) {
  constexpr std::uint32_t kCalls = 200000;
  const long before = ResidentBytes(daemon.process().pid());

  RawConnection raw(daemon.address());
  ASSERT_EQ(raw.send(wire::Opening()), RawConnection::Sent::All);
  // Batches of calls, as a pipelining client sends them.
  std::string batch;
  RawConnection::Sent sent = RawConnection::Sent::All;
  std::uint32_t question = wire::kRegistryQuestion + 1;
  long peak = before;
  while (question < kCalls && sent == RawConnection::Sent::All) {
    batch.clear();
    for (int i = 0; i < 256; ++i) batch += wire::List(question++);
    sent = raw.send(batch);
    peak = std::max(peak, ResidentBytes(daemon.process().pid()));
  }
  EXPECT_NE(sent, RawConnection::Sent::All) << "all " << kCalls << " calls went in";
  EXPECT_TRUE(raw.closedByDaemon(5s));
  EXPECT_LT(peak - before, kGrowthBound) << "daemon grew from " << before << " to " << peak << " bytes";
  std::printf("cut off after %u calls; daemon grew by %ld KiB at most\n", question, (peak - before) >> 10);
  ExpectOthersServed();
}

// Calls that never return (a register whose object is a promise that is
// never resolved) stop being read at the flow limit. The daemon holds the
// peer's messages back itself: that is no silence of the peer's, and the
// peer stays, with what it holds bounded by the flow limit.
TEST_F(Limits, CallsThatNeverReturnStopAtTheFlowLimit) {
  constexpr std::uint32_t kCalls = 100000;
  const long before = ResidentBytes(daemon.process().pid());

  RawConnection raw(daemon.address());
  ASSERT_EQ(raw.send(wire::Opening()), RawConnection::Sent::All);
  std::string batch;
  RawConnection::Sent sent = RawConnection::Sent::All;
  std::uint32_t question = wire::kRegistryQuestion + 1;
  while (question < kCalls && sent == RawConnection::Sent::All) {
    batch.clear();
    for (int i = 0; i < 256; ++i, ++question) batch += wire::RegisterPromise(question, "never", question);
    sent = raw.send(batch);
    raw.drain();
  }
  EXPECT_EQ(sent, RawConnection::Sent::Blocked) << "question " << question;
  const long held = ResidentBytes(daemon.process().pid());
  EXPECT_LT(held - before, kGrowthBound) << "daemon grew from " << before << " to " << held << " bytes";
  std::printf("reading stopped after %u calls; daemon grew by %ld KiB\n", question, (held - before) >> 10);
  // Past the heartbeat's timeout (9 s), as long as nothing is read.
  EXPECT_FALSE(raw.closedByDaemon(11s));
  ExpectOthersServed();
  View view(daemon);
  EXPECT_FALSE(view.has("never"));
}

// With no descriptor left, the daemon keeps its clients and, once
// descriptors are free again, accepts new ones.
TEST(LimitsDescriptors, ExhaustionPausesAcceptingAndNothingElse) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' own checks fail without descriptors";
  // Its descriptor limit, hard and soft, is 64.
  Daemon daemon({}, {"/usr/bin/prlimit", "--nofile=64:64"});
  const auto env = daemon.env();
  auto owner = std::make_unique<Child>(std::vector<std::string>{PeerPath(), "register", "kept"}, env);
  ASSERT_EQ(owner->readLine(), "ready");

  {
    // More than the daemon can hold: the rest wait in the listen backlog.
    std::vector<std::unique_ptr<RawConnection>> flood;
    for (int i = 0; i < 200; ++i) flood.push_back(std::make_unique<RawConnection>(daemon.address()));
    for (int i = 0; i < 200; i += 7) flood[i]->send(wire::Opening());
    std::this_thread::sleep_for(300ms);
    if (daemon.process().wait(0ms)) FAIL() << "the daemon ended: " << daemon.process().errors();
  }
  // The flood is gone: the backlog drains and new clients get in.
  // `monreg list` waits for ever for an answer: 2 s, then it is tried again.
  EXPECT_TRUE(Eventually([&] {
    const CliRun run = RunCli({"list"}, env, 2s);
    return run.status == 0 && run.out == "kept\n";
  }, 10s));
  auto another = std::make_unique<Child>(std::vector<std::string>{PeerPath(), "register", "another"}, env);
  EXPECT_EQ(another->readLine(), "ready");
}

// 10,000 connections at once, then churn; the daemon serves throughout and
// its descriptors return to where they were.
TEST_F(Limits, TenThousandConnectionsAndChurn) {
  runtime::RaiseDescriptorLimit();  // this process holds 10,000 connections too
  const pid_t pid = daemon.process().pid();
  const long baseline = OpenDescriptors(pid);

  {
    std::vector<std::unique_ptr<RawConnection>> held;
    held.reserve(10000);
    for (int i = 0; i < 10000; ++i) held.push_back(std::make_unique<RawConnection>(daemon.address()));
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors(pid) >= baseline + 10000; }, 20s))
        << OpenDescriptors(pid) << " descriptors open";
    View view(daemon);
    EXPECT_TRUE(view.holdsObject("kept"));
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(pid) <= baseline; }, 20s));

  // Churn: connections that come and go, some mid-message, some mid-session.
  const std::string opening = wire::Opening();
  for (int i = 0; i < 2000; ++i) {
    RawConnection raw(daemon.address());
    switch (i % 4) {
      case 0: break;
      case 1: raw.send(std::string_view(opening).substr(0, opening.size() / 2)); break;
      case 2: raw.send(opening + wire::List(2)); break;
      case 3: raw.send(opening + wire::RegisterPromise(2, "churn", 7)); break;
    }
  }
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(pid) <= baseline; }, 20s))
      << OpenDescriptors(pid) << " descriptors open, " << baseline << " before";
  ExpectOthersServed();
}

}  // namespace

