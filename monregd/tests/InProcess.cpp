/*
 * Runs a server that publishes a registry and drives it with clients over socket pairs, each
 * client on the event loop of its own thread. connect() gives one end of a pair to the server and
 * returns the other, which a Session wraps in a two-party RPC client; the Session then finds the
 * registry by name through the server's bootstrap object. PeerThread builds such a Session on a
 * new thread and reports ready only after its object is registered, so the entry exists once its
 * constructor returns.
 */
#include "InProcess.h"

#include <sys/socket.h>

#include <kj/debug.h>
#include <kj/vector.h>

namespace in_process {

namespace {

// Counters() must return some service from its callback; this one only hands out a null
// capability.
class Nothing final : public rpc::Service {
 public:
  capnp::Capability::Client connect(rpc::PrincipalRef) override { return nullptr; }
};

}  // namespace

bool StuckCallsFail(kj::AsyncIoContext& io, Session& session, kj::Duration timeout) {
  // Holds the fulfillers until the function returns: a dropped fulfiller rejects its promise, and
  // the objects would then be broken instead of pending.
  kj::Vector<kj::Own<kj::PromiseFulfiller<TeleoMon::T::Client>>> never;
  kj::Vector<kj::Promise<void>> calls;
  for (int i = 0; i < 8; ++i) {
    auto promise = kj::newPromiseAndFulfiller<TeleoMon::T::Client>();
    never.add(kj::mv(promise.fulfiller));
    auto request = session.registry().registerRequest();
    request.setId("stuck" + std::to_string(i));
    request.setObj(TeleoMon::T::Client(kj::mv(promise.promise)));
    calls.add(request.send().ignoreResult());
  }
  // joinPromises settles only when each call has, so one early failure does not end the wait. A
  // failure then gives true; calls that all return, or a timer that fires first, give false.
  return kj::joinPromises(calls.releaseAsArray())
      .then([] { return false; }, [](kj::Exception&&) { return true; })
      .exclusiveJoin(io.provider->getTimer().afterDelay(timeout).then([] { return false; }))
      .wait(io.waitScope);
}

// Publishing runs on the loop thread: a service published for the purpose
// reads the counters there.
rpc::ServerCounters Counters(rpc::Server& server) {
  rpc::ServerCounters snapshot;
  server.publishService("counters", [&](rpc::ServerContext& context) -> kj::Own<rpc::Service> {
    snapshot = context.counters();
    return kj::heap<Nothing>();
  });
  return snapshot;
}

rpc::ServerOptions Heartbeat(kj::Duration pingAfter, kj::Duration deadAfter, kj::Duration tick) {
  rpc::ServerOptions options;
  options.pingAfter = pingAfter;
  options.deadAfter = deadAfter;
  options.heartbeatTick = tick;
  return options;
}

InProcessDaemon::InProcessDaemon(rpc::ServerOptions options, rpc::Trace* trace) : server_(options, trace) {
  server_.publish("TeleoMon.Registry", [](rpc::DeathNotifier& notifier) -> capnp::Capability::Client {
    return TMonRegistrySvr::New(notifier);
  });
}

kj::AutoCloseFd InProcessDaemon::connect() {
  int fds[2];
  // Without SOCK_CLOEXEC a child process would inherit copies of both ends, and closing one here
  // would no longer end the connection.
  KJ_SYSCALL(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  server_.adopt(kj::AutoCloseFd(fds[0]));
  return kj::AutoCloseFd(fds[1]);
}

namespace {

kj::Own<capnp::TwoPartyClient> NewClient(kj::AsyncIoStream& stream, kj::Maybe<capnp::Capability::Client> bootstrap) {
  KJ_IF_MAYBE(b, bootstrap) { return kj::heap<capnp::TwoPartyClient>(stream, kj::mv(*b)); }
  return kj::heap<capnp::TwoPartyClient>(stream);
}

}  // namespace

// The members are built in declaration order, which this relies on: lookUp() already uses rpc_,
// and rpc_ uses the stream. Destruction runs the other way round.
Session::Session(kj::AsyncIoContext& io, kj::AutoCloseFd fd, kj::Maybe<capnp::Capability::Client> bootstrap)
    : stream_(io.lowLevelProvider->wrapSocketFd(kj::mv(fd))),
      rpc_(NewClient(*stream_, kj::mv(bootstrap))),
      registry_(lookUp("TeleoMon.Registry").castAs<TeleoMon::Registry>()) {}

capnp::Capability::Client Session::lookUp(const std::string& name) {
  auto request = rpc_->bootstrap().castAs<rpc::NameService>().getRequest();
  request.setName(name);
  // Returns the pipelined result without waiting, so a look-up that fails shows only in a call
  // made on the returned object.
  return request.send().getObj();
}

void Session::registerObject(kj::WaitScope& ws, const std::string& id, TeleoMon::T::Client obj) {
  auto request = registry_.registerRequest();
  request.setId(id);
  request.setObj(kj::mv(obj));
  request.send().wait(ws);
}

std::set<std::string> Session::list(kj::WaitScope& ws) {
  auto response = registry_.listRequest().send().wait(ws);
  std::set<std::string> ids;
  for (auto id : response.getIds()) ids.emplace(id.cStr());
  return ids;
}

bool Session::holdsObject(kj::WaitScope& ws, const std::string& id) {
  auto request = registry_.getRequest();
  request.setId(id);
  return request.send().wait(ws).hasObj();
}

PeerThread::PeerThread(InProcessDaemon& daemon, std::string id, Bootstrap bootstrap)
    : fd_(daemon.connect()), id_(std::move(id)), bootstrap_(bootstrap) {
  std::promise<void> ready;
  auto started = ready.get_future();
  // `ready` is a local of the constructor, so run() must not touch it after setting it.
  thread_ = std::thread([this, &ready] { run(ready); });
  started.get();
}

PeerThread::~PeerThread() {
  // Ends the loop in run() and also cuts short a hang in progress, so the join does not wait out a
  // hang of 20 s.
  stop_.set_value();
  thread_.join();
}

void PeerThread::run(std::promise<void>& ready) {
  auto io = kj::setupAsyncIo();
  kj::Maybe<capnp::Capability::Client> bootstrap;
  // Called here because KJ promises belong to the event loop of the thread that makes them.
  if (bootstrap_ != nullptr) bootstrap = bootstrap_();
  Session session(io, kj::mv(fd_), kj::mv(bootstrap));
  session.registerObject(io.waitScope, id_, kj::heap<Object>());
  auto stopped = stop_.get_future();
  ready.set_value();
  while (stopped.wait_for(0s) != std::future_status::ready) {
    // Waiting on the KJ timer turns the event loop, and that is when incoming messages are
    // answered.
    io.provider->getTimer().afterDelay(5 * kj::MILLISECONDS).wait(io.waitScope);
    // The exchange takes each request once. Blocking on a std::future, unlike a KJ wait, stops the
    // event loop: hang(20s) stores 20000 and nothing is answered for that long unless stop_ is
    // set.
    if (const long ms = hangFor_.exchange(0)) stopped.wait_for(std::chrono::milliseconds(ms));
  }
}

}  // namespace in_process
