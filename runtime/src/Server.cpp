#include "runtime/rpc/Server.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>

#include <kj/async-io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "Heartbeat.h"
#include "LoopThread.h"
#include "NameService.h"
#include "SocketTuning.h"
#include "TlsListener.h"
#include "runtime/rpc/Tls.h"

namespace rpc {
namespace {

class IgnoreErrors final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&&) override {}
};

// kj's log messages on the loop thread (an HTTP peer's bad request, say),
// which would otherwise go to standard error whoever caused them, go to the
// trace as rate-limited records, or nowhere. Made and destroyed on the loop
// thread, around everything else there.
class LibraryLog final : public kj::ExceptionCallback {
 public:
  explicit LibraryLog(Trace& trace) : trace_(trace) {}
  void logMessage(kj::LogSeverity, const char* file, int line, int, kj::String&& text) override {
    kj::StringPtr message = text;
    TraceRecord record{TraceEvent::LibraryError};
    // The first line; a stack trace follows it.
    const std::string_view whole(message.cStr(), message.size());
    record.message = std::string(whole.substr(0, whole.find('\n')));
    record.more.push_back({"SOURCE", std::string(file) + ":" + std::to_string(line)});
    trace_.record(std::move(record));
  }

 private:
  Trace& trace_;
};

PrincipalRef PrincipalOf(kj::AsyncIoStream& socket) {
  KJ_IF_MAYBE(fd, socket.getFd()) { return std::make_shared<const Principal>(IdentifyPeer(*fd)); }
  return std::make_shared<const Principal>();
}

}  // namespace

// What the loop thread's state is made with.
struct ServerSetup {
  ServerOptions options;
  Trace& trace;
};

// Everything that lives on the loop thread.
class Server::State final : public ServerContext {
 public:
  State(kj::AsyncIoContext& io, const ServerSetup& setup)
      : trace_(setup.trace),
        libraryLog_(setup.trace),
        io_(io),
        options_(setup.options),
        budget_(MemoryBounds{options_.memory.perAccount, options_.memory.total, options_.exemptPrivileged}),
        clock_(timer().now(), setup.options.heartbeatTick),
        tasks_(errors_) {
    tasks_.add(heartbeat());
  }

  ~State() {
    // Peers first: their deaths reach the published objects while those exist.
    for (auto& [connection, own] : connections_) connection->ownerDied();
    connections_.clear();
  }

  void listen(const Endpoint& endpoint) { serve(OpenListenSocket(endpoint)); }

  void serve(kj::AutoCloseFd fd) {
    receivers_.push_back(io_.lowLevelProvider->wrapListenSocketFd(
        kj::mv(fd), kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC | kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK));
    tasks_.add(acceptLoop(*receivers_.back()));
  }

  // Each TLS connection is served once its handshake is done, as the
  // principal its certificate proves.
  void listen(const Endpoint& endpoint, const TlsSettings& tls) { serve(OpenListenSocket(endpoint), tls); }

  void serve(kj::AutoCloseFd fd, const TlsSettings& tls) {
    auto receiver = io_.lowLevelProvider->wrapListenSocketFd(
        kj::mv(fd), kj::LowLevelAsyncIoProvider::ALREADY_CLOEXEC | kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK);
    tlsListeners_.push_back(kj::heap<TlsListener>(
        kj::mv(receiver), tls, timer(),
        TlsListener::Options{.handshakeTimeout = options_.handshakeTimeout,
                             .firstByteTimeout = options_.handshakeFirstByte,
                             .maxHandshakes = options_.maxHandshakes,
                             .maxHandshakesPerSource = options_.handshakesPerSource,
                             .trace = &trace_},
        [](kj::AsyncIoStream& socket) { TuneSocket(socket); },
        [this](kj::Own<kj::AsyncIoStream> stream, PrincipalRef peer) {
          accepted(kj::mv(stream), kj::mv(peer), Transport::Layered);
        }));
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
  MemoryBudget& memory() override { return budget_; }
  Trace& trace() override { return trace_; }

  void adopt(kj::AutoCloseFd socket) {
    auto stream = io_.lowLevelProvider->wrapSocketFd(kj::mv(socket));
    PrincipalRef principal = PrincipalOf(*stream);
    accepted(kj::mv(stream), kj::mv(principal), Transport::Plain);
  }

  // Serves a peer over `socket` as `principal`, which whoever accepted the
  // socket found (IdentifyPeer() for a plain socket); or closes it at once
  // when its account already has all the connections it may. A plain
  // socket's bytes may be written to its descriptor directly; a layered
  // stream's (TLS) must pass through the stream.
  enum class Transport { Plain, Layered };
  void accepted(kj::Own<kj::AsyncIoStream> socket, PrincipalRef principal, Transport transport) {
    const bool exempt = options_.exemptPrivileged && principal->privileged();
    std::string account = principal->account();
    if (!exempt && options_.connectionsPerAccount != 0 &&
        accountConnections_[account] >= options_.connectionsPerAccount) {
      ++counters_.peersCutOff;
      trace_.record(RefusedAtCap(*principal));
      return;  // the socket closes as it goes
    }
    TuneSocket(*socket);
    kj::Maybe<int> plainFd = transport == Transport::Plain ? socket->getFd() : nullptr;
    auto connection = kj::heap<Connection>(kj::mv(socket), plainFd, kj::mv(principal), timer(), clock_,
                                           notifier_, *names_, budget_, options_);
    Connection* raw = connection.get();
    connections_.emplace(raw, Entry{kj::mv(connection), kj::mv(account)});
    ++accountConnections_[connections_.at(raw).account];
    counters_.connections = connections_.size();
    raw->attend(attention_);
    raw->onDisconnect([this, raw] { drop(raw, Cause::Closed); },
                      [this, raw] { drop(raw, Cause::CutOff, raw->refusedBy()); });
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
          KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
                        PrincipalRef principal = PrincipalOf(*socket);
                        accepted(kj::mv(socket), kj::mv(principal), Transport::Plain);
                      })) {
            (void)e;
          }
          return acceptLoop(receiver);
        },
        [this, &receiver](kj::Exception&&) {
          return timer().afterDelay(50 * kj::MILLISECONDS).then([this, &receiver] { return acceptLoop(receiver); });
        });
  }

  // Declares the peer dead at once, and frees the connection on a later turn
  // of the loop, outside whatever callback found it dead.
  enum class Cause { Closed, Silent, CutOff };
  void drop(Connection* connection, Cause cause, const char* limit = nullptr) {
    auto found = connections_.find(connection);
    if (found == connections_.end()) return;
    Entry entry = kj::mv(found->second);
    connections_.erase(found);
    entry.connection->withdraw();
    counters_.connections = connections_.size();
    auto account = accountConnections_.find(entry.account);
    if (--account->second == 0) accountConnections_.erase(account);
    if (cause == Cause::CutOff) ++counters_.peersCutOff;
    if (entry.connection->exportsWatched()) {
      ++(cause == Cause::Closed ? counters_.removalsClosed : counters_.removalsHeartbeat);
    }
    if (cause != Cause::Closed) trace_.record(Dropped(*entry.connection, cause, limit));
    entry.connection->ownerDied();
    tasks_.add(kj::evalLater([own = kj::mv(entry.connection)]() {}));
    closed();
  }

  // Memory the connections held goes back to the system once a burst of
  // closes is over: the allocator keeps freed memory otherwise, and a flood
  // of connections would leave the daemon at its peak size.
  void closed() {
    ++closedSinceTrim_;
    lastClose_ = timer().now();
    if (trimPending_ || closedSinceTrim_ < kTrimAfterCloses) return;
    trimPending_ = true;
    tasks_.add(trimWhenQuiet());
  }
  kj::Promise<void> trimWhenQuiet() {
    return timer().afterDelay(kTrimQuiet).then([this]() -> kj::Promise<void> {
      if (timer().now() - lastClose_ < kTrimQuiet) return trimWhenQuiet();
      trimPending_ = false;
      closedSinceTrim_ = 0;
      ::malloc_trim(0);
      return kj::READY_NOW;
    });
  }

  // Memory held for peers goes back to the system once much of it has been
  // given back (a watch that fell far behind ends, a flood of replies is
  // taken), not only after many connections close.
  void trimAfterRelease() {
    if (budget_.fallen() < std::min(kTrimAfterFall, options_.memory.perAccount / 2)) return;
    budget_.markTrimmed();
    ::malloc_trim(0);
  }

  kj::Promise<void> heartbeat() {
    return timer().afterDelay(options_.heartbeatTick).then([this] {
      clock_.tick(timer().now());
      checkPeers();
      trimAfterRelease();
      return heartbeat();
    });
  }

  // Every peer's queue is bounded, and so is the time its calls may hold its
  // further messages back (calls that wait for what the peer has not been
  // let send yet wait for ever). Only peers that export a watched object
  // are pinged and can be found dead: the death of any other changes
  // nothing here, and its connection is left to TCP and the limits.
  //
  // Only the connections in attention_ are looked at: any other has no
  // watched object, is read from and has nothing queued, so that every
  // bound would find it within, and it enters again on the event that could
  // change that.
  void checkPeers() {
    const HeartbeatTimes times{options_.pingAfter, options_.deadAfter};
    struct Dead {
      Connection* connection;
      Cause cause;
      const char* limit;
    };
    std::vector<Dead> dead;
    // Every charge first, so that each user's figure is whole when it is
    // judged below.
    for (std::size_t i = 0; i < attention_.size(); ++i) attention_.at(i).meter();
    for (std::size_t i = attention_.size(); i-- > 0;) {
      Connection& connection = attention_.at(i);
      connection.resumeWithinBudget();
      if (const char* limit = connection.passedLimit(clock_)) {
        dead.push_back({&connection, Cause::CutOff, limit});
      } else if (connection.exportsWatched()) {
        if (connection.judgeLiveness(clock_, times) == PeerLiveness::Verdict::Dead) {
          dead.push_back({&connection, Cause::Silent, nullptr});
        }
      } else {
        connection.restUntilActive();
      }
    }
    for (const Dead& d : dead) drop(d.connection, d.cause, d.limit);
  }

  // The trace's record of a connection closed at its account's cap.
  TraceRecord RefusedAtCap(const Principal& principal) const {
    TraceRecord record{TraceEvent::ConnectionRefused};
    SetPeer(record, principal);
    record.limit = "user-max-connections";
    record.message = "connection from " + principal.address + " closed: " + record.user + " holds " +
                     std::to_string(options_.connectionsPerAccount) + " connections, the most one user may";
    return record;
  }
  // The trace's record of a peer cut off by `limit`, or found silent.
  static TraceRecord Dropped(const Connection& connection, Cause cause, const char* limit) {
    TraceRecord record{cause == Cause::Silent ? TraceEvent::OwnerDead : TraceEvent::CutOff};
    SetPeer(record, *connection.principal());
    const std::string who = record.user + " at " + record.peer;
    if (cause == Cause::Silent) {
      record.count = connection.watchedCount();
      record.message = "owner " + who + " found dead by the heartbeat: its " + std::to_string(*record.count) +
                       " entries go";
      return record;
    }
    if (limit != nullptr) record.limit = limit;
    record.message = "peer " + who + " cut off: past the bound " + (limit != nullptr ? record.limit : "it was held to");
    if (connection.exportsWatched()) {
      record.count = connection.watchedCount();
      record.message += "; its " + std::to_string(*record.count) + " entries go";
    }
    return record;
  }

  struct Entry {
    kj::Own<Connection> connection;
    std::string account;
  };
  static constexpr std::uint64_t kTrimAfterCloses = 64;
  static constexpr std::size_t kTrimAfterFall = 16u << 20;
  static constexpr kj::Duration kTrimQuiet = 1 * kj::SECONDS;

  Trace& trace_;
  LibraryLog libraryLog_;  // first made and last gone on the loop thread
  kj::AsyncIoContext& io_;
  const ServerOptions options_;
  MemoryBudget budget_;  // before everything that holds a charge
  ServerCounters counters_;
  DeathNotifier notifier_;
  Services services_;
  // Shared with the name services, which may outlive the connections.
  kj::Own<NamesByUser> names_ = kj::refcounted<NamesByUser>(services_);
  std::vector<kj::Own<kj::ConnectionReceiver>> receivers_;
  std::vector<kj::Own<TlsListener>> tlsListeners_;
  Attention attention_;  // outlives the connections, which leave it as they go
  std::unordered_map<Connection*, Entry> connections_;
  std::unordered_map<std::string, std::size_t> accountConnections_;
  LoopClock clock_;
  std::uint64_t closedSinceTrim_ = 0;
  kj::TimePoint lastClose_ = kj::origin<kj::TimePoint>();
  bool trimPending_ = false;
  IgnoreErrors errors_;
  kj::TaskSet tasks_;
};

// The loop thread, and the way in from other threads.
class Server::Loop final : public LoopThread<State, ServerSetup> {
 public:
  using LoopThread::LoopThread;
};

Server::Server(ServerOptions options, Trace* trace) {
  // A peer that vanishes mid-write must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  if (trace == nullptr) {
    ownTrace_ = std::make_unique<Trace>();
    trace = ownTrace_.get();
  }
  loop_ = kj::heap<Loop>(ServerSetup{options, *trace});
}

Server::~Server() = default;

void Server::listen(const Endpoint& endpoint) {
  loop_->execute([&](State& state) { state.listen(endpoint); });
}

// A socket passed in need not be non-blocking or close-on-exec yet.
static void PrepareListening(int listening) {
  const int flags = ::fcntl(listening, F_GETFL);
  if (flags < 0 || ::fcntl(listening, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::fcntl(listening, F_SETFD, FD_CLOEXEC) < 0) {
    throw ListenFailure(std::string("a passed listening socket: ") + std::strerror(errno));
  }
}

void Server::serve(kj::AutoCloseFd listening) {
  PrepareListening(listening);
  loop_->execute([&](State& state) { state.serve(kj::mv(listening)); });
}

void Server::listen(const Endpoint& endpoint, const TlsSettings& tls) {
  loop_->execute([&](State& state) { state.listen(endpoint, tls); });
}

void Server::serve(kj::AutoCloseFd listening, const TlsSettings& tls) {
  PrepareListening(listening);
  loop_->execute([&](State& state) { state.serve(kj::mv(listening), tls); });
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
