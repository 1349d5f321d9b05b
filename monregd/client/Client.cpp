#include "monregd/Client.h"

#include <capnp/rpc-twoparty.h>

#include "Connect.h"

namespace monreg {
namespace {

Client::Peer PeerOf(Peer::Reader peer) {
  const auto address = peer.getAddress();
  return Client::Peer{peer.getUid(), peer.getPid(), std::string(address.cStr(), address.size())};
}

Client::Entry EntryOf(Entry::Reader entry) {
  Client::Entry out;
  const auto id = entry.getId();
  out.id.assign(id.cStr(), id.size());
  out.present = entry.getPresent();
  out.hasObject = entry.getHasObject();
  if (entry.hasHolder()) out.holder = PeerOf(entry.getHolder());
  if (entry.hasExporter()) out.exporter = PeerOf(entry.getExporter());
  out.ageMs = entry.getAgeMs();
  return out;
}

std::vector<Client::Change> ChangesOf(capnp::List<Change>::Reader batch) {
  std::vector<Client::Change> changes;
  changes.reserve(batch.size());
  for (auto change : batch) {
    const auto id = change.getId();
    changes.push_back({std::string(id.cStr(), id.size()),
                       change.getKind() == ::monreg::Change::Kind::REMOVED ? Client::Change::Kind::Removed
                                                                           : Client::Change::Kind::Registered,
                       change.getHasObject()});
  }
  return changes;
}

class TaskErrors final : public kj::TaskSet::ErrorHandler {
 public:
  void taskFailed(kj::Exception&&) override {}
};

}  // namespace

// One watch across the daemon's watches that serve it: the first, and one
// more each time the daemon ends the current one. Owned by the Watch; the
// watchers reach it only while it lives, and only the current one's calls
// get to the caller.
struct Client::Watch::State {
  State(Directory::Client directory, kj::Timer& timer, std::string prefix, WatchCallback callback,
        WatchRestart restart)
      : directory(kj::mv(directory)), timer(timer), prefix(std::move(prefix)), callback(std::move(callback)),
        restart(std::move(restart)), tasks(errors) {}

  Directory::Client directory;
  kj::Timer& timer;
  const std::string prefix;
  WatchCallback callback;
  WatchRestart restart;
  std::uint64_t generation = 0;  // of the current watcher
  kj::Maybe<Subscription::Client> subscription;
  TaskErrors errors;
  kj::TaskSet tasks;  // a new watch being asked for; destroyed first

  kj::Promise<Subscription::Client> request(std::weak_ptr<State> self);
  void ended(std::weak_ptr<State> self, const std::string& reason);
  kj::Promise<void> again(std::weak_ptr<State> self, kj::Duration wait);
};

namespace {

// The watcher of one of the daemon's watches: hands each batch to the
// watch's callback while it is the watch's current one.
class CallbackWatcher final : public Watcher::Server {
 public:
  CallbackWatcher(std::weak_ptr<Client::Watch::State> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}

  kj::Promise<void> changed(ChangedContext context) override {
    auto params = context.getParams();
    auto changes = ChangesOf(params.getChanges());  // read once, as in entries()
    // Held for the call, which may drop the Watch.
    if (auto state = current()) state->callback(changes, params.getInitial());
    return kj::READY_NOW;
  }

  kj::Promise<void> ended(EndedContext context) override {
    const auto reason = context.getParams().getReason();
    if (auto state = current()) state->ended(state_, std::string(reason.cStr(), reason.size()));
    return kj::READY_NOW;
  }

 private:
  std::shared_ptr<Client::Watch::State> current() {
    auto state = state_.lock();
    if (state && state->generation != generation_) return nullptr;
    return state;
  }

  std::weak_ptr<Client::Watch::State> state_;
  const std::uint64_t generation_;
};

}  // namespace

kj::Promise<Subscription::Client> Client::Watch::State::request(std::weak_ptr<State> self) {
  auto request = directory.watchRequest();
  request.setPrefix(prefix);
  request.setWatcher(kj::heap<CallbackWatcher>(std::move(self), generation));
  return request.send().then(
      [](capnp::Response<Directory::WatchResults> response) { return response.getSubscription(); });
}

// The daemon has dropped its watch already: the caller hears why, and a
// new watcher asks for a fresh snapshot.
void Client::Watch::State::ended(std::weak_ptr<State> self, const std::string& reason) {
  ++generation;
  subscription = nullptr;
  if (restart) restart(reason);
  tasks.add(again(std::move(self), 100 * kj::MILLISECONDS));
}

// Asks for the new watch, and again after `wait` when the daemon refuses it
// (another watch took its user's last one meanwhile), up to every 5 s.
kj::Promise<void> Client::Watch::State::again(std::weak_ptr<State> self, kj::Duration wait) {
  return request(self).then([this](Subscription::Client taken) -> kj::Promise<void> {
                              subscription = kj::mv(taken);
                              return kj::READY_NOW;
                            },
                            [this, self, wait](kj::Exception&& e) -> kj::Promise<void> {
                              if (e.getType() == kj::Exception::Type::DISCONNECTED) return kj::READY_NOW;
                              ++generation;  // the refused watcher's calls, if any, are no one's
                              return timer.afterDelay(wait).then([this, self, wait] {
                                return again(self, kj::min(2 * wait, 5 * kj::SECONDS));
                              });
                            });
}

Client::Watch::Watch(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::Watch::~Watch() = default;
Client::Watch::Watch(Watch&&) noexcept = default;
Client::Watch& Client::Watch::operator=(Watch&&) noexcept = default;

Client::Client(kj::AsyncIoContext& io, std::string address, const TlsFiles& tls)
    : address_(std::move(address)), timer_(io.provider->getTimer()), registry_(nullptr), directory_(nullptr) {
  detail::Connector connector(address_, tls);
  connector.prepare();  // BadSettings as it is: nothing to reach yet
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
    stream_ = connector.connect(io).wait(io.waitScope);
    rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
    // Waited for here, so that a daemon that is not there is found out now.
    registry_ = detail::LookUpRegistry(*rpc_).wait(io.waitScope).getObj().castAs<TeleoMon::Registry>();
    directory_ = registry_.castAs<Directory>();
  })) {
    throw Unreachable(detail::UnreachableText(address_, *e));
  }
}

Client::~Client() = default;

kj::Promise<void> Client::onDisconnect() { return rpc_->onDisconnect(); }

kj::Promise<Client::Entry> Client::lookup(const std::string& id) {
  auto request = directory_.lookupRequest();
  request.setId(id);
  return request.send().then([](capnp::Response<Directory::LookupResults> response) {
    auto entry = response.getEntry();
    Entry out = EntryOf(entry);
    if (entry.hasObj()) out.obj = entry.getObj();
    return out;
  });
}

namespace {

// The entries under `prefix` after those in `out`, one page at a time, each
// asked for after the last entry of the one before, until a page says that
// none follow.
kj::Promise<std::vector<Client::Entry>> Pages(Directory::Client directory, std::string prefix,
                                              std::vector<Client::Entry> out) {
  auto request = directory.entriesFromRequest();
  request.setPrefix(prefix);
  if (!out.empty()) request.setAfter(out.back().id);
  return request.send().then(
      [directory = kj::mv(directory), prefix = std::move(prefix), out = std::move(out)](
          capnp::Response<Directory::EntriesFromResults> response) mutable -> kj::Promise<std::vector<Client::Entry>> {
        // Each pointer is read once: every read counts against the reading
        // limit, which a page near the largest message would pass on a second.
        const auto entries = response.getEntries();
        out.reserve(out.size() + entries.size());
        for (auto entry : entries) out.push_back(EntryOf(entry));
        if (!response.getMore() || entries.size() == 0) return kj::mv(out);
        return Pages(kj::mv(directory), std::move(prefix), std::move(out));
      });
}

}  // namespace

kj::Promise<std::vector<Client::Entry>> Client::entries(const std::string& prefix) {
  return Pages(directory_, prefix, {});
}

kj::Promise<Client::Watch> Client::watch(const std::string& prefix, WatchCallback callback, WatchRestart restart) {
  auto state = std::make_shared<Watch::State>(directory_, timer_, prefix, std::move(callback), std::move(restart));
  auto first = state->request(state);
  return first.then([state = kj::mv(state)](Subscription::Client subscription) mutable {
    // Unless the daemon ended it already, and a new one is under way.
    if (state->generation == 0) state->subscription = kj::mv(subscription);
    return Watch(kj::mv(state));
  });
}

kj::Promise<Client::Status> Client::status() {
  return directory_.statusRequest().send().then([](capnp::Response<Directory::StatusResults> response) {
    auto status = response.getStatus();
    Status out{std::string(status.getVersion().cStr(), status.getVersion().size()),
               status.getUptimeMs(),
               status.getEntries(),
               status.getConnections(),
               status.getRegistrations(),
               status.getRemovalsClosed(),
               status.getRemovalsHeartbeat(),
               status.getPeersCutOff(),
               status.getWatches(),
               status.getRefusals(),
               status.getTlsHandshakesFailed(),
               status.getConnectionsRefused(),
               status.getLogRecordsDropped(),
               status.getLogRecordsLeftOut()};
    if (status.hasLimits()) {
      const auto l = status.getLimits();
      out.limits = {l.getMaxIdBytes(),
                    l.getMaxEntries(),
                    l.getMaxTotalIdBytes(),
                    l.getEntriesPerUser(),
                    l.getIdBytesPerUser(),
                    l.getCallsPerUser(),
                    l.getConnectionsPerUser(),
                    l.getWatchesPerUser(),
                    l.getRootExempt(),
                    l.getMaxMessageBytes(),
                    l.getMaxQueuedBytes(),
                    l.getMetricsConnectionsPerUser(),
                    l.getMaxMetricsConnections(),
                    l.getMetricsWriteTimeoutMs(),
                    l.getBytesPerUser(),
                    l.getMaxHeldBytes(),
                    l.getTlsHandshakes(),
                    l.getTlsHandshakesPerSource()};
    }
    return out;
  });
}

}  // namespace monreg
