// One accepted connection: its transport, its RPC system, the watches on the
// objects its peer exports, and its peer's liveness as the heartbeat sees it.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/function.h>

#include "Attention.h"
#include "CapnpInternals.h"
#include "Heartbeat.h"
#include "NameService.h"
#include "runtime/rpc/DeathNotifier.h"
#include "runtime/rpc/MemoryBudget.h"
#include "runtime/rpc/MeteredStream.h"
#include "runtime/rpc/Principal.h"
#include "runtime/rpc/Server.h"

namespace rpc {

// What the connection holds for its peer (messages being built, queued, or
// gathered for the socket) is charged to the peer's user in `budget`; while
// the user is past its budget, nothing more is read from the peer.
class Connection final : private ActivityListener, private OutgoingMeter {
 public:
  // `plainFd` is the descriptor of `socket` when it is a plain socket, none
  // when it is a stream over one (TLS).
  Connection(kj::Own<kj::AsyncIoStream> socket, kj::Maybe<int> plainFd, PrincipalRef principal,
             kj::Timer& timer, const LoopClock& clock, DeathNotifier& notifier, NamesByUser& names,
             MemoryBudget& budget, const ServerOptions& options);
  ~Connection();
  KJ_DISALLOW_COPY(Connection);

  const PrincipalRef& principal() const { return principal_; }

  // Calls `dead` once the peer disconnects, or once the stream refuses to
  // read more (overQueued()). Held by the connection, so that it is
  // cancelled with it.
  void onDisconnect(kj::Function<void()> dead, kj::Function<void()> refused);

  // Replies wait for a peer that does not take them, past the bounds.
  bool overQueued() { return queueLimit() != nullptr; }
  // The queue's bound they are past, by the trace's name; none within both.
  const char* queueLimit();
  // The bound for which the stream last refused to read, for the refusal's
  // callback (onDisconnect()), which runs on a later turn.
  const char* refusedBy() const { return refusedBy_; }
  // Charges what the connection holds for the peer now, as the queue and the
  // stream show it: they shrink without telling, so this runs before every
  // read and at every heartbeat tick that looks at the connection.
  void meter();
  // Reads again when they wait for the user's budget and it has room now.
  void resumeWithinBudget() {
    if (stream_.waiting() && !queued_.over()) stream_.resumeReading();
  }
  // The heartbeat's look at this peer, once a tick: pings it when asked to.
  PeerLiveness::Verdict judgeLiveness(const LoopClock& clock, const HeartbeatTimes& times);
  // How long the oldest reply queued for the peer has waited, on `clock`.
  kj::Duration replyWait(const LoopClock& clock) {
    return replyWait_.judge(clock, network_.getOutgoingMessageWaitTime());
  }
  // How long the RPC system has read nothing from the peer, on `clock`: it
  // reads again as soon as one of the peer's calls returns.
  kj::Duration heldBack(const LoopClock& clock) {
    const kj::Duration held = stream_.reading() ? 0 * kj::SECONDS : clock.now() - stream_.readingSince();
    return heldBack_.judge(clock, held);
  }

  // Enters the connection in `attention` now, and again after every event
  // that may give the heartbeat something to look at; withdraw() ends that.
  void attend(Attention& attention);
  void withdraw();
  // After a tick's look that found nothing wrong: leaves the set when there
  // is nothing to look at until the connection's next event, i.e. no watch
  // is armed on the peer's objects, the RPC system reads from it, and no
  // message waits to go to it. The look just made judged every wait zero,
  // as every look would until that event.
  void restUntilActive() {
    if (attention_ == nullptr || exportsWatched() || !stream_.reading() || network_.getCurrentQueueCount() != 0) return;
    attention_->leave(place_);
  }

  // The peer is gone: notify the watches on its objects.
  void ownerDied() { watches_.ownerDied(); }
  // Whether some entry holds an object the peer exports: only then does
  // its death change anything, and only then is it pinged.
  bool exportsWatched() const { return watches_.watched(); }
  std::size_t watchedCount() const { return watches_.watchedCount(); }
  // The bound this peer has passed, by the names the trace gives them; none
  // when it is within every one. What the heartbeat's tick checks.
  const char* passedLimit(const LoopClock& clock) {
    if (const char* queue = queueLimit()) return queue;
    if (replyWait(clock) >= options_.deadAfter) return "reply-wait";
    if (heldBack(clock) >= options_.maxHeldBack) return "held-back";
    return nullptr;
  }

 private:
  // The latest time the peer was heard, or could not be heard because the
  // RPC system read nothing from it.
  kj::TimePoint heardAt(kj::TimePoint now) const;
  bool unreadBytesWaiting() const;
  void active() noexcept override {
    if (attention_ != nullptr) attention_->enter(*this, place_);
  }
  // Asks the peer for its bootstrap object. The Return, whatever it
  // resolves to, even "no bootstrap", is traffic that proves it alive.
  void ping();
  MemoryBudget::Charge building(std::size_t bytes) override;
  void sent() noexcept override { meter(); }

  Attention* attention_ = nullptr;
  Attention::Place place_;
  const ServerOptions& options_;
  const PrincipalRef principal_;
  PeerLiveness liveness_;
  WaitTime replyWait_;
  WaitTime heldBack_;
  MemoryBudget::Charge queued_;  // before the stream and the transport that it counts
  MeteredStream stream_;
  capnp::TwoPartyVatNetwork network_;
  ConnectionView view_;
  capnp::RpcSystem<VatId> rpc_;
  PeerWatches watches_;
  kj::Function<void()> dead_;
  kj::Function<void()> refused_;
  const char* refusedBy_ = nullptr;
  // Starts empty: even a ready promise is a heap node in kj 0.9.2.
  kj::Maybe<kj::Promise<void>> disconnect_;
};

}  // namespace rpc
