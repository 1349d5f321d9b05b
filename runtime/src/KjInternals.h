// Everything in the runtime that relies on how kj 0.9.2's promises and event
// loop work inside, beyond their documented API. It exists so that the byte
// stream under every connection hands out its promises, and runs its flush,
// without a heap allocation each time. Another version of the library must be
// checked against each of these before this file's version check is widened:
//
// - A Promise<T> is an Own<PromiseNode>, and PromiseNode::to<Promise<T>>()
//   builds one over any node of ours. The Own's disposer is how the node is
//   given back, so it need not free anything: a node can be reused.
// - kj calls a node's onReady() with the event to arm once the result is
//   there (again, or with null, to replace it), then get() at most once,
//   from the loop, writing an ExceptionOr<T> through ExceptionOrValue::as<T>().
//   The node may be disposed at any time, before get() to cancel it.
// - A ready promise arms the waiting event breadth first, as kj's own ready
//   promises do; ours do the same, so that the order of events is unchanged.
// - A node that waits for another forwards onReady() to it and takes its
//   result in get(), as then() does; dropping that other node cancels it.
// - then() runs its continuation from its get() and disposes of the node it
//   waited for only after the continuation returns. The RPC transport starts
//   its next read from that continuation, so two of a stream's read promises
//   are alive at once in the steady state: reads take turns between two nodes.
// - A node with no state (a ready void promise) may back any number of
//   promises at once, on any thread, and is never freed.
// - Event::armLast() queues an event to fire once the loop has nothing else
//   queued (what evalLast() uses); arming it again while queued does nothing;
//   disarm() takes it back; the event must not outlive its loop.
#pragma once

#include <capnp/common.h>
#include <kj/async.h>

#if CAPNP_VERSION_MAJOR != 0 || CAPNP_VERSION_MINOR != 9
#error "KjInternals relies on kj 0.9.x internals; check each assumption it lists for this version"
#endif

#include <cstddef>

#include "runtime/rpc/Ready.h"

namespace rpc {

// Runs run() once the loop has nothing else queued, each time it is armed.
// Arming costs no allocation.
class LastEvent : public kj::_::Event {
 public:
  void armLast() { kj::_::Event::armLast(); }
  void disarm() { kj::_::Event::disarm(); }

 protected:
  virtual void run() = 0;

 private:
  kj::Maybe<kj::Own<kj::_::Event>> fire() final {
    run();
    return nullptr;
  }
  void traceEvent(kj::_::TraceBuilder&) final {}
};

// What a read of the socket needs to finish once its bytes are in: the
// caller's memory past what it already took from the stream's buffer, how
// much more it takes, and how much it took.
struct ReadStep {
  void* buffer;
  size_t maxBytes;
  size_t taken;
  bool buffered;  // the socket's bytes went to the stream's buffer, not to `buffer`
};

// The promises of one stream's reads, handed out without allocating while at
// most two are alive (more come from the heap). A read of the socket
// finishes through `finish(owner, step, got)`, which gives the read's result;
// it is not called once the stream has gone (the read fails instead). The
// stream owns this through the Own that Make() returns, and may drop it with
// reads outstanding: it is freed once the last of them is.
class ReadPromises final {
 public:
  using Finish = size_t (*)(void* owner, const ReadStep& step, size_t got);
  static kj::Own<ReadPromises> Make(void* owner, Finish finish);

  // A read done already, of `n` bytes.
  kj::Promise<size_t> ready(size_t n);
  // A read that waits for `socketRead`, then finishes through `finish`.
  kj::Promise<size_t> after(kj::Promise<size_t> socketRead, const ReadStep& step);
  // A read that never completes.
  kj::Promise<size_t> never();

  // Promises alive now, and how many of them came from the heap since Make().
  size_t alive() const { return alive_; }
  size_t allocated() const { return allocated_; }

 private:
  // One read's promise. Pooled nodes stay in nodes_ and are reused; the
  // others are freed when given back.
  class Node final : public kj::_::PromiseNode {
   public:
    enum class Kind { kReady, kAfter, kNever };

    void onReady(kj::_::Event* event) noexcept override;
    void get(kj::_::ExceptionOrValue& output) noexcept override;
    void tracePromise(kj::_::TraceBuilder& builder, bool stopAtNextEvent) override;

    ReadPromises* pool = nullptr;
    bool pooled = false;
    bool alive = false;
    Kind kind = Kind::kReady;
    size_t bytes = 0;
    ReadStep step{};
    kj::Own<kj::_::PromiseNode> socketRead;
  };
  class NodeDisposer;
  class OwnerDisposer;
  static const NodeDisposer kNodeDisposer;
  static const OwnerDisposer kOwnerDisposer;
  static constexpr int kNodes = 2;

  ReadPromises(void* owner, Finish finish);
  KJ_DISALLOW_COPY(ReadPromises);

  Node& take(Node::Kind kind);
  kj::Promise<size_t> promise(Node& node);
  void giveBack(Node& node);
  void ownerGone();

  void* const owner_;
  const Finish finish_;
  bool ownerGone_ = false;
  size_t alive_ = 0;
  size_t allocated_ = 0;
  Node nodes_[kNodes];
};

}  // namespace rpc
