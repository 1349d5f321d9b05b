// Subscriptions to the registry's changes.
//
// A watcher hears first of every entry under its prefix (`changed` calls
// with initial = true, in order of id, as many as it takes for each to fit
// one message, each read from the registry when it goes), then of every
// change the registry applies, in order. While the snapshot goes out, a
// change to an id it has yet to reach is left to the snapshot, which reads
// that id as it is then; a change to one it has passed waits for the end of
// the snapshot. So each id is heard of once in the snapshot, or not at all
// when it went before the snapshot reached it, and nothing falls between.
// Each watcher has at most one `changed` call in flight, and after a burst
// at most one per pacing interval: what happens meanwhile waits in its queue, coalesced per
// id to the latest change, so a slow watcher holds at most one pending change
// per id and still ends up with the registry's true state. A watch ends when its Subscription is
// dropped (also when the subscriber's connection closes, which drops it), or
// when a `changed` call fails (the watcher threw, or its connection is gone)
// or is not taken within the call timeout (a stopped or hung watcher).
// What a watch has yet to hear is charged to its user's memory budget: a
// change that the budget has no room for ends the watch. A watch ended
// either way for its watcher's slowness tells the watcher why (`ended`), so
// that it can watch again and start from a fresh snapshot.
//
// Lives on the event-loop thread, like the capabilities it holds.
#pragma once

#include <monregd/Directory.capnp.h>

#include <kj/async.h>
#include <kj/exception.h>
#include <kj/timer.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Limits.h"
#include "runtime/rpc/MemoryBudget.h"
#include "runtime/rpc/Principal.h"

namespace TMonRegistrySvr {

// Watches one account may hold open at once, unless exempt: the daemon's
// limits table sets it.
inline constexpr std::size_t kDefaultWatchesPerAccount = Limits{}.watchesPerUser;

// A watcher hears at most `burst` batches at once, and then one per pacing
// interval: a change after a quiet spell goes at once, a stream of changes
// in batches. Removals are not paced.
inline constexpr kj::Duration kDefaultPacing = 40 * kj::MILLISECONDS;
inline constexpr unsigned kDefaultBurst = 8;
inline constexpr kj::Duration kDefaultCallTimeout = 30 * kj::SECONDS;

// Words of one Change in a list, beside its id: what a snapshot or a batch
// is sized with, by the registry and by the hub alike.
inline constexpr std::size_t kChangeWords = 2;

struct WatchLimits {
  std::size_t perAccount = kDefaultWatchesPerAccount;
  bool privilegedExempt = true;  // root holds any number
  kj::Duration pacing = kDefaultPacing;
  unsigned burst = kDefaultBurst;
  // A batch the watcher has not taken by then ends the watch: a stopped
  // watcher holds at most one pending change per id, and only this long.
  kj::Duration callTimeout = kDefaultCallTimeout;
};

// Changes in one batch of a snapshot: at most this many, or a part of the
// registry's entries when that is more, so that a snapshot takes at most
// that many passes over the registry (each batch is read in one); fewer
// when their ids would not fit one message.
inline constexpr std::size_t kSnapshotBatch = 16384;
inline constexpr std::size_t kSnapshotPasses = 4;

// One present entry, as a snapshot lists it. The id is a view into the
// registry's table, valid for the call it is passed to.
struct PresentEntry {
  std::string_view id;
  bool hasObject;
};

// Where snapshots are read: the registry.
class SnapshotSource {
 public:
  // Calls `take` with the present entries under `prefix` whose id sorts
  // after `after` (all of them when `after` is none), sorted by id: the
  // first ones, at most `most`, that fit `words` as changes of a batch; and
  // whether more follow them. The entries' ids stay valid during the call.
  using Take = std::function<void(const std::vector<PresentEntry>& entries, bool more)>;
  virtual void present(std::string_view prefix, std::optional<std::string_view> after, std::size_t most,
                       std::uint64_t words, const Take& take) = 0;
  // The entries present, under every prefix.
  virtual std::size_t size() = 0;

 protected:
  ~SnapshotSource() = default;
};

class WatchHub final {
 public:
  // Snapshots are read from `source`, which must outlive the hub, and never
  // while the hub is called from it. Without a timer, batches are not paced;
  // without a budget, what waits for a watcher is bounded by the number of
  // ids alone.
  explicit WatchHub(SnapshotSource& source, WatchLimits limits = {}, kj::Timer* timer = nullptr,
                    rpc::MemoryBudget* budget = nullptr);
  ~WatchHub();
  KJ_DISALLOW_COPY(WatchHub);

  // Starts a watch of `prefix` for `principal`: its snapshot goes first,
  // from a later turn on. Throws a kj::Exception when the principal holds
  // its quota of watches already.
  monreg::Subscription::Client watch(std::string prefix, monreg::Watcher::Client watcher,
                                     const rpc::PrincipalRef& principal);

  // Every change the registry applies, as it applies it.
  void registered(std::string_view id, bool hasObject) { changed(id, monreg::Change::Kind::REGISTERED, hasObject); }
  void removed(std::string_view id) { changed(id, monreg::Change::Kind::REMOVED, false); }

  // Watches open now.
  std::size_t size() const { return subscribers_.size(); }

 private:
  class Subscriber;
  class SubscriptionImpl;
  class ErrorHandler final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&&) override {}
  };

  using ChangedRequest = capnp::Request<capnp::AnyPointer, capnp::AnyPointer>;

  void changed(std::string_view id, monreg::Change::Kind kind, bool hasObject);
  void end(std::uint64_t key);
  // End the watch and tell the watcher why: it fell behind past its
  // user's budget, or took no batch within the call timeout.
  void endBehind(std::uint64_t key);
  void endSlow(std::uint64_t key);
  void endTelling(Subscriber& subscriber, const kj::String& reason);
  void schedule(Subscriber& subscriber);
  void returned(std::uint64_t key);
  void send(Subscriber& subscriber);
  bool sendSnapshot(Subscriber& subscriber);
  void call(Subscriber& subscriber, ChangedRequest request, bool paced = true);

  SnapshotSource& source_;
  WatchLimits limits_;
  kj::Timer* const timer_;
  rpc::MemoryBudget* const budget_;
  std::uint64_t nextKey_ = 1;
  std::unordered_map<std::uint64_t, kj::Own<Subscriber>> subscribers_;
  std::unordered_map<std::string, std::size_t> perAccount_;
  // Subscriptions outlive the hub when their peers still hold them: they
  // reach it only while this is alive.
  std::shared_ptr<WatchHub*> self_;
  ErrorHandler errors_;
  kj::TaskSet tasks_;  // the calls in flight and the flushes scheduled
};

}  // namespace TMonRegistrySvr
