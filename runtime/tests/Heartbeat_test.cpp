// The heartbeat's arithmetic on made-up timelines: when a peer is declared
// dead, whatever the loop's ticks look like.
#include "Heartbeat.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using rpc::LoopClock;
using rpc::PeerLiveness;

constexpr kj::Duration kTick = 250 * kj::MILLISECONDS;
constexpr rpc::HeartbeatTimes kTimes{3 * kj::SECONDS, 9 * kj::SECONDS};

struct Timeline {
  const char* name;
  std::function<kj::Duration(int)> tickTakes;  // real time of tick i
  bool answers;                                // the peer answers every ping
  kj::Duration last;                           // how long the timeline runs
  kj::Duration unsentFor = 0 * kj::SECONDS;    // each ping waits in our buffer this long
};

// When the peer, last heard at the start, is declared dead; none if never.
std::optional<kj::Duration> DeadAfter(const Timeline& timeline) {
  const kj::TimePoint start = kj::origin<kj::TimePoint>() + 1 * kj::SECONDS;
  LoopClock clock(start, kTick);
  PeerLiveness peer(clock);
  kj::TimePoint now = start;
  kj::TimePoint heard = start;
  std::optional<kj::TimePoint> pinged;  // when the ping outstanding was sent
  for (int i = 0; now - start < timeline.last; ++i) {
    now += timeline.tickTakes(i);
    clock.tick(now);
    if (pinged) {
      if (now - *pinged < timeline.unsentFor) {
        peer.pingUnsent(clock, *pinged);
      } else if (timeline.answers) {
        // The answer to a ping that left arrived just before this tick.
        heard = now - 1 * kj::MILLISECONDS;
        pinged.reset();
      }
    }
    switch (peer.judge(clock, heard, kTimes)) {
      case PeerLiveness::Verdict::Dead:
        return now - start;
      case PeerLiveness::Verdict::Ping:
        peer.pinged(clock);
        pinged = now;
        break;
      case PeerLiveness::Verdict::Alive:
        break;
    }
  }
  return std::nullopt;
}

double Seconds(kj::Duration d) { return static_cast<double>(d / kj::MILLISECONDS) / 1000; }

TEST(Heartbeat, StoppedPeerIsDeadWithinTwiceTheTimeoutHoweverLateTheTicks) {
  const Timeline timelines[] = {
      {"on time", [](int) { return kTick; }, false, 60 * kj::SECONDS},
      {"every tick 1 s late", [](int) { return kTick + 1 * kj::SECONDS; }, false, 60 * kj::SECONDS},
      {"every tick 10 s late", [](int) { return kTick + 10 * kj::SECONDS; }, false, 120 * kj::SECONDS},
      {"every other tick 3 s late", [](int i) { return i % 2 ? kTick + 3 * kj::SECONDS : kTick; }, false,
       60 * kj::SECONDS},
  };
  for (const auto& timeline : timelines) {
    SCOPED_TRACE(timeline.name);
    const auto dead = DeadAfter(timeline);
    ASSERT_TRUE(dead.has_value());
    EXPECT_GE(*dead, kTimes.deadAfter) << Seconds(*dead) << " s";
    // Twice the timeout, rounded up to the tick that notices.
    EXPECT_LE(*dead, 2 * kTimes.deadAfter + timeline.tickTakes(0) + timeline.tickTakes(1)) << Seconds(*dead) << " s";
  }
}

// A loop held up for four times the timeout finds every peer silent: a peer
// that answers the ping sent then lives; one that does not gets the rest of
// the timeout to answer before it is dead.
TEST(Heartbeat, AfterALongStallPeersArePingedBeforeTheyAreJudged) {
  const auto stall = [](int i) { return i == 4 ? 36 * kj::SECONDS : kTick; };
  EXPECT_FALSE(DeadAfter({"answers", stall, true, 120 * kj::SECONDS}).has_value());
  const auto dead = DeadAfter({"silent", stall, false, 120 * kj::SECONDS});
  ASSERT_TRUE(dead.has_value());
  const kj::Duration afterStall = *dead - 37 * kj::SECONDS;
  EXPECT_GE(afterStall, kTimes.deadAfter - kTimes.pingAfter) << Seconds(afterStall) << " s after the stall";
  EXPECT_LE(afterStall, kTimes.deadAfter) << Seconds(afterStall) << " s after the stall";
}

// A ping that waits in the daemon's own buffer cannot be answered: a peer
// that answers once it leaves lives however long it waited, and one that
// does not gets the rest of the timeout from then on.
TEST(Heartbeat, APingIsUnansweredOnlyOnceItHasLeftOurBuffer) {
  const auto onTime = [](int) { return kTick; };
  const kj::Duration unsent = 4 * kTimes.deadAfter;
  EXPECT_FALSE(DeadAfter({"answers", onTime, true, 120 * kj::SECONDS, unsent}).has_value());
  const auto dead = DeadAfter({"silent", onTime, false, 120 * kj::SECONDS, unsent});
  ASSERT_TRUE(dead.has_value());
  // The ping is asked for after pingAfter of silence and leaves `unsent` later.
  const kj::Duration afterLeaving = *dead - kTimes.pingAfter - unsent;
  EXPECT_GE(afterLeaving, kTimes.deadAfter - kTimes.pingAfter - 2 * kTick) << Seconds(afterLeaving) << " s";
  EXPECT_LE(afterLeaving, kTimes.deadAfter) << Seconds(afterLeaving) << " s";
}

// A peer the daemon reads nothing from is heard at every tick: however long
// that lasts, it is never silent.
TEST(Heartbeat, PeerHeldBackIsNeverSilent) {
  const kj::TimePoint start = kj::origin<kj::TimePoint>() + 1 * kj::SECONDS;
  LoopClock clock(start, kTick);
  PeerLiveness peer(clock);
  kj::TimePoint now = start;
  for (int i = 0; i < 1000; ++i) {
    now += kTick + (i % 3) * kj::SECONDS;
    clock.tick(now);
    ASSERT_EQ(peer.judge(clock, now, kTimes), PeerLiveness::Verdict::Alive) << "tick " << i;
  }
}

// A peer held back is never silent, but what waits on it still counts: a
// reply queued for it since the start cuts it off at the reply bound, and
// with none queued, being held back cuts it off at its own, later bound.
// Each comes no sooner than its bound and within twice it however late the
// ticks, and the liveness never finds the peer dead first.
TEST(Heartbeat, PeerHeldBackIsCutOffByWhatWaitsOnIt) {
  constexpr kj::Duration kMaxHeldBack = 30 * kj::SECONDS;
  struct Case {
    const char* name;
    bool replyQueued;
    kj::Duration lateBy;  // every tick's lateness
    kj::Duration bound;   // the bound that cuts the peer off
  };
  const Case cases[] = {
      {"reply queued, ticks on time", true, 0 * kj::SECONDS, kTimes.deadAfter},
      {"reply queued, ticks 2 s late", true, 2 * kj::SECONDS, kTimes.deadAfter},
      {"none queued, ticks on time", false, 0 * kj::SECONDS, kMaxHeldBack},
      {"none queued, ticks 2 s late", false, 2 * kj::SECONDS, kMaxHeldBack},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const kj::TimePoint start = kj::origin<kj::TimePoint>() + 1 * kj::SECONDS;
    LoopClock clock(start, kTick);
    PeerLiveness peer(clock);
    rpc::WaitTime replyWait, heldBack;
    kj::TimePoint now = start;
    std::optional<kj::Duration> cutOff;
    while (!cutOff && now - start < 4 * kMaxHeldBack) {
      now += kTick + c.lateBy;
      clock.tick(now);
      const kj::Duration waited = now - start;
      if (replyWait.judge(clock, c.replyQueued ? waited : 0 * kj::SECONDS) >= kTimes.deadAfter ||
          heldBack.judge(clock, waited) >= kMaxHeldBack) {
        cutOff = waited;
      }
      ASSERT_EQ(peer.judge(clock, now, kTimes), PeerLiveness::Verdict::Alive) << Seconds(waited) << " s";
    }
    ASSERT_TRUE(cutOff.has_value());
    EXPECT_GE(*cutOff, c.bound) << Seconds(*cutOff) << " s";
    EXPECT_LE(*cutOff, 2 * c.bound + 2 * (kTick + c.lateBy)) << Seconds(*cutOff) << " s";
  }
}

}  // namespace
