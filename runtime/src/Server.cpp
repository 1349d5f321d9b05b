#include "runtime/rpc/Server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <exception>
#include <future>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/rpc/MeteredStream.h"
#include "runtime/rpc/NameService.capnp.h"

namespace rpc {
namespace {

using VatId = capnp::rpc::twoparty::VatId;

class IgnoreErrors final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&&) override {}
};

// An object shared by every connection, published as a service.
class SharedService final : public Service {
 public:
  explicit SharedService(capnp::Capability::Client obj) : obj_(kj::mv(obj)) {}
  capnp::Capability::Client connect(PrincipalRef) override { return obj_; }

 private:
  capnp::Capability::Client obj_;
};

using Services = std::unordered_map<std::string, kj::Own<Service>>;

// Resolves the names published in this process for one connection, whose
// peer gets a view of each service of its own, the same one every time.
// Peers can only look up.
class NameServiceImpl final : public NameService::Server {
 public:
  NameServiceImpl(Services& services, PrincipalRef peer) : services_(services), peer_(kj::mv(peer)) {}

  kj::Promise<void> get(GetContext context) override {
    const auto name = context.getParams().getName();
    std::string key(name.cStr(), name.size());
    auto view = views_.find(key);
    if (view == views_.end()) {
      auto found = services_.find(key);
      if (found == services_.end()) {
        return KJ_EXCEPTION(FAILED, kj::str("no object published under ", name));
      }
      view = views_.emplace(kj::mv(key), found->second->connect(peer_)).first;
    }
    context.getResults(capnp::MessageSize{8, 1}).setObj(view->second);
    return kj::READY_NOW;
  }

 private:
  Services& services_;
  const PrincipalRef peer_;
  std::unordered_map<std::string, capnp::Capability::Client> views_;
};

PrincipalRef PrincipalOf(kj::AsyncIoStream& socket) {
  KJ_IF_MAYBE(fd, socket.getFd()) { return std::make_shared<const Principal>(IdentifyPeer(*fd)); }
  return std::make_shared<const Principal>();
}

capnp::ReaderOptions ReceiveOptions(const ServerOptions& options) {
  capnp::ReaderOptions reader;
  reader.traversalLimitInWords = options.maxMessageWords;
  return reader;
}

// Small replies should not wait for more to send, and a peer that stops
// reading should fill its queue soon, so that the cut-off sees it. The send
// buffer is fixed (no autotuning) but large enough that a big reply, such as
// the list of 100,000 ids, goes out in few turns of the loop.
void TuneSocket(kj::AsyncIoStream& socket) {
  const int on = 1;
  const int sendBuffer = 256 * 1024;
  KJ_IF_MAYBE(fd, socket.getFd()) {
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on Unix sockets
    ::setsockopt(*fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  }
}

// The two-party network as one connection's RPC system sees it, offering no
// connection once the one it has has begun to shut down. Cap'n Proto 0.9.2
// looks up the peer's connection anew for every bootstrap request (the
// heartbeat's ping); once the connection state is gone it would build a new
// one on the transport that is shutting down, and its first message would
// end the process.
class SingleConnectionNetwork final : public capnp::TwoPartyVatNetworkBase {
 public:
  explicit SingleConnectionNetwork(capnp::TwoPartyVatNetwork& inner) : inner_(inner) {}
  KJ_DISALLOW_COPY(SingleConnectionNetwork);

  // The first look-up (or the accept, whichever comes first) takes the
  // transport's connection; the other then finds the same view.
  kj::Maybe<kj::Own<Connection>> connect(capnp::rpc::twoparty::VatId::Reader ref) override {
    if (view_.get() == nullptr) {
      KJ_IF_MAYBE(connection, inner_.connect(ref)) {
        view_ = kj::heap<View>(kj::mv(*connection));
      } else {
        return nullptr;
      }
    }
    if (view_->shuttingDown()) return nullptr;
    return view();
  }

  kj::Promise<kj::Own<Connection>> accept() override {
    return inner_.accept().then([this](kj::Own<Connection> connection) -> kj::Own<Connection> {
      if (view_.get() == nullptr) view_ = kj::heap<View>(kj::mv(connection));
      return view();
    });
  }

 private:
  // The accepted connection, under one identity for every look-up. It holds
  // the transport's own handle, whose release is what the transport reports
  // as its disconnection, until shutdown completes.
  class View final : public Connection {
   public:
    explicit View(kj::Own<Connection> inner) : inner_(kj::mv(inner)) {}
    bool shuttingDown() const { return shuttingDown_; }

    kj::Own<capnp::RpcFlowController> newStream() override { return inner_->newStream(); }
    capnp::rpc::twoparty::VatId::Reader getPeerVatId() override { return inner_->getPeerVatId(); }
    kj::Own<capnp::OutgoingRpcMessage> newOutgoingMessage(capnp::uint firstSegmentWordSize) override {
      return inner_->newOutgoingMessage(firstSegmentWordSize);
    }
    kj::Promise<kj::Maybe<kj::Own<capnp::IncomingRpcMessage>>> receiveIncomingMessage() override {
      return inner_->receiveIncomingMessage();
    }
    kj::Promise<void> shutdown() override {
      shuttingDown_ = true;
      return inner_->shutdown().attach(kj::mv(inner_));
    }

   private:
    kj::Own<Connection> inner_;
    bool shuttingDown_ = false;
  };

  kj::Own<Connection> view() { return kj::Own<Connection>(view_.get(), kj::NullDisposer::instance); }

  capnp::TwoPartyVatNetwork& inner_;
  kj::Own<View> view_;
};

}  // namespace

// One accepted connection: its transport, its RPC system and the watches on
// the objects its peer exports.
class Connection final {
 public:
  Connection(kj::Own<kj::AsyncIoStream> socket, kj::Timer& timer, DeathNotifier& notifier,
             Services& services, const ServerOptions& options)
      : options_(options),
        principal_(PrincipalOf(*socket)),
        stream_(kj::mv(socket), timer, [this] { return !overQueued(); }, [this] { dead_(); }),
        network_(stream_, capnp::rpc::twoparty::Side::SERVER, ReceiveOptions(options)),
        single_(network_),
        rpc_(capnp::makeRpcServer(single_, kj::heap<NameServiceImpl>(services, principal_))),
        peer_(peerBootstrap()),
        watches_(notifier, ExporterOf(peer_), principal_) {
    rpc_.setFlowLimit(options.maxCallWords);
  }
  KJ_DISALLOW_COPY(Connection);

  // Calls `dead` once the peer disconnects. Held by the connection, so that
  // it is cancelled with it.
  void onDisconnect(kj::Function<void()> dead) {
    disconnect_ = network_.onDisconnect()
                      .then([this] { dead_(); }, [this](kj::Exception&&) { dead_(); })
                      .eagerlyEvaluate(nullptr);
    dead_ = kj::mv(dead);
  }
  kj::TimePoint lastReceived() const { return stream_.lastReceived(); }

  // Replies wait for a peer that does not take them, past the bounds.
  bool overQueued() {
    return network_.getCurrentQueueSize() > options_.maxQueuedBytes ||
           network_.getCurrentQueueCount() > options_.maxQueuedMessages;
  }
  // How long the peer has been silent, and how long its oldest queued reply
  // has waited, each less the time the loop was held up meanwhile. `stall`
  // is the loop's held-up time so far; the heartbeat calls these once a
  // tick. What changed since the last tick may have come before this tick's
  // own delay, so that delay is credited too.
  struct Stall {
    kj::Duration beforeTick;  // up to the previous tick
    kj::Duration total;       // up to now
  };
  kj::Duration silence(kj::TimePoint now, Stall stall) {
    const kj::TimePoint last = lastReceived();
    if (last != seen_) {
      seen_ = last;
      stalledAtSeen_ = stall.beforeTick;
    }
    return Less(now - last, stall.total - stalledAtSeen_);
  }
  kj::Duration replyWait(Stall stall) {
    const kj::Duration wait = network_.getOutgoingMessageWaitTime();
    // Another reply is the oldest now, queued since the previous tick.
    if (wait < lastReplyWait_ || lastReplyWait_ == 0 * kj::SECONDS) stalledAtReply_ = stall.beforeTick;
    lastReplyWait_ = wait;
    return Less(wait, stall.total - stalledAtReply_);
  }
  void startClocks(Stall stall) {
    seen_ = lastReceived();
    stalledAtSeen_ = stall.total;
    stalledAtReply_ = stall.total;
  }

  // Asks the peer for its bootstrap object: any answer, even "no bootstrap",
  // is traffic that proves it alive.
  void ping() {
    if (pingOutstanding_) return;
    pingOutstanding_ = true;
    ping_ = peerBootstrap()
                .whenResolved()
                .then([this] { pingOutstanding_ = false; }, [this](kj::Exception&&) { pingOutstanding_ = false; })
                .eagerlyEvaluate(nullptr);
  }

  // The peer is gone: notify the watches on its objects.
  void ownerDied() { watches_.ownerDied(); }
  bool exportsWatched() const { return watches_.watched(); }

 private:
  capnp::Capability::Client peerBootstrap() {
    capnp::MallocMessageBuilder message(8);
    auto vatId = message.initRoot<VatId>();
    vatId.setSide(capnp::rpc::twoparty::Side::CLIENT);
    return rpc_.bootstrap(vatId);
  }

  static kj::Duration Less(kj::Duration d, kj::Duration credit) {
    return d > credit ? d - credit : 0 * kj::SECONDS;
  }

  const ServerOptions& options_;
  const PrincipalRef principal_;
  kj::TimePoint seen_ = kj::origin<kj::TimePoint>();
  kj::Duration stalledAtSeen_ = 0 * kj::SECONDS;
  kj::Duration lastReplyWait_ = 0 * kj::SECONDS;
  kj::Duration stalledAtReply_ = 0 * kj::SECONDS;
  MeteredStream stream_;
  capnp::TwoPartyVatNetwork network_;
  SingleConnectionNetwork single_;
  capnp::RpcSystem<VatId> rpc_;
  // Keeps the connection's identity (its RPC state, which the import refers
  // to) from being reused by a new connection while the watches filed under
  // it exist; after a disconnect the RPC system frees that state at once.
  capnp::Capability::Client peer_;
  PeerWatches watches_;
  kj::Promise<void> ping_ = kj::READY_NOW;
  bool pingOutstanding_ = false;
  kj::Function<void()> dead_;
  kj::Promise<void> disconnect_ = kj::READY_NOW;
};

// Everything that lives on the loop thread.
class Server::State final : public ServerContext {
 public:
  State(kj::AsyncIoContext& io, const ServerOptions& options)
      : io_(io),
        options_(options),
        tasks_(errors_) {
    tasks_.add(heartbeat());
  }

  ~State() {
    // Peers first: their deaths reach the published objects while those exist.
    for (auto& [connection, own] : connections_) connection->ownerDied();
    connections_.clear();
  }

  void listen(const Endpoint& endpoint) {
    kj::AutoCloseFd fd = OpenListenSocket(endpoint);
    receivers_.push_back(io_.lowLevelProvider->wrapListenSocketFd(
        kj::mv(fd), kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC | kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK));
    tasks_.add(acceptLoop(*receivers_.back()));
  }

  void publish(std::string name, Factory& make) {
    services_.insert_or_assign(kj::mv(name), kj::heap<SharedService>(make(notifier_)));
  }
  void publishService(std::string name, ServiceFactory& make) {
    services_.insert_or_assign(kj::mv(name), make(*this));
  }

  DeathNotifier& notifier() override { return notifier_; }
  const ServerCounters& counters() const override { return counters_; }
  kj::AsyncIoContext& io() override { return io_; }

  void adopt(kj::AutoCloseFd socket) {
    accepted(io_.lowLevelProvider->wrapSocketFd(kj::mv(socket)));
  }

 private:
  kj::Timer& timer() { return io_.provider->getTimer(); }

  // An accept error (descriptor exhaustion, say) pauses the loop, never ends
  // it. kj raises such an error from accept() itself when the socket is
  // readable at the call, so the call goes inside the promise.
  kj::Promise<void> acceptLoop(kj::ConnectionReceiver& receiver) {
    return kj::evalNow([&receiver] { return receiver.accept(); }).then(
        [this, &receiver](kj::Own<kj::AsyncIoStream> socket) {
          // A connection that cannot be set up is closed; the loop goes on.
          KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { accepted(kj::mv(socket)); })) { (void)e; }
          return acceptLoop(receiver);
        },
        [this, &receiver](kj::Exception&&) {
          return timer().afterDelay(50 * kj::MILLISECONDS).then([this, &receiver] { return acceptLoop(receiver); });
        });
  }

  void accepted(kj::Own<kj::AsyncIoStream> socket) {
    TuneSocket(*socket);
    auto connection = kj::heap<Connection>(kj::mv(socket), timer(), notifier_, services_, options_);
    Connection* raw = connection.get();
    raw->startClocks(stall_);
    connections_.emplace(raw, kj::mv(connection));
    counters_.connections = connections_.size();
    raw->onDisconnect([this, raw] { drop(raw, Cause::Closed); });
  }

  // Declares the peer dead at once, and frees the connection on a later turn
  // of the loop, outside whatever callback found it dead.
  enum class Cause { Closed, Silent, CutOff };
  void drop(Connection* connection, Cause cause) {
    auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    kj::Own<Connection> own = kj::mv(found->second);
    connections_.erase(found);
    counters_.connections = connections_.size();
    if (cause == Cause::CutOff) ++counters_.peersCutOff;
    if (own->exportsWatched()) ++(cause == Cause::Closed ? counters_.removalsClosed : counters_.removalsHeartbeat);
    own->ownerDied();
    tasks_.add(kj::evalLater([own = kj::mv(own)]() {}));
  }

  // A tick that comes later than asked shows the loop was held up (busy,
  // suspended, descheduled): that time is no peer's silence.
  kj::Promise<void> heartbeat() {
    lastTick_ = timer().now();
    return timer().afterDelay(options_.heartbeatTick).then([this] {
      const kj::Duration late = timer().now() - lastTick_ - options_.heartbeatTick;
      stall_.beforeTick = stall_.total;
      if (late > 0 * kj::SECONDS) stall_.total += late;
      checkPeers();
      return heartbeat();
    });
  }

  void checkPeers() {
    const kj::TimePoint now = timer().now();
    std::vector<std::pair<Connection*, Cause>> dead;
    for (auto& [connection, own] : connections_) {
      const kj::Duration silence = connection->silence(now, stall_);
      if (silence >= options_.deadAfter) {
        dead.emplace_back(connection, Cause::Silent);
      } else if (connection->overQueued() || connection->replyWait(stall_) >= options_.deadAfter) {
        dead.emplace_back(connection, Cause::CutOff);
      } else if (silence >= options_.pingAfter) {
        connection->ping();
      }
    }
    for (auto [connection, cause] : dead) drop(connection, cause);
  }

  kj::AsyncIoContext& io_;
  const ServerOptions options_;
  ServerCounters counters_;
  DeathNotifier notifier_;
  Services services_;
  std::vector<kj::Own<kj::ConnectionReceiver>> receivers_;
  std::unordered_map<Connection*, kj::Own<Connection>> connections_;
  kj::TimePoint lastTick_ = kj::origin<kj::TimePoint>();
  Connection::Stall stall_{0 * kj::SECONDS, 0 * kj::SECONDS};
  IgnoreErrors errors_;
  kj::TaskSet tasks_;
};

// The loop thread, and the way in from other threads.
class Server::Loop final {
 public:
  explicit Loop(const ServerOptions& options) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &options, &ready] { run(options, ready); });
    started.get();
  }

  ~Loop() {
    executor_->executeSync([this] { stop_->fulfill(); });
    thread_.join();
  }

  // Runs fn(state) on the loop thread; its exception, of whatever type,
  // passes to the caller.
  template <class Fn>
  void execute(Fn&& fn) {
    std::exception_ptr error;
    executor_->executeSync([&] {
      try {
        fn(*state_);
      } catch (...) {
        error = std::current_exception();
      }
    });
    if (error) std::rethrow_exception(error);
  }

 private:
  void run(const ServerOptions& options, std::promise<void>& ready) {
    kj::AsyncIoContext io = kj::setupAsyncIo();
    // Without a poll interval kj runs queued events for as long as there are
    // any, and a loaded loop stops noticing new connections and dead peers.
    io.waitScope.setBusyPollInterval(32);
    auto stop = kj::newPromiseAndFulfiller<void>();
    {
      State state(io, options);
      state_ = &state;
      stop_ = stop.fulfiller.get();
      executor_ = &kj::getCurrentThreadExecutor();
      ready.set_value();
      stop.promise.wait(io.waitScope);
      state_ = nullptr;
    }
  }

  std::thread thread_;
  const kj::Executor* executor_ = nullptr;
  kj::PromiseFulfiller<void>* stop_ = nullptr;
  State* state_ = nullptr;
};

Server::Server(ServerOptions options) {
  // A peer that vanishes mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  loop_ = kj::heap<Loop>(options);
}

Server::~Server() = default;

void Server::listen(const Endpoint& endpoint) {
  loop_->execute([&](State& state) { state.listen(endpoint); });
}

void Server::publish(std::string name, Factory make) {
  loop_->execute([&](State& state) { state.publish(kj::mv(name), make); });
}

void Server::publishService(std::string name, ServiceFactory make) {
  loop_->execute([&](State& state) { state.publishService(kj::mv(name), make); });
}

void Server::adopt(kj::AutoCloseFd socket) {
  loop_->execute([&](State& state) { state.adopt(kj::mv(socket)); });
}

}  // namespace rpc
