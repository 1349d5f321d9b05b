// Everything in the runtime that relies on how Cap'n Proto 0.9.2 behaves
// inside, beyond its documented API. Another version of the library must be
// checked against each of these before this file's version check is widened:
//
// - Brands. An imported reference's ClientHook::getBrand() is the RPC
//   connection state it belongs to; objects served in this process share one
//   brand of their own. ObjectOwner.h's functions, implemented here, tell an
//   object's owner by it.
// - A connection state is freed once its connection disconnects and no
//   reference imported over it remains (each holds the state), and a later
//   connection's state may take the same address, hence the same brand. A
//   connection learns its brand as it starts (NameConnection) and files it
//   with the death notifier at once, in place of any earlier connection's;
//   watches filed under a brand hold imported references, so while any is
//   filed the brand cannot pass to another connection.
// - A bootstrap request carries its connection's brand at once, before any
//   answer, and may be dropped at once: the request stays asked until its
//   Return arrives, and the Return comes whatever the peer serves.
// - The RPC system calls VatNetwork::connect() anew for every bootstrap
//   request (the heartbeat's ping), and builds a new connection state on
//   whatever it returns once the previous one is gone; null means "the local
//   host". ConnectionView answers every look-up with the one accepted
//   connection and fails them once it shuts down.
#pragma once

#include <capnp/common.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async.h>

#if CAPNP_VERSION_MAJOR != 0 || CAPNP_VERSION_MINOR != 9
#error "CapnpInternals relies on Cap'n Proto 0.9.x internals; check each assumption it lists for this version"
#endif

#include "runtime/rpc/MemoryBudget.h"
#include "runtime/rpc/ObjectOwner.h"

namespace rpc {

using VatId = capnp::rpc::twoparty::VatId;

// Told of each message the RPC system builds for the peer: its memory is
// charged from the moment it is asked for until it is in the transport's
// queue, where whoever measures the queue takes over.
class OutgoingMeter {
 public:
  // A charge for a message about to take `bytes`.
  virtual MemoryBudget::Charge building(std::size_t bytes) = 0;
  // A message went into the transport's queue.
  virtual void sent() noexcept = 0;

 protected:
  ~OutgoingMeter() = default;
};

// The two-party network as one connection's RPC system sees it: the accepted
// connection under one identity for every look-up, and none once that
// connection has begun to shut down (a look-up then throws DISCONNECTED;
// building a new connection state on a closing transport would end the
// process at its first message).
class ConnectionView final : public capnp::TwoPartyVatNetworkBase {
 public:
  explicit ConnectionView(capnp::TwoPartyVatNetwork& inner);
  ~ConnectionView() noexcept(false);
  KJ_DISALLOW_COPY(ConnectionView);

  // The first look-up (or the accept, whichever comes first) takes the
  // transport's connection; the other then finds the same view. There is
  // one connection to accept: later accepts never complete.
  kj::Maybe<kj::Own<Connection>> connect(VatId::Reader ref) override;
  kj::Promise<kj::Own<Connection>> accept() override;

  // Calls `released` when the RPC system lets go of the connection, once
  // its shutdown is over: the transport's disconnection. It may be called
  // from inside a promise's destruction, so it should only schedule work.
  // None stops the calls; the owner sets none before it goes.
  void onRelease(kj::Maybe<kj::Function<void()>> released) { released_ = kj::mv(released); }
  // Every message built from now on is charged through `meter`; none stops
  // that. The owner sets none before it goes.
  void setMeter(OutgoingMeter* meter) { meter_ = meter; }

 private:
  // It holds the transport's own handle, whose release is what the transport
  // reports as its disconnection, until shutdown completes.
  class View;
  kj::Own<Connection> view();
  void released();

  capnp::TwoPartyVatNetwork& inner_;
  kj::Own<View> view_;
  bool accepted_ = false;
  kj::Maybe<kj::Function<void()>> released_;
  OutgoingMeter* meter_ = nullptr;
};

// A request for the peer's bootstrap object over `rpc`'s one connection. Its
// Return is what the heartbeat takes as the peer's answer to a ping: the
// reference may be dropped at once. Throws DISCONNECTED once the connection
// is closing.
capnp::Capability::Client PeerBootstrap(capnp::RpcSystem<VatId>& rpc);

// The brand of `rpc`'s one connection, learned from a bootstrap request that
// is dropped at once (its Return is traffic like a ping's answer). Throws
// DISCONNECTED once the connection is closing.
ConnectionId NameConnection(capnp::RpcSystem<VatId>& rpc);

}  // namespace rpc
