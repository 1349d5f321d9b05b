// Death notification: tells a closure when the process that owns a watched
// object is found dead.
//
// An object's owner is the process that exports it, however the reference
// travelled here. An owner is found dead when its connection closes (exit,
// crash, kill) or when the heartbeat gives up on it (stopped or hung process,
// lost host). Objects this process serves have an owner that never dies.
//
// Lives on the event-loop thread, like every reference it holds.
#pragma once

#include <capnp/capability.h>
#include <kj/async.h>
#include <kj/list.h>

#include <unordered_map>

#include "runtime/rpc/ObjectOwner.h"

namespace rpc {

// The closure. notify() is called at most once, on the event-loop thread, with
// the watched object; it must not throw.
class Notification {
 public:
  virtual ~Notification() = default;
  virtual void notify(capnp::Capability::Client obj) noexcept = 0;
};

class DeathNotifier;
class PeerWatches;
class WatchList;

// One watched object. Dropping it withdraws the notification.
class Watch final {
 public:
  Watch(kj::Own<Notification> note, capnp::Capability::Client obj);
  ~Watch();
  KJ_DISALLOW_COPY(Watch);

  // The watched object, fully resolved.
  capnp::Capability::Client& object() { return obj_; }
  // The closure, until it is notified; null after.
  Notification* notification() { return note_.get(); }

 private:
  friend class DeathNotifier;
  friend class PeerWatches;
  friend class WatchList;

  kj::ListLink<Watch> link_;
  WatchList* list_ = nullptr;  // the list it is linked in, if any
  kj::Own<Notification> note_;
  capnp::Capability::Client obj_;
};

class WatchList final : public kj::List<Watch, &Watch::link_> {};

// The watches on the objects one peer exports. The server makes one per
// connection, and calls ownerDied() when the peer is found dead.
class PeerWatches final {
 public:
  PeerWatches(DeathNotifier& notifier, ConnectionId connection);
  ~PeerWatches();
  KJ_DISALLOW_COPY(PeerWatches);

  // Notifies every watch on this peer's objects, once each.
  void ownerDied();
  size_t size() const { return watches_.size(); }

 private:
  friend class DeathNotifier;
  DeathNotifier& notifier_;
  const ConnectionId connection_;
  WatchList watches_;
};

class DeathNotifier final {
 public:
  DeathNotifier();
  ~DeathNotifier();
  KJ_DISALLOW_COPY(DeathNotifier);

  struct Watched {
    capnp::Capability::Client obj;  // the object, fully resolved
    kj::Own<Watch> watch;           // keep it to stay notified
  };

  // Resolves `obj` and watches its owner. Fails, watching nothing, when `obj`
  // resolves to an error or a broken reference. When the owner is already
  // gone, `note` is notified soon after, never from inside this call.
  kj::Promise<Watched> watch(capnp::Capability::Client obj, kj::Own<Notification> note);

 private:
  friend class PeerWatches;
  void attach(Watch& watch, const capnp::Capability::Client& resolved);
  void notifyOrphans();
  static void fire(Watch& watch);

  std::unordered_map<ConnectionId, PeerWatches*> peers_;
  WatchList orphans_;     // owners already dead when watched
  WatchList immortal_;    // served by this process
  class ErrorHandler;
  kj::Own<ErrorHandler> errorHandler_;
  kj::TaskSet tasks_;
};

}  // namespace rpc
