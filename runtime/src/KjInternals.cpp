/*
 * Supplies promises backed by nodes that are reused instead of allocated. A read takes a node from
 * ReadPromises, wraps it in a promise whose disposer is kNodeDisposer, and kj then drives it
 * through onReady() and get(). Dropping the promise leads to giveBack(), dropping the stream's Own
 * to ownerGone(), and whichever comes last deletes the pool.
 */
#include "KjInternals.h"

#include <kj/debug.h>

namespace rpc {
namespace {

// The node behind every ReadyNow(): it has no state, so one serves them all.
class ReadyNode final : public kj::_::PromiseNode {
 public:
  void onReady(kj::_::Event* event) noexcept override {
    // A null event only withdraws the one registered before, so there is nothing to arm.
    if (event != nullptr) event->armBreadthFirst();
  }
  void get(kj::_::ExceptionOrValue& output) noexcept override {
    output.as<kj::_::Void>() = kj::_::ExceptionOr<kj::_::Void>(kj::_::Void());
  }
  void tracePromise(kj::_::TraceBuilder&, bool) override {}
};

constinit ReadyNode kReadyNode;

}  // namespace

kj::Promise<void> ReadyNow() {
  // The null disposer leaves the static node alone when a promise is dropped.
  return kj::_::PromiseNode::to<kj::Promise<void>>(kj::Own<kj::_::PromiseNode>(&kReadyNode, kj::NullDisposer::instance));
}

// A read promise dropped gives its node back to its pool (or frees it).
class ReadPromises::NodeDisposer final : public kj::Disposer {
 public:
  void disposeImpl(void* pointer) const override {
    // kj hands a disposer the address of the complete object for polymorphic types, so the cast
    // from void* straight to Node holds.
    auto& node = *static_cast<Node*>(pointer);
    node.pool->giveBack(node);
  }
};

// The stream dropping its pool.
class ReadPromises::OwnerDisposer final : public kj::Disposer {
 public:
  void disposeImpl(void* pointer) const override { static_cast<ReadPromises*>(pointer)->ownerGone(); }
};

constinit const ReadPromises::NodeDisposer ReadPromises::kNodeDisposer;
constinit const ReadPromises::OwnerDisposer ReadPromises::kOwnerDisposer;

ReadPromises::ReadPromises(void* owner, Finish finish) : owner_(owner), finish_(finish) {
  for (Node& node : nodes_) {
    node.pool = this;
    node.pooled = true;
  }
}

kj::Own<ReadPromises> ReadPromises::Make(void* owner, Finish finish) {
  // The Own's disposer does not delete the pool outright, because promises still alive point into
  // nodes_.
  return kj::Own<ReadPromises>(new ReadPromises(owner, finish), kOwnerDisposer);
}

kj::Promise<size_t> ReadPromises::ready(size_t n) {
  Node& node = take(Node::Kind::kReady);
  node.bytes = n;
  return promise(node);
}

kj::Promise<size_t> ReadPromises::after(kj::Promise<size_t> socketRead, const ReadStep& step) {
  Node& node = take(Node::Kind::kAfter);
  node.step = step;
  node.socketRead = kj::_::PromiseNode::from(kj::mv(socketRead));
  return promise(node);
}

kj::Promise<size_t> ReadPromises::never() { return promise(take(Node::Kind::kNever)); }

// A free pooled node, else one from the heap.
ReadPromises::Node& ReadPromises::take(Node::Kind kind) {
  Node* node = nullptr;
  for (Node& pooled : nodes_) {
    if (!pooled.alive) {
      node = &pooled;
      break;
    }
  }
  if (node == nullptr) {
    // pooled stays false here, which is what makes giveBack() delete this node.
    node = new Node;
    node->pool = this;
    ++allocated_;
  }
  // Values from an earlier use may remain in bytes and step; kind decides which of them get()
  // reads, and ready() or after() has set that one.
  node->alive = true;
  node->kind = kind;
  ++alive_;
  return *node;
}

kj::Promise<size_t> ReadPromises::promise(Node& node) {
  return kj::_::PromiseNode::to<kj::Promise<size_t>>(kj::Own<kj::_::PromiseNode>(&node, kNodeDisposer));
}

// Cancels what the node still waits for; the pool goes once it is the last
// node of a stream already gone.
void ReadPromises::giveBack(Node& node) {
  // Moved to a local, the socket's promise is destroyed only on return, after the counts are
  // settled and the node or pool may be gone. It also leaves a pooled node empty for its next use.
  kj::Own<kj::_::PromiseNode> socketRead = kj::mv(node.socketRead);
  node.alive = false;
  --alive_;
  if (!node.pooled) delete &node;
  if (ownerGone_ && alive_ == 0) delete this;
}

void ReadPromises::ownerGone() {
  ownerGone_ = true;
  if (alive_ == 0) delete this;
}

void ReadPromises::Node::onReady(kj::_::Event* event) noexcept {
  switch (kind) {
    case Kind::kReady:
      if (event != nullptr) event->armBreadthFirst();
      break;
    case Kind::kAfter:
      socketRead->onReady(event);
      break;
    // The event is never armed, so get() is not reached for this kind.
    case Kind::kNever:
      break;
  }
}

void ReadPromises::Node::get(kj::_::ExceptionOrValue& output) noexcept {
  auto& result = output.as<size_t>();
  if (kind == Kind::kReady) {
    result = kj::_::ExceptionOr<size_t>(kj::cp(bytes));
    return;
  }
  kj::_::ExceptionOr<size_t> got;
  socketRead->get(got);
  // The socket's node goes before finish_ runs. Its destructor may throw, and that exception then
  // fails the read like one from the socket itself.
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { socketRead = nullptr; })) { got.addException(kj::mv(*e)); }
  KJ_IF_MAYBE(e, got.exception) {
    result = kj::_::ExceptionOr<size_t>(false, kj::mv(*e));
  } else KJ_IF_MAYBE(n, got.value) {
    // Once the stream is gone owner_ dangles, so finish_ must not be called even though bytes
    // arrived.
    if (pool->ownerGone_) {
      result = kj::_::ExceptionOr<size_t>(false, KJ_EXCEPTION(DISCONNECTED, "the stream was destroyed during a read"));
    } else {
      result = kj::_::ExceptionOr<size_t>(pool->finish_(pool->owner_, step, *n));
    }
  }
}

void ReadPromises::Node::tracePromise(kj::_::TraceBuilder& builder, bool stopAtNextEvent) {
  // socketRead is null for ready and never nodes, and after get() has consumed it.
  if (socketRead.get() != nullptr) socketRead->tracePromise(builder, stopAtNextEvent);
}

}  // namespace rpc
