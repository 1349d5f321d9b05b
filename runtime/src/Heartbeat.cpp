/*
 * Keeps the loop-alive clock and judges silence and waits on it. LoopClock::tick() must run before
 * the looks of that tick, since judge() reads alive() and aliveAt(). A Ping verdict changes no
 * state: the caller reports the ping through pinged(), or judge() keeps asking.
 */
#include "Heartbeat.h"

#include <kj/common.h>

namespace rpc {

void LoopClock::tick(kj::TimePoint now) {
  const kj::Duration elapsed = now - now_;
  const kj::Duration late = elapsed - tick_;
  kj::Duration credit = 0 * kj::SECONDS;
  // With a 1 s tick, one that took 5 s is 4 s late, but the credit stops at 2.5 s, so the clock
  // advances 2.5 s.
  if (late > 0 * kj::SECONDS) credit = kj::min(late, elapsed / 2);
  advance_ = elapsed - credit;
  alive_ += advance_;
  now_ = now;
}

kj::Duration LoopClock::aliveAt(kj::TimePoint t) const {
  if (t >= now_) return alive_;
  return alive_ - kj::min(now_ - t, advance_);
}

PeerLiveness::Verdict PeerLiveness::judge(const LoopClock& clock, kj::TimePoint heardAt,
                                          const HeartbeatTimes& times) {
  if (heardAt > seen_) {
    seen_ = heardAt;
    heard_ = clock.aliveAt(heardAt);
    if (pingOutstanding_ && heardAt > pingSent_) pingOutstanding_ = false;
  }
  const kj::Duration silence = clock.alive() - heard_;
  if (silence < times.pingAfter) return Verdict::Alive;
  if (!pingOutstanding_) return Verdict::Ping;
  const kj::Duration unanswered = clock.alive() - pingAlive_;
  // With pingAfter 10 s and deadAfter 30 s, a ping first sent at 25 s of silence puts death at 45
  // s, not 30 s.
  if (silence >= times.deadAfter && unanswered >= times.deadAfter - times.pingAfter) return Verdict::Dead;
  return Verdict::Alive;
}

void PeerLiveness::pinged(const LoopClock& clock) {
  pingOutstanding_ = true;
  pingSent_ = clock.now();
  pingAlive_ = clock.alive();
}

void PeerLiveness::pingUnsent(const LoopClock& clock, kj::TimePoint since) {
  if (pingOutstanding_ && since <= pingSent_) pingAlive_ = clock.alive();
}

kj::Duration WaitTime::judge(const LoopClock& clock, kj::Duration waited) {
  const kj::Duration before = waited_;
  waited_ = waited;
  if (waited <= 0 * kj::SECONDS) return 0 * kj::SECONDS;
  // Another one is the oldest now (the queue's own clock reads a little
  // differently from the loop's, so only a shorter wait tells).
  if (before == 0 * kj::SECONDS || waited < before) sinceAlive_ = clock.aliveAt(clock.now() - waited);
  // sinceAlive_ stays put while the same thing waits, so the result grows with alive time only.
  return clock.alive() - sinceAlive_;
}

}  // namespace rpc
