#include "monregd/Registration.h"

#include <unistd.h>

#include <capnp/rpc-twoparty.h>
#include <monregd/Directory.capnp.h>
#include "Connect.h"
#include "monregd/Client.h"
#include "runtime/rpc/Principal.h"

#include <chrono>
#include <utility>
#include <optional>

namespace monreg {
namespace {

// splitmix64: enough to spread the pauses of many clients apart.
std::uint64_t NextRandom(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15u);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

std::uint64_t Seed(const void* self) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  return static_cast<std::uint64_t>(now) ^ reinterpret_cast<std::uintptr_t>(self) ^
         (static_cast<std::uint64_t>(::getpid()) << 32);
}

// This end of a connection as the daemon names its peers: "unix", or the
// address and port ("127.0.0.1:53122", "[::1]:40000"); empty without a socket.
std::string LocalAddress(kj::AsyncIoStream& stream) {
  KJ_IF_MAYBE(fd, stream.getFd()) {
    const std::string address = rpc::LocalAddress(*fd);
    if (address != "unknown") return address;
  }
  return {};
}

class IgnoreErrors final : public kj::TaskSet::ErrorHandler {
 public:
  // A failed look-up or register leaves the state as it was; a lost
  // connection is the attempt loop's to handle.
  void taskFailed(kj::Exception&&) override {}
};

}  // namespace

// One connection to the daemon with the RPC client over it, and the watch
// on the Registration's own id.
class Registration::Session final {
 public:
  Session(kj::Own<kj::AsyncIoStream> stream, std::uint64_t number)
      : number(number),
        connection_(kj::mv(stream)),
        ownAddress_(LocalAddress(connection_.stream())),
        tasks(errors_) {}
  capnp::TwoPartyClient& rpc() { return connection_.rpc(); }
  TeleoMon::Registry::Client& registry() { return connection_.registry(); }

  // Whether the entry's object is exported over this connection: the daemon
  // names its exporter as it sees this end of it.
  bool isThisConnection(Entry::Reader entry) const {
    if (!entry.hasExporter()) return false;
    auto exporter = entry.getExporter();
    if (ownAddress_.empty() || exporter.getAddress() != ownAddress_.c_str()) return false;
    return exporter.getPid() == 0 || exporter.getPid() == static_cast<std::uint32_t>(::getpid());
  }

  const std::uint64_t number;
  kj::Maybe<Subscription::Client> subscription;
  bool checking = false;  // a look-up of the id is under way
  bool recheck = false;   // the id changed again meanwhile
  // Whether this connection's entry holds an object, once a look-up has
  // told: an entry without one names no exporter, so another's entry
  // cannot be told from it.
  std::optional<bool> withObject;

 private:
  detail::Connection connection_;
  const std::string ownAddress_;
  IgnoreErrors errors_;

 public:
  kj::TaskSet tasks;  // destroyed first: its tasks use the rest
};

// Hears of changes to ids that start with the Registration's own, and has
// it look at its own id when that one changed.
class Registration::OwnIdWatcher final : public Watcher::Server {
 public:
  OwnIdWatcher(Registration& registration, std::uint64_t session) : registration_(registration), session_(session) {}

  kj::Promise<void> changed(ChangedContext context) override {
    auto params = context.getParams();
    bool ours = params.getInitial();
    for (auto change : params.getChanges()) ours = ours || change.getId() == registration_.id_.c_str();
    if (ours) registration_.checkOwnId(session_);
    return kj::READY_NOW;
  }

 private:
  Registration& registration_;  // outlives the session's connection, which holds this
  const std::uint64_t session_;
};

Registration::Registration(kj::AsyncIoContext& io, std::string id, TeleoMon::T::Client obj,
                           Callback onChange, RegistrationOptions options)
    : io_(io),
      id_(std::move(id)),
      obj_(kj::mv(obj)),
      onChange_(std::move(onChange)),
      options_(std::move(options)),
      connector_(kj::heap<detail::Connector>(options_.address, options_.tls)),
      pause_(kj::min(options_.firstRetry, options_.maxRetry)),
      random_(Seed(this)),
      loop_(kj::evalLater([this] { return attemptLoop(); }).eagerlyEvaluate(nullptr)) {}

Registration::~Registration() = default;

// One round: connect and register, hold the entry while the connection lasts,
// then pause and start the next round. The previous round's session is
// destroyed only once its promises are done with it, after the pause.
kj::Promise<void> Registration::attemptLoop() {
  session_ = nullptr;
  report(State::Connecting);
  return connectAndRegister()
      .then(
          [this]() -> kj::Promise<std::string> {
            pause_ = kj::min(options_.firstRetry, options_.maxRetry);
            report(State::Registered);
            watchOwnId();
            // Whether the connection ends cleanly or with an error, it is
            // lost; so it is when the daemon stops answering.
            return session_->rpc()
                .onDisconnect()
                .then([this] { return lostConnection(); }, [this](kj::Exception&&) { return lostConnection(); })
                .exclusiveJoin(detail::WatchDaemon(io_.provider->getTimer(), session_->rpc(), options_.pingInterval,
                                                   options_.pingTimeout, options_.address));
          },
          [this](kj::Exception&& e) -> kj::Promise<std::string> {
            refused_ = IsRefusal(e);
            return refused_ ? Reason(e) : detail::UnreachableText(options_.address, e);
          })
      .then([this](std::string reason) {
        const kj::Duration pause = nextPause();
        const bool refused = std::exchange(refused_, false);
        report(State::Waiting, std::move(reason), pause, refused);
        return io_.provider->getTimer().afterDelay(pause).then([this] { return attemptLoop(); });
      });
}

// The registry is looked up and the object registered in one round trip: the
// register call goes to the look-up's pipelined result, and fails when the
// name is not published.
kj::Promise<void> Registration::connectAndRegister() {
  auto attempt = connector_->connect(io_).then([this](kj::Own<kj::AsyncIoStream> stream) {
    session_ = kj::heap<Session>(kj::mv(stream), ++sessions_);
    auto request = session_->registry().registerRequest();
    request.setId(id_);
    request.setObj(obj_);
    return request.send().ignoreResult();
  });
  return io_.provider->getTimer().timeoutAfter(options_.attemptTimeout, kj::mv(attempt));
}

// The watch is a convenience: a daemon without the directory fails it, and
// the registration goes on as before.
void Registration::watchOwnId() {
  Session& session = *session_;
  auto request = session.registry().castAs<Directory>().watchRequest();
  request.setPrefix(id_);
  request.setWatcher(kj::heap<OwnIdWatcher>(*this, session.number));
  session.tasks.add(request.send().then([&session](capnp::Response<Directory::WatchResults> response) {
    session.subscription = response.getSubscription();
  }));
}

// Looks at who holds the id now: this connection (Registered), another
// (Replaced), or nobody (registers again). One look-up at a time; a change
// meanwhile makes another.
void Registration::checkOwnId(std::uint64_t number) {
  if (session_.get() == nullptr || session_->number != number) return;
  Session& session = *session_;
  if (session.checking) {
    session.recheck = true;
    return;
  }
  session.checking = true;
  auto request = session.registry().castAs<Directory>().lookupRequest();
  request.setId(id_);
  session.tasks.add(request.send().then([this, &session](capnp::Response<Directory::LookupResults> response) {
    session.checking = false;
    auto entry = response.getEntry();
    if (!session.withObject && entry.getPresent()) session.withObject = entry.hasExporter();
    if (!entry.getPresent()) {
      registerAgain(session.number);
    } else if (session.isThisConnection(entry)) {
      if (state_ != State::Registered) report(State::Registered);
    } else if (*session.withObject && state_ != State::Replaced) {
      report(State::Replaced);
    }
    if (session.recheck) {
      session.recheck = false;
      checkOwnId(session.number);
    }
  }));
}

void Registration::registerAgain(std::uint64_t number) {
  Session& session = *session_;
  auto request = session.registry().registerRequest();
  request.setId(id_);
  request.setObj(obj_);
  session.tasks.add(request.send().then([this, number](auto) { checkOwnId(number); }));
}

// The current step with jitter (between half of it and all of it), then the
// step doubles up to the bound.
kj::Duration Registration::nextPause() {
  const kj::Duration step = pause_;
  pause_ = kj::min(pause_ * 2, options_.maxRetry);
  const auto half = static_cast<std::uint64_t>((step / 2) / kj::NANOSECONDS);
  return step - static_cast<std::int64_t>(NextRandom(random_) % (half + 1)) * kj::NANOSECONDS;
}

std::string Registration::lostConnection() const {
  return detail::LostConnectionText(options_.address);
}

void Registration::report(State state, std::string reason, kj::Duration retryIn, bool refused) {
  state_ = state;
  if (onChange_) onChange_(Change{state, std::move(reason), retryIn, refused});
}

}  // namespace monreg
