#include "CapnpInternals.h"

#include <capnp/message.h>
#include <kj/debug.h>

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

kj::Maybe<capnp::Capability::Client> ResolvedNow(const capnp::Capability::Client& cap) {
  auto hook = FinalHook(HookOf(cap));
  if (hook->whenMoreResolved() != nullptr) return nullptr;
  return capnp::Capability::Client(kj::mv(hook));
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

namespace {

// A message on its way to the transport, charged while it is built. The
// transport's own message, which it keeps queued after this one goes, is
// the meter's to count from then on.
class MeteredMessage final : public capnp::OutgoingRpcMessage {
 public:
  MeteredMessage(kj::Own<capnp::OutgoingRpcMessage> inner, OutgoingMeter& meter, MemoryBudget::Charge building)
      : inner_(kj::mv(inner)), meter_(meter), building_(std::move(building)) {}

  capnp::AnyPointer::Builder getBody() override { return inner_->getBody(); }
  void setFds(kj::Array<int> fds) override { inner_->setFds(kj::mv(fds)); }
  size_t sizeInWords() override { return inner_->sizeInWords(); }
  void send() override {
    inner_->send();
    building_.set(0);
    meter_.sent();
  }

 private:
  kj::Own<capnp::OutgoingRpcMessage> inner_;
  OutgoingMeter& meter_;
  MemoryBudget::Charge building_;
};

// What the transport allocates for a message's first segment.
constexpr std::size_t kDefaultFirstSegmentWords = 1024;

}  // namespace

class ConnectionView::View final : public Connection {
 public:
  View(kj::Own<Connection> inner, ConnectionView& owner) : inner_(kj::mv(inner)), owner_(owner) {}
  ~View() noexcept(false) { release(); }
  bool shuttingDown() const { return shuttingDown_; }

  kj::Own<capnp::RpcFlowController> newStream() override { return inner_->newStream(); }
  VatId::Reader getPeerVatId() override { return inner_->getPeerVatId(); }
  kj::Own<capnp::OutgoingRpcMessage> newOutgoingMessage(capnp::uint firstSegmentWordSize) override {
    OutgoingMeter* meter = owner_.meter_;
    if (meter == nullptr) return inner_->newOutgoingMessage(firstSegmentWordSize);
    const std::size_t words = firstSegmentWordSize == 0 ? kDefaultFirstSegmentWords : firstSegmentWordSize;
    auto building = meter->building(words * sizeof(capnp::word));
    return kj::heap<MeteredMessage>(inner_->newOutgoingMessage(firstSegmentWordSize), *meter, std::move(building));
  }
  kj::Promise<kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>> receiveIncomingMessage() override {
    return inner_->receiveIncomingMessage();
  }
  kj::Promise<void> shutdown() override {
    shuttingDown_ = true;
    return inner_->shutdown().attach(kj::defer([this] { release(); }));
  }

 private:
  // Lets go of the transport's handle, once.
  void release() {
    if (inner_.get() == nullptr) return;
    inner_ = nullptr;
    owner_.released();
  }

  kj::Own<Connection> inner_;
  ConnectionView& owner_;
  bool shuttingDown_ = false;
};

ConnectionView::ConnectionView(capnp::TwoPartyVatNetwork& inner) : inner_(inner) {}
ConnectionView::~ConnectionView() noexcept(false) = default;

kj::Maybe<kj::Own<ConnectionView::Connection>> ConnectionView::connect(VatId::Reader ref) {
  if (view_.get() == nullptr) {
    KJ_IF_MAYBE(connection, inner_.connect(ref)) {
      view_ = kj::heap<View>(kj::mv(*connection), *this);
    } else {
      return nullptr;  // `ref` names this side itself
    }
  }
  if (view_->shuttingDown()) {
    kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "the connection is closing"));
  }
  return view();
}

// The RPC system asks again once a look-up has been answered; the transport
// would answer a second request with a promise and fulfiller kept for the
// connection's life, a never-answered promise of our own costs less.
kj::Promise<kj::Own<ConnectionView::Connection>> ConnectionView::accept() {
  if (accepted_) return kj::NEVER_DONE;
  accepted_ = true;
  return inner_.accept().then([this](kj::Own<Connection> connection) -> kj::Own<Connection> {
    if (view_.get() == nullptr) view_ = kj::heap<View>(kj::mv(connection), *this);
    return view();
  });
}

void ConnectionView::released() {
  KJ_IF_MAYBE(call, released_) { (*call)(); }
}

kj::Own<ConnectionView::Connection> ConnectionView::view() {
  return kj::Own<Connection>(view_.get(), kj::NullDisposer::instance);
}

capnp::Capability::Client PeerBootstrap(capnp::RpcSystem<VatId>& rpc) {
  capnp::MallocMessageBuilder message(8);
  auto vatId = message.initRoot<VatId>();
  vatId.setSide(capnp::rpc::twoparty::Side::CLIENT);
  return rpc.bootstrap(vatId);
}

ConnectionId NameConnection(capnp::RpcSystem<VatId>& rpc) { return ExporterOf(PeerBootstrap(rpc)); }

}  // namespace rpc
