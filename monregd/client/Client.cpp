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

// The watcher this client serves: hands each batch to the callback.
class CallbackWatcher final : public Watcher::Server {
 public:
  explicit CallbackWatcher(Client::WatchCallback callback) : callback_(std::move(callback)) {}

  kj::Promise<void> changed(ChangedContext context) override {
    auto params = context.getParams();
    std::vector<Client::Change> changes;
    const auto batch = params.getChanges();  // read once, as in entries()
    changes.reserve(batch.size());
    for (auto change : batch) {
      const auto id = change.getId();
      changes.push_back({std::string(id.cStr(), id.size()),
                         change.getKind() == ::monreg::Change::Kind::REMOVED ? Client::Change::Kind::Removed
                                                                             : Client::Change::Kind::Registered,
                         change.getHasObject()});
    }
    callback_(changes, params.getInitial());
    return kj::READY_NOW;
  }

 private:
  Client::WatchCallback callback_;
};

}  // namespace

Client::Client(kj::AsyncIoContext& io, std::string address, const TlsFiles& tls)
    : address_(std::move(address)), registry_(nullptr), directory_(nullptr) {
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

kj::Promise<Client::Watch> Client::watch(const std::string& prefix, WatchCallback callback) {
  auto request = directory_.watchRequest();
  request.setPrefix(prefix);
  request.setWatcher(kj::heap<CallbackWatcher>(std::move(callback)));
  return request.send().then([](capnp::Response<Directory::WatchResults> response) {
    return Watch(response.getSubscription());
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
