#include "runtime/rpc/DeathNotifier.h"

#include <kj/debug.h>

namespace rpc {

Watch::~Watch() { unlink(); }

void Watch::unlink() {
  if (list_ == nullptr) return;
  list_->remove(*this);
  list_ = nullptr;
}

ObjectRef Watch::clear() {
  unlink();
  return kj::mv(obj_);
}

PeerWatches::PeerWatches(DeathNotifier& notifier, ConnectionId connection, PrincipalRef principal)
    : notifier_(notifier), connection_(connection), principal_(kj::mv(principal)) {
  notifier_.peers_[connection_] = this;
  watches_.exporter = principal_.get();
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

// ThisProcess() lives as long as the process.
DeathNotifier::DeathNotifier() : tasks_(ignoreErrors_) { immortal_.exporter = ThisProcess().get(); }

const Principal* Watch::exporter() const { return list_ == nullptr ? nullptr : list_->exporter; }

DeathNotifier::~DeathNotifier() {
  // Watches outlive nothing here: unlink those that remain so that their
  // owners can still drop them safely.
  for (WatchList* list : {&orphans_, &immortal_}) {
    while (!list->empty()) list->front().unlink();
  }
}

DeathNotifier::Target::Target(capnp::Capability::Client obj)
    : kind_(OwnerKindOf(obj)), exporter_(ExporterOf(obj)) {
  obj_ = ObjectRef(kj::mv(obj));
}

kj::Promise<kj::Maybe<DeathNotifier::Target>> DeathNotifier::resolve(capnp::Capability::Client obj) {
  return ResolveFully(kj::mv(obj)).then(
      [this](capnp::Capability::Client resolved) { return targetOf(kj::mv(resolved)); });
}

std::optional<kj::Maybe<DeathNotifier::Target>> DeathNotifier::resolveNow(const capnp::Capability::Client& obj) {
  KJ_IF_MAYBE(resolved, ResolvedNow(obj)) { return targetOf(kj::mv(*resolved)); }
  return std::nullopt;
}

kj::Maybe<DeathNotifier::Target> DeathNotifier::targetOf(capnp::Capability::Client resolved) {
  Target target(kj::mv(resolved));
  switch (target.kind_) {
    case OwnerKind::None:
      return nullptr;
    case OwnerKind::Broken:
      kj::throwFatalException(KJ_EXCEPTION(FAILED, "the object is broken: its owner is unreachable"));
    case OwnerKind::ThisProcess:
      target.exporterPrincipal_ = ThisProcess();
      break;
    case OwnerKind::Peer:
      if (auto peer = peers_.find(target.exporter_); peer != peers_.end()) {
        target.exporterPrincipal_ = peer->second->principal_;
      }
      break;
  }
  return kj::mv(target);
}

ObjectRef DeathNotifier::arm(Watch& watch, Target target) {
  ObjectRef previous = watch.clear();
  WatchList& list = listFor(target);
  watch.obj_ = kj::mv(target.obj_);
  list.add(watch);
  watch.list_ = &list;
  if (list.armed != nullptr) list.armed->active();
  return previous;
}

WatchList& DeathNotifier::listFor(const Target& target) {
  if (target.kind_ != OwnerKind::Peer) return immortal_;
  auto peer = peers_.find(target.exporter_);
  if (peer != peers_.end()) return peer->second->watches_;
  // The connection that exported it is gone already.
  if (orphans_.empty()) tasks_.add(kj::evalLater([this] { notifyOrphans(); }));
  return orphans_;
}

void DeathNotifier::notifyOrphans() {
  while (!orphans_.empty()) fire(orphans_.front());
}

void DeathNotifier::fire(Watch& watch) {
  watch.unlink();
  // The notification may destroy the Watch: nothing touches it after.
  KJ_IF_MAYBE(obj, watch.object()) {
    watch.ownerDied(kj::mv(*obj));
  }
}

}  // namespace rpc
