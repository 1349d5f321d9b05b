// Who exports a capability.
//
// Implemented in src/CapnpInternals.cpp, the one place that looks behind
// Cap'n Proto's public API (its ClientHook and brands); the rest of the code
// sees only these functions.
#pragma once

#include <capnp/capability.h>
#include <kj/async.h>

namespace rpc {

// Identifies the connection whose peer exports an object: the brand of that
// connection's imports. Compared by identity only.
using ConnectionId = const void*;

enum class OwnerKind {
  ThisProcess,  // served by this process: its owner never dies
  Peer,         // imported over the connection ExporterOf() names
  Broken,       // broken: no live object behind it
  None,         // null: a reference to no object at all
};

// Follows promise resolution to the object itself. A reference that arrives
// as a promise (say, the pipelined result of another call) may resolve to
// another peer's object: only the final object says who owns it.
//
// A reference pipelined on the result of a call that returned no capability
// at all (a `get` that found no object) resolves to a null reference, which
// is what that result holds. Cap'n Proto frees the answer of such a call as
// soon as it returns, and a reference to it that arrives later is broken
// ("invalid 'receiverAnswer'") instead.
kj::Promise<capnp::Capability::Client> ResolveFully(capnp::Capability::Client cap);
// What ResolveFully() resolves to, at once, when that needs no waiting (a
// reference to an object passed directly, or a null one); none for a
// reference still to be resolved, or broken, which ResolveFully() handles.
kj::Maybe<capnp::Capability::Client> ResolvedNow(const capnp::Capability::Client& cap);

// Of a fully resolved reference.
OwnerKind OwnerKindOf(const capnp::Capability::Client& cap);
// Of a fully resolved reference, and of the bootstrap reference of an
// RpcSystem, which names its connection as soon as the RpcSystem exists.
ConnectionId ExporterOf(const capnp::Capability::Client& cap);

// A reference to an object, or none, in the space of one owning pointer: for
// tables that hold many references, some of them none.
class ObjectRef final {
 public:
  ObjectRef() = default;
  explicit ObjectRef(capnp::Capability::Client obj);
  ObjectRef(ObjectRef&&) = default;
  ObjectRef& operator=(ObjectRef&&) = default;

  bool empty() const { return hook_.get() == nullptr; }
  // A new reference to the object; none when empty.
  kj::Maybe<capnp::Capability::Client> get() const;

 private:
  kj::Own<capnp::ClientHook> hook_;
};

}  // namespace rpc
