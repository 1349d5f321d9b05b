#include "Watchers.h"

#include <kj/debug.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Limits.h"

namespace TMonRegistrySvr {
namespace {

using Kind = monreg::Change::Kind;
using ChangedRequest = capnp::Request<capnp::AnyPointer, capnp::AnyPointer>;

// Changes in one call after the initial one; more wait for the next call, so
// that no message grows with the backlog.
constexpr std::size_t kBatch = 4096;

// `changed` is a streaming method; it is called here as an ordinary call,
// whose return says when the watcher has taken the batch, so that exactly one
// call is in flight and a failure is seen at once.
ChangedRequest NewChanged(monreg::Watcher::Client& watcher, std::size_t words) {
  return watcher.typelessRequest(monreg::Watcher::_capnpPrivate::typeId, 0, capnp::MessageSize{words + 8, 0});
}

void SetId(monreg::Change::Builder change, std::string_view id) {
  std::memcpy(change.initId(static_cast<capnp::uint>(id.size())).begin(), id.data(), id.size());
}

}  // namespace

// One watch: its watcher, and the changes it has yet to hear, in the order of
// their latest change, at most one per id.
class WatchHub::Subscriber final {
 public:
  Subscriber(std::uint64_t key, std::string prefix, monreg::Watcher::Client watcher, std::string account,
             rpc::MemoryBudget::Charge memory)
      : key(key), prefix(std::move(prefix)), watcher(kj::mv(watcher)), account(std::move(account)),
        memory_(std::move(memory)) {}

  const std::uint64_t key;
  const std::string prefix;
  monreg::Watcher::Client watcher;
  const std::string account;  // charged for the watch; empty when exempt
  bool inFlight = false;      // a `changed` call has not returned yet
  bool scheduled = false;     // a flush is due on a later turn
  bool scheduledSoon = false;  // that flush is on the next turn, not paced
  std::uint64_t schedules = 0;  // flushes scheduled so far

  // Pacing, as a bucket of credit for calls: a call takes one, and one comes
  // back per pacing interval, up to a burst. A watcher that was quiet hears
  // of changes at once; a stream of changes goes out in batches.
  double credit = 0;
  kj::TimePoint refilled = kj::origin<kj::TimePoint>();
  void refill(kj::TimePoint now, const WatchLimits& limits) {
    const double intervals = static_cast<double>((now - refilled) / kj::NANOSECONDS) /
                             static_cast<double>(limits.pacing / kj::NANOSECONDS);
    credit = std::min(static_cast<double>(limits.burst), credit + intervals);
    refilled = now;
  }
  // When the next call may go.
  kj::TimePoint due(kj::TimePoint now, const WatchLimits& limits) {
    refill(now, limits);
    if (credit >= 1) return now;
    const auto wait = static_cast<int64_t>((1 - credit) * static_cast<double>(limits.pacing / kj::NANOSECONDS));
    return now + wait * kj::NANOSECONDS;
  }

  // The snapshot is under way until its last batch is built; `cursor` is
  // the id of the last entry it has sent, none before its first batch.
  bool snapshotting = true;
  std::optional<std::string> cursor;
  // A change to `id` is the snapshot's to tell: it has yet to reach the id.
  bool snapshotAhead(std::string_view id) const { return snapshotting && (!cursor || id > *cursor); }

  bool empty() const { return live_ == 0; }
  // A removal is pending: it goes without waiting for pacing.
  bool urgent() const { return removals_ > 0; }

  // Changes pending, and the bytes they are charged.
  std::size_t pending() const { return live_; }
  std::size_t charged() const { return memory_.bytes(); }

  // The latest change of an id replaces its earlier one, which leaves a dead
  // slot behind, and goes to the back. A change of an id not pending yet is
  // charged first: false, and nothing added, when the budget has no room.
  bool add(std::string_view id, Kind kind, bool hasObject) {
    const std::size_t at = find(id);
    if (at == kNone && !memory_.tryGrow(PendingBytes(id))) return false;
    if (kind == Kind::REMOVED) ++removals_;
    std::string text;
    if (at != kNone) {
      Pending& earlier = queue_[at];
      if (earlier.kind == Kind::REMOVED) --removals_;
      if (indexed_) index_.erase(earlier.id);
      text = std::move(earlier.id);
      earlier.live = false;
      --live_;
    } else {
      text.assign(id);
    }
    queue_.push_back(Pending{std::move(text), kind, hasObject, true});
    ++live_;
    if (indexed_) {
      index_.emplace(queue_.back().id, queue_.size() - 1);
    } else if (live_ > kScan) {
      reindex();
    }
    // Dead slots never outnumber the live ones by much, even while nothing
    // is taken (a stopped watcher).
    if (queue_.size() - head_ > 2 * live_ + kScan) compact();
    return true;
  }

  // The oldest pending changes, up to a batch, taken from the queue.
  ChangedRequest takeBatch() {
    const std::size_t count = std::min(live_, kBatch);
    std::size_t words = 0;
    for (std::size_t i = head_, n = 0; n < count; ++i) {
      if (!queue_[i].live) continue;
      words += kChangeWords + TextWords(queue_[i].id.size());
      ++n;
    }
    auto request = NewChanged(watcher, words);
    auto changes = request.initAs<monreg::Watcher::ChangedParams>().initChanges(static_cast<capnp::uint>(count));
    for (std::size_t n = 0; n < count; ++head_) {
      Pending& next = queue_[head_];
      if (!next.live) continue;
      auto change = changes[static_cast<capnp::uint>(n++)];
      SetId(change, next.id);
      change.setKind(next.kind);
      change.setHasObject(next.hasObject);
      if (next.kind == Kind::REMOVED) --removals_;
      if (indexed_) index_.erase(next.id);
      memory_.shrink(PendingBytes(next.id));
      next.live = false;
      --live_;
    }
    if (live_ == 0) {
      memory_.set(0);
      // A watcher that caught up keeps the room of a few batches for the
      // next changes; what a long backlog took goes, since nothing charges
      // for it any more.
      queue_.clear();
      if (queue_.capacity() > kKeptSlots) {
        std::vector<Pending>().swap(queue_);
        std::unordered_map<std::string, std::size_t>().swap(index_);
      }
      head_ = 0;
    } else if (head_ > queue_.size() / 2) {
      compact();
    }
    return request;
  }

 private:
  struct Pending {
    std::string id;
    Kind kind;
    bool hasObject;
    bool live;  // false once taken or replaced by a later change
  };
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // What one pending change holds: its slot (with the vector's room to
  // grow), its id's text past the string's own, and once indexed, the
  // index's node with a copy of the id.
  static std::size_t PendingBytes(std::string_view id) {
    const std::size_t text = id.size() > 15 ? id.size() + 17 : 0;
    return 2 * sizeof(Pending) + 2 * text + 80;
  }
  // Up to this many live changes an id is found by a scan (a watcher paced
  // under a stream holds a few dozen); past it, by an index.
  static constexpr std::size_t kScan = 64;
  // Slots an empty queue keeps.
  static constexpr std::size_t kKeptSlots = 4 * kScan;

  std::size_t find(std::string_view id) const {
    if (indexed_) {
      auto found = index_.find(std::string(id));
      return found == index_.end() ? kNone : found->second;
    }
    for (std::size_t i = head_; i < queue_.size(); ++i) {
      if (queue_[i].live && queue_[i].id == id) return i;
    }
    return kNone;
  }

  // Drops the dead slots and the taken ones before head_.
  void compact() {
    std::size_t out = 0;
    for (std::size_t i = head_; i < queue_.size(); ++i) {
      if (!queue_[i].live) continue;
      if (out != i) queue_[out] = std::move(queue_[i]);
      ++out;
    }
    queue_.resize(out);
    head_ = 0;
    reindex();
  }

  void reindex() {
    index_.clear();
    indexed_ = live_ > kScan / 2;
    if (!indexed_) return;
    for (std::size_t i = head_; i < queue_.size(); ++i) {
      if (queue_[i].live) index_.emplace(queue_[i].id, i);
    }
  }

  std::vector<Pending> queue_;  // from head_ on: in the order of their latest change
  std::size_t head_ = 0;
  std::size_t live_ = 0;      // live slots from head_ on
  std::size_t removals_ = 0;  // live removals
  bool indexed_ = false;
  std::unordered_map<std::string, std::size_t> index_;  // id -> slot, while indexed_
  rpc::MemoryBudget::Charge memory_;  // the pending changes, to the watch's user
};

// What the subscriber holds: dropping it ends the watch.
class WatchHub::SubscriptionImpl final : public monreg::Subscription::Server {
 public:
  SubscriptionImpl(std::weak_ptr<WatchHub*> hub, std::uint64_t key) : hub_(std::move(hub)), key_(key) {}
  ~SubscriptionImpl() noexcept(false) {
    if (auto hub = hub_.lock()) (*hub)->end(key_);
  }

 private:
  std::weak_ptr<WatchHub*> hub_;
  const std::uint64_t key_;
};

WatchHub::WatchHub(SnapshotSource& source, WatchLimits limits, kj::Timer* timer, rpc::MemoryBudget* budget)
    : source_(source),
      limits_(limits),
      timer_(timer),
      budget_(budget),
      self_(std::make_shared<WatchHub*>(this)),
      tasks_(errors_) {}

WatchHub::~WatchHub() = default;

monreg::Subscription::Client WatchHub::watch(std::string prefix, monreg::Watcher::Client watcher,
                                             const rpc::PrincipalRef& principal) {
  std::string account;
  if (!(limits_.privilegedExempt && principal && principal->privileged())) {
    account = principal ? principal->account() : "anonymous";
    std::size_t& held = perAccount_[account];
    if (held >= limits_.perAccount) {
      kj::throwFatalException(KJ_EXCEPTION(FAILED, kj::str("too many watches: ", account.c_str(), " holds ",
                                                           held, ", the most one user may hold")));
    }
    ++held;
  }
  const std::uint64_t key = nextKey_++;
  rpc::MemoryBudget::Charge memory;
  if (budget_ != nullptr && principal) memory = budget_->open(*principal);
  auto& subscriber = *subscribers_
                          .emplace(key, kj::heap<Subscriber>(key, std::move(prefix), kj::mv(watcher),
                                                             std::move(account), std::move(memory)))
                          .first->second;
  subscriber.credit = static_cast<double>(limits_.burst);
  if (timer_ != nullptr) subscriber.refilled = timer_->now();
  schedule(subscriber);  // the snapshot's first batch, read on the next turn
  return kj::heap<SubscriptionImpl>(self_, key);
}

void WatchHub::changed(std::string_view id, Kind kind, bool hasObject) {
  std::vector<std::uint64_t> behind;
  for (auto& [key, subscriber] : subscribers_) {
    if (id.substr(0, subscriber->prefix.size()) != subscriber->prefix) continue;
    if (subscriber->snapshotAhead(id)) continue;
    if (!subscriber->add(id, kind, hasObject)) {
      behind.push_back(key);
      continue;
    }
    schedule(*subscriber);
  }
  for (const std::uint64_t key : behind) endBehind(key);
}

// The watcher cannot catch up within its user's budget: it starts afresh
// when it watches again, which is cheaper than every change it missed.
void WatchHub::endBehind(std::uint64_t key) {
  auto found = subscribers_.find(key);
  if (found == subscribers_.end()) return;
  Subscriber& subscriber = *found->second;
  endTelling(subscriber,
             kj::str("watch of \"", subscriber.prefix.c_str(), "\" ended: its watcher is ", subscriber.pending(),
                     " changes behind, holding ", subscriber.charged(),
                     " bytes, and its user's memory budget has no room for more; watch again for a fresh snapshot"));
}

// The watcher has not taken its batch in time (stopped, or hung): it hears
// why once it runs again, after that batch.
void WatchHub::endSlow(std::uint64_t key) {
  auto found = subscribers_.find(key);
  if (found == subscribers_.end()) return;
  Subscriber& subscriber = *found->second;
  const auto ms = limits_.callTimeout / kj::MILLISECONDS;
  const kj::String within = ms % 1000 == 0 ? kj::str(ms / 1000, " s") : kj::str(ms, " ms");
  endTelling(subscriber, kj::str("watch of \"", subscriber.prefix.c_str(), "\" ended: its watcher took no batch within ",
                                 within, "; watch again for a fresh snapshot"));
}

void WatchHub::endTelling(Subscriber& subscriber, const kj::String& reason) {
  auto request = subscriber.watcher.endedRequest(capnp::MessageSize{TextWords(reason.size()) + 4, 0});
  request.setReason(reason);
  auto told = request.send().ignoreResult();
  if (timer_ != nullptr) told = timer_->timeoutAfter(limits_.callTimeout, kj::mv(told));
  tasks_.add(kj::mv(told));
  end(subscriber.key);
}

// Changes applied in one turn of the loop go out together, on the next, or
// when the watcher's pacing lets the next call go; a removal (an owner's
// death, which watchers act on) does not wait for pacing, and takes what is
// pending before it along.
void WatchHub::schedule(Subscriber& subscriber) {
  if (subscriber.inFlight) return;
  // A snapshot's batches follow each other as fast as the watcher takes them.
  const bool paced = timer_ != nullptr && !subscriber.urgent() && !subscriber.snapshotting;
  // A flush on the next turn is as soon as it gets; a paced one gives way to
  // an urgent one.
  if (subscriber.scheduled && (subscriber.scheduledSoon || paced)) return;
  kj::Promise<void> due = kj::evalLater([] {});
  bool soon = true;
  if (paced) {
    const kj::TimePoint now = timer_->now();
    const kj::TimePoint at = subscriber.due(now, limits_);
    if (at > now) {
      due = timer_->atTime(at);
      soon = false;
    }
  }
  subscriber.scheduled = true;
  subscriber.scheduledSoon = soon;
  const std::uint64_t key = subscriber.key;
  const std::uint64_t turn = ++subscriber.schedules;
  tasks_.add(due.then([this, key, turn] {
    auto found = subscribers_.find(key);
    if (found == subscribers_.end()) return;
    Subscriber& subscriber = *found->second;
    // Only the latest flush scheduled clears the mark; an earlier one that
    // fires finds nothing left or a call in flight.
    if (subscriber.schedules == turn) subscriber.scheduled = false;
    if (!subscriber.inFlight) send(subscriber);
  }));
}

// The watcher took the last batch: what gathered meanwhile goes when due.
void WatchHub::returned(std::uint64_t key) {
  auto found = subscribers_.find(key);
  if (found == subscribers_.end()) return;
  found->second->inFlight = false;
  if (found->second->snapshotting || !found->second->empty()) schedule(*found->second);
}

void WatchHub::send(Subscriber& subscriber) {
  if (subscriber.snapshotting && sendSnapshot(subscriber)) return;
  if (subscriber.empty()) return;
  call(subscriber, subscriber.takeBatch());
}

// The snapshot's next batch, read from the registry now: the entries after
// the last one sent, as many as fit one message. The first batch goes even
// when there is nothing to tell; a later one that finds nothing left ends
// the snapshot without a call. Returns whether a batch went.
bool WatchHub::sendSnapshot(Subscriber& subscriber) {
  constexpr std::uint64_t kFrameWords = kReplyFrameWords + 2;  // the call's own, and the list's tag and pad
  const bool first = !subscriber.cursor;
  std::optional<std::string_view> after;
  if (subscriber.cursor) after = *subscriber.cursor;
  kj::Maybe<ChangedRequest> batch;
  const std::size_t most = std::max(kSnapshotBatch, source_.size() / kSnapshotPasses);
  source_.present(subscriber.prefix, after, most, Limits::maxMessageWords() - kFrameWords - 1,
                  [&](const std::vector<PresentEntry>& entries, bool more) {
                    subscriber.snapshotting = more;
                    if (entries.empty() && !first) return;
                    std::size_t words = kFrameWords;
                    for (const PresentEntry& entry : entries) words += kChangeWords + TextWords(entry.id.size());
                    auto request = NewChanged(subscriber.watcher, words);
                    auto params = request.initAs<monreg::Watcher::ChangedParams>();
                    params.setInitial(true);
                    auto changes = params.initChanges(static_cast<capnp::uint>(entries.size()));
                    for (capnp::uint i = 0; i < entries.size(); ++i) {
                      SetId(changes[i], entries[i].id);
                      changes[i].setKind(Kind::REGISTERED);
                      changes[i].setHasObject(entries[i].hasObject);
                    }
                    subscriber.cursor = std::string(entries.empty() ? std::string_view() : entries.back().id);
                    batch = kj::mv(request);
                  });
  KJ_IF_MAYBE(request, batch) {
    call(subscriber, kj::mv(*request), false);
    return true;
  }
  return false;
}

void WatchHub::call(Subscriber& subscriber, ChangedRequest request, bool paced) {
  subscriber.inFlight = true;
  if (timer_ != nullptr && paced) {
    subscriber.refill(timer_->now(), limits_);
    subscriber.credit -= 1;
  }
  const std::uint64_t key = subscriber.key;
  auto taken = request.send().ignoreResult();
  if (timer_ != nullptr) taken = timer_->timeoutAfter(limits_.callTimeout, kj::mv(taken));
  // A watcher that threw, or whose connection is gone, hears nothing more;
  // one that was too slow is told.
  tasks_.add(kj::mv(taken).then([this, key] { returned(key); },
                                [this, key](kj::Exception&& e) {
                                  if (e.getType() == kj::Exception::Type::OVERLOADED) {
                                    endSlow(key);
                                  } else {
                                    end(key);
                                  }
                                }));
}

void WatchHub::end(std::uint64_t key) {
  auto found = subscribers_.find(key);
  if (found == subscribers_.end()) return;
  if (!found->second->account.empty()) {
    auto charged = perAccount_.find(found->second->account);
    if (charged != perAccount_.end() && --charged->second == 0) perAccount_.erase(charged);
  }
  // The watcher is dropped on a later turn: dropping a reference calls into
  // the RPC runtime, and this may run inside a Subscription's destructor.
  tasks_.add(kj::evalLater([subscriber = kj::mv(found->second)] {}));
  subscribers_.erase(found);
}

}  // namespace TMonRegistrySvr
