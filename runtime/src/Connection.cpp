#include "Connection.h"

#include <sys/ioctl.h>

namespace rpc {
namespace {

capnp::ReaderOptions ReceiveOptions(const ServerOptions& options) {
  capnp::ReaderOptions reader;
  reader.traversalLimitInWords = options.maxMessageWords;
  return reader;
}

// What a queued message holds beside its bytes: the transport's message and
// its promise nodes.
constexpr std::size_t kQueuedMessageBytes = 2048;

}  // namespace

Connection::Connection(kj::Own<kj::AsyncIoStream> socket, kj::Maybe<int> plainFd, PrincipalRef principal,
                       kj::Timer& timer, const LoopClock& clock, DeathNotifier& notifier, NamesByUser& names,
                       MemoryBudget& budget, const ServerOptions& options)
    : options_(options),
      principal_(kj::mv(principal)),
      liveness_(clock),
      queued_(budget.open(*principal_)),
      stream_(kj::mv(socket), timer, [this] { return (refusedBy_ = queueLimit()) == nullptr; }, [this] { refused_(); },
              plainFd),
      network_(stream_, capnp::rpc::twoparty::Side::SERVER, ReceiveOptions(options)),
      view_(network_),
      rpc_(capnp::makeRpcServer(view_, names.namesFor(principal_))),
      watches_(notifier, NameConnection(rpc_), principal_) {
  rpc_.setFlowLimit(options.maxCallWords);
  view_.setMeter(this);
  stream_.holdReadsWhile([this] {
    meter();
    return queued_.over();
  });
}

// Whatever the RPC system sends while it shuts down finds no set to enter;
// the RPC system frees its connection state as it goes, and nothing released
// after this may call back into the members going with it.
Connection::~Connection() {
  withdraw();
  view_.onRelease(nullptr);
  view_.setMeter(nullptr);
}

void Connection::attend(Attention& attention) {
  attention_ = &attention;
  stream_.setActivityListener(this);
  watches_.setArmListener(this);
  active();
}

void Connection::withdraw() {
  if (attention_ == nullptr) return;
  attention_->leave(place_);
  attention_ = nullptr;
}

// The disconnection is the RPC system letting go of the transport, as the
// transport itself would report it, without a promise kept per connection
// to wait for it; `dead` runs on a later turn, outside the RPC system's own
// teardown.
void Connection::onDisconnect(kj::Function<void()> dead, kj::Function<void()> refused) {
  view_.onRelease(kj::Function<void()>([this] {
    disconnect_ = kj::evalLater([this] { dead_(); }).eagerlyEvaluate(nullptr);
  }));
  dead_ = kj::mv(dead);
  refused_ = kj::mv(refused);
}

const char* Connection::queueLimit() {
  if (network_.getCurrentQueueSize() > options_.maxQueuedBytes) return "queued-reply-bytes";
  if (network_.getCurrentQueueCount() > options_.maxQueuedMessages) return "queued-replies";
  return nullptr;
}

void Connection::meter() {
  queued_.set(network_.getCurrentQueueSize() + stream_.heldBytes() +
              network_.getCurrentQueueCount() * kQueuedMessageBytes);
}

MemoryBudget::Charge Connection::building(std::size_t bytes) {
  auto charge = queued_.another();
  charge.set(bytes);
  return charge;
}

kj::TimePoint Connection::heardAt(kj::TimePoint now) const {
  if (!stream_.reading()) return now;
  return kj::max(stream_.lastReceived(), stream_.readingSince());
}

// Whether the peer's bytes wait in the socket, not yet read: the loop was
// slow to read them, the peer was not silent.
bool Connection::unreadBytesWaiting() const {
  KJ_IF_MAYBE(fd, stream_.getFd()) {
    int waiting = 0;
    return ::ioctl(*fd, FIONREAD, &waiting) == 0 && waiting > 0;
  }
  return false;
}

PeerLiveness::Verdict Connection::judgeLiveness(const LoopClock& clock, const HeartbeatTimes& times) {
  KJ_IF_MAYBE(since, stream_.unsentSince()) { liveness_.pingUnsent(clock, *since); }
  auto verdict = liveness_.judge(clock, heardAt(clock.now()), times);
  if (verdict == PeerLiveness::Verdict::Dead && unreadBytesWaiting()) {
    verdict = liveness_.judge(clock, clock.now(), times);
  }
  if (verdict == PeerLiveness::Verdict::Ping) {
    ping();
    liveness_.pinged(clock);
  }
  return verdict;
}

void Connection::ping() {
  // A closing connection has no peer to ask; its disconnection follows.
  // Nothing keeps the answer: its arrival is all the heartbeat needs.
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { PeerBootstrap(rpc_); })) { (void)e; }
}

}  // namespace rpc
