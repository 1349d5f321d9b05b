#include "Connection.h"

namespace rpc {
namespace {

capnp::ReaderOptions ReceiveOptions(const ServerOptions& options) {
  capnp::ReaderOptions reader;
  reader.traversalLimitInWords = options.maxMessageWords;
  return reader;
}

}  // namespace

Connection::Connection(kj::Own<kj::AsyncIoStream> socket, kj::Maybe<int> plainFd, PrincipalRef principal,
                       kj::Timer& timer, const LoopClock& clock, DeathNotifier& notifier, Services& services,
                       const ServerOptions& options)
    : options_(options),
      principal_(kj::mv(principal)),
      liveness_(clock),
      stream_(kj::mv(socket), timer, [this] { return !overQueued(); }, [this] { refused_(); }, plainFd),
      network_(stream_, capnp::rpc::twoparty::Side::SERVER, ReceiveOptions(options)),
      view_(network_),
      rpc_(capnp::makeRpcServer(view_, kj::heap<ConnectionNames>(services, principal_))),
      pin_(rpc_),
      watches_(notifier, pin_.id(), principal_) {
  rpc_.setFlowLimit(options.maxCallWords);
}

// Whatever the RPC system sends while it shuts down finds no set to enter.
Connection::~Connection() { withdraw(); }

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

void Connection::onDisconnect(kj::Function<void()> dead, kj::Function<void()> refused) {
  disconnect_ = network_.onDisconnect()
                    .then([this] { dead_(); }, [this](kj::Exception&&) { dead_(); })
                    .eagerlyEvaluate(nullptr);
  dead_ = kj::mv(dead);
  refused_ = kj::mv(refused);
}

bool Connection::overQueued() {
  return network_.getCurrentQueueSize() > options_.maxQueuedBytes ||
         network_.getCurrentQueueCount() > options_.maxQueuedMessages;
}

kj::TimePoint Connection::heardAt(kj::TimePoint now) const {
  if (!stream_.reading()) return now;
  return kj::max(stream_.lastReceived(), stream_.readingSince());
}

PeerLiveness::Verdict Connection::judgeLiveness(const LoopClock& clock, const HeartbeatTimes& times) {
  const auto verdict = liveness_.judge(clock, heardAt(clock.now()), times);
  if (verdict == PeerLiveness::Verdict::Ping) {
    ping();
    liveness_.pinged(clock);
  }
  return verdict;
}

void Connection::ping() {
  // A closing connection has no peer to ask; its disconnection follows.
  // The previous ping's answer, if any, goes with its reference.
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { ping_ = PeerBootstrap(rpc_); })) { (void)e; }
}

}  // namespace rpc
