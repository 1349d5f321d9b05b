// The heartbeat's arithmetic: when a peer is pinged, and when it is dead.
//
// Silence is measured on the loop-alive clock, which runs with real time
// except while the loop itself was held up (busy, suspended, descheduled):
// a tick of the heartbeat that comes late shows such time, which is no peer's
// silence. The credit is bounded: the clock advances at least half of the
// real time of every tick, so a peer that stops answering is dead within
// twice the timeout however late the ticks come. A loop that was held up for
// long thus finds every peer silent at once; none is declared dead before it
// has been pinged and has had the rest of the timeout to answer, on the same
// clock.
//
// A peer is heard when bytes arrive from it, and also whenever the daemon
// reads nothing from it of its own accord (past the RPC system's flow limit):
// silence counts only while a read is outstanding. A ping is unanswered only
// from when it left the daemon's own buffer, and a peer whose bytes wait
// unread in the socket is not silent, however long the loop took to read
// them: only silence the peer caused counts.
#pragma once

#include <kj/time.h>

namespace rpc {

class LoopClock final {
 public:
  LoopClock(kj::TimePoint start, kj::Duration tick) : tick_(tick), now_(start) {}

  // At each tick of the heartbeat, which was asked to come one tick after
  // the previous one.
  void tick(kj::TimePoint now);

  kj::TimePoint now() const { return now_; }
  kj::Duration alive() const { return alive_; }
  // The alive time of `t`, no earlier than the previous tick: the latest the
  // clock allows, so that doubt goes the peer's way.
  kj::Duration aliveAt(kj::TimePoint t) const;

 private:
  const kj::Duration tick_;
  kj::TimePoint now_;
  kj::Duration alive_ = 0 * kj::SECONDS;
  kj::Duration advance_ = 0 * kj::SECONDS;  // of the last tick
};

struct HeartbeatTimes {
  kj::Duration pingAfter;
  kj::Duration deadAfter;
};

// One peer's liveness, looked at once a tick.
class PeerLiveness final {
 public:
  explicit PeerLiveness(const LoopClock& clock) : heard_(clock.alive()) {}

  enum class Verdict { Alive, Ping, Dead };
  // `heardAt` is when the peer was last heard, or could last not be heard.
  Verdict judge(const LoopClock& clock, kj::TimePoint heardAt, const HeartbeatTimes& times);
  // The ping judge() asked for is sent.
  void pinged(const LoopClock& clock);
  // Bytes gathered since `since` still wait in our own buffer: a ping sent
  // no later is among them and cannot have been answered yet, so its wait
  // counts only from a look that finds it gone.
  void pingUnsent(const LoopClock& clock, kj::TimePoint since);

 private:
  kj::TimePoint seen_ = kj::origin<kj::TimePoint>();  // heardAt as last judged
  kj::Duration heard_;                                 // its alive time
  bool pingOutstanding_ = false;
  kj::TimePoint pingSent_ = kj::origin<kj::TimePoint>();
  kj::Duration pingAlive_ = 0 * kj::SECONDS;
};

// How long something has waited (the oldest reply queued for a peer, a peer
// held back), on the same clock.
class WaitTime final {
 public:
  // `waited` is the real time the oldest waiting thing has waited; zero when
  // none waits.
  kj::Duration judge(const LoopClock& clock, kj::Duration waited);

 private:
  kj::Duration waited_ = 0 * kj::SECONDS;  // as last judged
  kj::Duration sinceAlive_ = 0 * kj::SECONDS;
};

}  // namespace rpc
