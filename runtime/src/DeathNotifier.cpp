#include "runtime/rpc/DeathNotifier.h"

#include <kj/debug.h>

namespace rpc {

class DeathNotifier::ErrorHandler final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&&) override {}
};

Watch::Watch(kj::Own<Notification> note, capnp::Capability::Client obj)
    : note_(kj::mv(note)), obj_(kj::mv(obj)) {}

Watch::~Watch() {
  if (list_ != nullptr) list_->remove(*this);
}

PeerWatches::PeerWatches(DeathNotifier& notifier, ConnectionId connection)
    : notifier_(notifier), connection_(connection) {
  notifier_.peers_[connection_] = this;
}

// A peer that goes away without ownerDied() has died all the same.
PeerWatches::~PeerWatches() { ownerDied(); }

void PeerWatches::ownerDied() {
  // Connection ids are addresses, which a newer connection may reuse once the
  // RPC runtime has freed this one: only this peer's own mapping goes.
  auto found = notifier_.peers_.find(connection_);
  if (found != notifier_.peers_.end() && found->second == this) notifier_.peers_.erase(found);
  while (!watches_.empty()) DeathNotifier::fire(watches_.front());
}

DeathNotifier::DeathNotifier()
    : errorHandler_(kj::heap<ErrorHandler>()), tasks_(*errorHandler_) {}

DeathNotifier::~DeathNotifier() {
  // Watches outlive nothing here: unlink those that remain so that their
  // owners can still drop them safely.
  for (WatchList* list : {&orphans_, &immortal_}) {
    while (!list->empty()) {
      Watch& w = list->front();
      list->remove(w);
      w.list_ = nullptr;
    }
  }
}

kj::Promise<DeathNotifier::Watched> DeathNotifier::watch(capnp::Capability::Client obj,
                                                         kj::Own<Notification> note) {
  return ResolveFully(kj::mv(obj)).then(
      [this, note = kj::mv(note)](capnp::Capability::Client resolved) mutable -> Watched {
        if (OwnerKindOf(resolved) == OwnerKind::Broken) {
          kj::throwFatalException(KJ_EXCEPTION(FAILED, "the object is broken: its owner is unreachable"));
        }
        auto watch = kj::heap<Watch>(kj::mv(note), resolved);
        attach(*watch, resolved);
        return Watched{kj::mv(resolved), kj::mv(watch)};
      });
}

void DeathNotifier::attach(Watch& watch, const capnp::Capability::Client& resolved) {
  WatchList* list = &immortal_;
  if (OwnerKindOf(resolved) == OwnerKind::Peer) {
    auto peer = peers_.find(ExporterOf(resolved));
    if (peer != peers_.end()) {
      list = &peer->second->watches_;
    } else {
      // The connection that exported it is gone already.
      list = &orphans_;
      if (orphans_.empty()) tasks_.add(kj::evalLater([this] { notifyOrphans(); }));
    }
  }
  list->add(watch);
  watch.list_ = list;
}

void DeathNotifier::notifyOrphans() {
  while (!orphans_.empty()) fire(orphans_.front());
}

void DeathNotifier::fire(Watch& watch) {
  watch.list_->remove(watch);
  watch.list_ = nullptr;
  // The notification may drop the Watch; what it needs is moved out first.
  kj::Own<Notification> note = kj::mv(watch.note_);
  capnp::Capability::Client obj = watch.obj_;
  note->notify(kj::mv(obj));
}

}  // namespace rpc
