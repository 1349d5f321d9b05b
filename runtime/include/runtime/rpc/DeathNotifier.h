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

#include <optional>
#include <unordered_map>

#include "runtime/rpc/ActivityListener.h"
#include "runtime/rpc/ObjectOwner.h"
#include "runtime/rpc/Principal.h"

namespace rpc {

class DeathNotifier;
class PeerWatches;
class WatchList;

// A watch on one object: it holds a reference to the object and, while armed,
// is notified once when the object's owner is found dead. Subclasses say what
// the notification does; they are what a table of watched objects stores, so
// that each of its rows takes one allocation. Destroying a Watch withdraws it.
class Watch {
 public:
  virtual ~Watch();
  KJ_DISALLOW_COPY(Watch);

  // The object held; none before the first arming and after clear().
  kj::Maybe<capnp::Capability::Client> object() const { return obj_.get(); }
  bool holdsObject() const { return !obj_.empty(); }
  // The principal of the process that exports the object watched: this
  // process for its own objects; none when not armed, or when the exporting
  // connection was gone already. Costs the watch no storage: it is its list's.
  const Principal* exporter() const;
  // Withdraws the watch and hands over its object, for the caller to drop
  // (dropping a reference calls into the RPC runtime).
  ObjectRef clear();

 protected:
  Watch() = default;

  // The notification: called on the event-loop thread, at most once per
  // arming, with the watched object. The watch is withdrawn first, so this
  // may destroy it. Must not throw.
  virtual void ownerDied(capnp::Capability::Client obj) noexcept = 0;

 private:
  friend class DeathNotifier;
  friend class PeerWatches;
  friend class WatchList;

  void unlink();

  kj::ListLink<Watch> link_;
  WatchList* list_ = nullptr;  // the list it is armed in, if any
  ObjectRef obj_;
};

class WatchList final : public kj::List<Watch, &Watch::link_> {
 public:
  // Who exports the objects its watches watch; none for orphans.
  const Principal* exporter = nullptr;
  // Told whenever a watch is armed in the list; none by default.
  ActivityListener* armed = nullptr;
};

// The watches on the objects one peer exports. The server makes one per
// connection, and calls ownerDied() when the peer is found dead.
class PeerWatches final {
 public:
  PeerWatches(DeathNotifier& notifier, ConnectionId connection, PrincipalRef principal);
  ~PeerWatches();
  KJ_DISALLOW_COPY(PeerWatches);

  // Notifies every watch on this peer's objects, once each.
  void ownerDied();
  // Whether any watch is armed on this peer's objects now.
  bool watched() const { return !watches_.empty(); }
  // How many watches are armed on this peer's objects now.
  std::size_t watchedCount() const { return watches_.size(); }
  // `listener` is told whenever a watch is armed on this peer's objects.
  void setArmListener(ActivityListener* listener) { watches_.armed = listener; }

 private:
  friend class DeathNotifier;
  DeathNotifier& notifier_;
  const ConnectionId connection_;
  const PrincipalRef principal_;
  WatchList watches_;
};

class DeathNotifier final {
 public:
  DeathNotifier();
  ~DeathNotifier();
  KJ_DISALLOW_COPY(DeathNotifier);

  // An object ready to be watched: fully resolved, its owner known.
  class Target {
   public:
    // Who exports the object: this process for its own objects; none when
    // the exporting connection is already gone.
    const PrincipalRef& exporter() const { return exporterPrincipal_; }

   private:
    friend class DeathNotifier;
    explicit Target(capnp::Capability::Client obj);
    ObjectRef obj_;
    OwnerKind kind_;
    ConnectionId exporter_;
    PrincipalRef exporterPrincipal_;
  };

  // Resolves `obj` and finds its owner; none when it resolves to no object
  // (a null reference). Fails when `obj` resolves to an error or a broken
  // reference.
  kj::Promise<kj::Maybe<Target>> resolve(capnp::Capability::Client obj);
  // The same at once, when `obj` needs no resolving (an object passed
  // directly, or a null reference); nullopt when resolve() must wait.
  std::optional<kj::Maybe<Target>> resolveNow(const capnp::Capability::Client& obj);

  // Arms `watch` on `target`, in place of whatever it held, and returns that
  // for the caller to drop. Pure bookkeeping: it makes no RPC call, so a
  // caller may hold its own lock around it. When the owner is already gone,
  // the watch is notified soon after, never from inside this call.
  ObjectRef arm(Watch& watch, Target target);

 private:
  friend class PeerWatches;
  WatchList& listFor(const Target& target);
  kj::Maybe<Target> targetOf(capnp::Capability::Client resolved);
  void notifyOrphans();
  static void fire(Watch& watch);

  std::unordered_map<ConnectionId, PeerWatches*> peers_;
  WatchList orphans_;     // owners already dead when watched
  WatchList immortal_;    // served by this process
  // The only task, notifying orphans, cannot fail.
  class IgnoreErrors final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&&) override {}
  };
  IgnoreErrors ignoreErrors_;
  kj::TaskSet tasks_;
};

}  // namespace rpc
