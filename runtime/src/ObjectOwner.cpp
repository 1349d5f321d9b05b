#include "runtime/rpc/ObjectOwner.h"

namespace rpc {
namespace {

// ClientHook::from consumes its argument, hence the copies.
kj::Own<capnp::ClientHook> HookOf(const capnp::Capability::Client& cap) {
  return capnp::ClientHook::from(kj::cp(const_cast<capnp::Capability::Client&>(cap)));
}

kj::Own<capnp::ClientHook> FinalHook(kj::Own<capnp::ClientHook> hook) {
  for (;;) {
    KJ_IF_MAYBE(resolved, hook->getResolved()) {
      hook = resolved->addRef();
    } else {
      return hook;
    }
  }
}

// Objects served in this process all carry one brand, which the API does not
// name: learn it from an object of our own.
class Probe final : public capnp::Capability::Server {
 public:
  DispatchCallResult dispatchCall(uint64_t interfaceId, uint16_t,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer>) override {
    return internalUnimplemented("probe", interfaceId);
  }
};

const void* LocalBrand() {
  static const void* const brand = [] {
    capnp::Capability::Client probe(kj::heap<Probe>());
    return HookOf(probe)->getBrand();
  }();
  return brand;
}

}  // namespace

// The text of the broken reference the RPC system makes of a reference to
// an answer it no longer has.
constexpr const char* kFreedAnswer = "invalid 'receiverAnswer'";

kj::Promise<capnp::Capability::Client> ResolveFully(capnp::Capability::Client cap) {
  auto resolved = cap.whenResolved();
  return resolved.then(
      [cap = kj::mv(cap)]() mutable {
        return capnp::Capability::Client(FinalHook(capnp::ClientHook::from(kj::mv(cap))));
      },
      [](kj::Exception&& e) -> capnp::Capability::Client {
        if (e.getDescription() == kFreedAnswer) return nullptr;
        kj::throwFatalException(kj::mv(e));
      });
}

OwnerKind OwnerKindOf(const capnp::Capability::Client& cap) {
  const void* brand = HookOf(cap)->getBrand();
  if (brand == LocalBrand()) return OwnerKind::ThisProcess;
  if (brand == &capnp::ClientHook::NULL_CAPABILITY_BRAND) return OwnerKind::None;
  if (brand == &capnp::ClientHook::BROKEN_CAPABILITY_BRAND) return OwnerKind::Broken;
  return OwnerKind::Peer;
}

ConnectionId ExporterOf(const capnp::Capability::Client& cap) { return HookOf(cap)->getBrand(); }

ObjectRef::ObjectRef(capnp::Capability::Client obj) : hook_(capnp::ClientHook::from(kj::mv(obj))) {}

kj::Maybe<capnp::Capability::Client> ObjectRef::get() const {
  if (empty()) return nullptr;
  // A new reference count changes nothing this ObjectRef shows.
  return capnp::Capability::Client(const_cast<capnp::ClientHook&>(*hook_).addRef());
}

}  // namespace rpc
