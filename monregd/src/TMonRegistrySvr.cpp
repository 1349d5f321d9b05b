#include "TMonRegistrySvr.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "Id.h"
#include "Metrics.h"
#include "Watchers.h"
#include "runtime/rpc/DeathNotifier.h"
#include "runtime/rpc/Server.h"

namespace TMonRegistrySvr {
namespace {

class T;

// The death-notification closure of the latest registration under one id,
// and the table's entry for that id: the id, and the watch on the owner of
// the object it holds (the watch holds the object too). An entry registered
// without object is a Note that watches nothing. Registering the id again
// re-arms the same Note on the new object, so a superseded object is neither
// kept nor watched.
class Note final : public rpc::Watch {
 public:
  Note(T& server, std::string_view id) : server(server), id(id) {}

  T& server;  // outlives the Note: the table that holds it belongs to it
  const Id id;
  // Of the latest registration: who made it, who exports its object (none
  // without object), and when.
  rpc::PrincipalRef holder;
  rpc::PrincipalRef exporter;
  std::chrono::steady_clock::time_point registeredAt;
  bool hasObject = false;

 private:
  void ownerDied(capnp::Capability::Client obj) noexcept override;
};

// The table is a set of Notes, hashed and compared by id alone: an id that
// arrives in a later call, with the same characters, finds the entry.
struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>()(id); }
  size_t operator()(const Note& note) const noexcept { return (*this)(note.id.view()); }
};

struct IdEqual {
  using is_transparent = void;
  static std::string_view Key(std::string_view id) { return id; }
  static std::string_view Key(const Note& note) { return note.id.view(); }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return Key(a) == Key(b);
  }
};

using Table = std::unordered_set<Note, IdHash, IdEqual>;

// A set's elements are const because their keys must not change; only the
// id is, and the rest of a Note changes in place.
Note& Entry(const Note& note) { return const_cast<Note&>(note); }

std::string_view View(capnp::Text::Reader text) { return std::string_view(text.cStr(), text.size()); }

// Words a Text of `size` bytes takes in a message, its NUL included.
size_t TextWords(size_t size) { return (size + 1 + 7) / 8; }

using Clock = std::chrono::steady_clock;

void SetPeer(monreg::Peer::Builder peer, const rpc::Principal& principal) {
  peer.setUid(principal.uid);
  peer.setPid(principal.pid);
  peer.setAddress(principal.address);
}

// Times one call, from its arrival to its return.
class Timing final {
 public:
  Timing(Latencies& latencies, Operation operation)
      : latencies_(latencies), operation_(operation), start_(Clock::now()) {}
  ~Timing() { latencies_.record(operation_, Clock::now() - start_); }
  KJ_DISALLOW_COPY(Timing);

 private:
  Latencies& latencies_;
  const Operation operation_;
  const Clock::time_point start_;
};

// The registry, also as the directory. Its own methods act for an unknown
// caller; a connection's view (below) calls the same code with its peer.
class T final : public monreg::Directory::Server {
 public:
  T(rpc::DeathNotifier& notifier, const rpc::ServerCounters* counters)
      : notifier_(notifier), counters_(counters), anonymous_(std::make_shared<const rpc::Principal>()) {}

  kj::Promise<void> register_(RegisterContext context) override { return RegistryRegister(context, anonymous_); }
  kj::Promise<void> list(ListContext context) override { return RegistryList(context); }
  kj::Promise<void> get(GetContext context) override { return RegistryGet(context); }
  kj::Promise<void> lookup(LookupContext context) override { return DirectoryLookup(context); }
  kj::Promise<void> entries(EntriesContext context) override { return DirectoryEntries(context); }
  kj::Promise<void> watch(WatchContext context) override { return DirectoryWatch(context, anonymous_); }
  kj::Promise<void> status(StatusContext context) override { return DirectoryStatus(context); }

  StatusFigures figures();
  const Latencies& latencies() const { return latencies_; }

 private:
  friend void DeadEntry(Note& note, capnp::Capability::Client obj);
  friend class ConnectionView;

  // The object is resolved and its owner found before the table is touched:
  // a failure leaves the table as it was. A reference that arrives as a
  // promise is resolved first, so that its real owner is watched.
  kj::Promise<void> RegistryRegister(RegisterContext context, const rpc::PrincipalRef& caller) {
    auto timing = kj::heap<Timing>(latencies_, Operation::Register);
    auto params = context.getParams();
    if (!params.hasObj()) {
      Store(View(params.getId()), nullptr, caller);
      return kj::READY_NOW;
    }
    // The call's parameters stay readable until the call returns.
    return notifier_.resolve(params.getObj())
        .then([this, params, caller](rpc::DeathNotifier::Target target) mutable {
          Store(View(params.getId()), kj::mv(target), caller);
        })
        .attach(kj::mv(timing));
  }

  // One pass over the table, into a result allocated once at its final size.
  kj::Promise<void> RegistryList(ListContext context) {
    Timing timing(latencies_, Operation::List);
    std::lock_guard lock(mutex_);
    auto results = context.getResults(capnp::MessageSize{8 + table_.size() + textWords_, 0});
    auto ids = results.initIds(static_cast<capnp::uint>(table_.size()));
    capnp::uint i = 0;
    for (const Note& note : table_) {
      const std::string_view id = note.id.view();
      std::memcpy(ids.init(i++, static_cast<capnp::uint>(id.size())).begin(), id.data(), id.size());
    }
    return kj::READY_NOW;
  }

  kj::Promise<void> RegistryGet(GetContext context) {
    Timing timing(latencies_, Operation::Get);
    const std::string_view id = View(context.getParams().getId());
    std::lock_guard lock(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return kj::READY_NOW;
    KJ_IF_MAYBE(obj, found->object()) {
      context.getResults(capnp::MessageSize{4, 1}).setObj(obj->castAs<TeleoMon::T>());
    }
    return kj::READY_NOW;
  }

  // The entry under the id, with its holder and exporter; `present` false
  // when there is none.
  kj::Promise<void> DirectoryLookup(LookupContext context) {
    Timing timing(latencies_, Operation::Lookup);
    const std::string_view id = View(context.getParams().getId());
    std::lock_guard lock(mutex_);
    auto found = table_.find(id);
    auto entry = context.getResults(capnp::MessageSize{24 + TextWords(id.size()), 1}).initEntry();
    if (found == table_.end()) {
      entry.setId(context.getParams().getId());
      return kj::READY_NOW;
    }
    FillEntry(entry, *found, Clock::now());
    KJ_IF_MAYBE(obj, found->object()) { entry.setObj(obj->castAs<TeleoMon::T>()); }
    return kj::READY_NOW;
  }

  // The entries under the prefix, sorted by id, in a result allocated once.
  kj::Promise<void> DirectoryEntries(EntriesContext context) {
    Timing timing(latencies_, Operation::Entries);
    const std::string_view prefix = View(context.getParams().getPrefix());
    std::lock_guard lock(mutex_);
    std::vector<const Note*> under;
    size_t words = 8;
    for (const Note& note : table_) {
      if (note.id.view().substr(0, prefix.size()) != prefix) continue;
      under.push_back(&note);
      words += kEntryWords + TextWords(note.id.view().size());
    }
    std::sort(under.begin(), under.end(), [](const Note* a, const Note* b) { return a->id.view() < b->id.view(); });
    auto list = context.getResults(capnp::MessageSize{words, 0}).initEntries(static_cast<capnp::uint>(under.size()));
    const auto now = Clock::now();
    for (capnp::uint i = 0; i < under.size(); ++i) FillEntry(list[i], *under[i], now);
    return kj::READY_NOW;
  }

  // The snapshot is read and the watch started in one go, so that every
  // change after the snapshot reaches the watcher.
  kj::Promise<void> DirectoryWatch(WatchContext context, const rpc::PrincipalRef& caller) {
    Timing timing(latencies_, Operation::Watch);
    auto params = context.getParams();
    const std::string_view prefix = View(params.getPrefix());
    std::vector<PresentEntry> snapshot;
    std::lock_guard lock(mutex_);
    for (const Note& note : table_) {
      if (note.id.view().substr(0, prefix.size()) == prefix) snapshot.push_back({note.id.view(), note.hasObject});
    }
    std::sort(snapshot.begin(), snapshot.end(),
              [](const PresentEntry& a, const PresentEntry& b) { return a.id < b.id; });
    context.getResults(capnp::MessageSize{4, 1})
        .setSubscription(watches_.watch(std::string(prefix), params.getWatcher(), snapshot, caller));
    return kj::READY_NOW;
  }

  kj::Promise<void> DirectoryStatus(StatusContext context) {
    Timing timing(latencies_, Operation::Status);
    const StatusFigures figures = this->figures();
    auto status = context.getResults(capnp::MessageSize{24, 0}).initStatus();
    status.setVersion(figures.version);
    status.setUptimeMs(figures.uptimeMs);
    status.setEntries(figures.entries);
    status.setConnections(figures.connections);
    status.setRegistrations(figures.registrations);
    status.setRemovalsClosed(figures.removalsClosed);
    status.setRemovalsHeartbeat(figures.removalsHeartbeat);
    status.setPeersCutOff(figures.peersCutOff);
    status.setWatches(figures.watches);
    return kj::READY_NOW;
  }

  // Words of an Entry beside its id: its sections, two peers and their
  // addresses.
  static constexpr size_t kEntryWords = 6 + 2 * (2 + 3);

  static void FillEntry(monreg::Entry::Builder entry, const Note& note, Clock::time_point now) {
    const std::string_view id = note.id.view();
    std::memcpy(entry.initId(static_cast<capnp::uint>(id.size())).begin(), id.data(), id.size());
    entry.setPresent(true);
    entry.setHasObject(note.hasObject);
    if (note.holder) SetPeer(entry.initHolder(), *note.holder);
    if (note.exporter && note.hasObject) SetPeer(entry.initExporter(), *note.exporter);
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - note.registeredAt);
    entry.setAgeMs(static_cast<uint64_t>(std::max<int64_t>(0, age.count())));
  }

  // The object the entry held before is dropped after the lock is released:
  // dropping a reference calls into the RPC runtime.
  void Store(std::string_view id, kj::Maybe<rpc::DeathNotifier::Target> target, const rpc::PrincipalRef& holder) {
    rpc::ObjectRef replaced;
    std::lock_guard lock(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) {
      found = table_.emplace(*this, id).first;
      textWords_ += TextWords(id.size());
    }
    Note& note = Entry(*found);
    note.holder = holder;
    note.registeredAt = Clock::now();
    note.hasObject = target != nullptr;
    KJ_IF_MAYBE(t, target) {
      note.exporter = t->exporter();
      replaced = notifier_.arm(note, kj::mv(*t));
    } else {
      note.exporter = nullptr;
      replaced = note.clear();
    }
    ++registrations_;
    watches_.registered(id, note.hasObject);
  }

  rpc::DeathNotifier& notifier_;
  const rpc::ServerCounters* const counters_;  // none for a registry outside a server
  const rpc::PrincipalRef anonymous_;
  const Clock::time_point started_ = Clock::now();
  std::mutex mutex_;  // guards everything below
  Table table_;
  size_t textWords_ = 0;  // sum of TextWords() over the ids, to size list results
  uint64_t registrations_ = 0;
  WatchHub watches_;
  Latencies latencies_;
};

StatusFigures T::figures() {
  StatusFigures figures;
  figures.version = MONREGD_VERSION;
  figures.uptimeMs =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
  std::lock_guard lock(mutex_);
  figures.entries = table_.size();
  figures.registrations = registrations_;
  figures.watches = watches_.size();
  if (counters_ != nullptr) {
    figures.connections = counters_->connections;
    figures.removalsClosed = counters_->removalsClosed;
    figures.removalsHeartbeat = counters_->removalsHeartbeat;
    figures.peersCutOff = counters_->peersCutOff;
  }
  return figures;
}

// The registry of a server, shared by the views of its connections.
struct Shared final : public kj::Refcounted {
  Shared(rpc::DeathNotifier& notifier, const rpc::ServerCounters* counters) : registry(notifier, counters) {}
  T registry;
};

// What one connection reaches: the registry, acting for that connection's
// peer.
class ConnectionView final : public monreg::Directory::Server {
 public:
  ConnectionView(kj::Own<Shared> shared, rpc::PrincipalRef peer)
      : shared_(kj::mv(shared)), registry_(&shared_->registry), peer_(kj::mv(peer)) {}

  kj::Promise<void> register_(RegisterContext context) override { return registry_->RegistryRegister(context, peer_); }
  kj::Promise<void> list(ListContext context) override { return registry_->RegistryList(context); }
  kj::Promise<void> get(GetContext context) override { return registry_->RegistryGet(context); }
  kj::Promise<void> lookup(LookupContext context) override { return registry_->DirectoryLookup(context); }
  kj::Promise<void> entries(EntriesContext context) override { return registry_->DirectoryEntries(context); }
  kj::Promise<void> watch(WatchContext context) override { return registry_->DirectoryWatch(context, peer_); }
  kj::Promise<void> status(StatusContext context) override { return registry_->DirectoryStatus(context); }

 private:
  kj::Own<Shared> shared_;
  T* const registry_;
  const rpc::PrincipalRef peer_;
};

// Removes the Note's own entry. A Note is notified only while it watches the
// object its id holds now: registering the id again re-arms it, and an entry
// without object watches nothing, so the entry always holds the very object
// whose owner died. That object is dropped after the lock is released.
void DeadEntry(Note& note, capnp::Capability::Client) {
  T& server = note.server;
  rpc::ObjectRef removed;
  std::lock_guard lock(server.mutex_);
  removed = note.clear();
  server.textWords_ -= TextWords(note.id.view().size());
  server.watches_.removed(note.id.view());
  server.table_.erase(server.table_.find(note.id.view()));
}

void Note::ownerDied(capnp::Capability::Client obj) noexcept { DeadEntry(*this, kj::mv(obj)); }

}  // namespace

TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier) { return kj::heap<T>(notifier, nullptr); }

namespace {

// One registry; each connection reaches it through a view of its own.
class Service final : public rpc::Service {
 public:
  Service(rpc::ServerContext& server, ServiceOptions options)
      : registry_(kj::refcounted<Shared>(server.notifier(), &server.counters())) {
    KJ_IF_MAYBE(socket, options.metrics) {
      metrics_ = kj::heap<MetricsServer>(server.io(), kj::mv(*socket), [this] {
        return RenderMetrics(registry_->registry.figures(), registry_->registry.latencies());
      });
    }
  }
  capnp::Capability::Client connect(rpc::PrincipalRef peer) override {
    return kj::heap<ConnectionView>(kj::addRef(*registry_), kj::mv(peer));
  }

 private:
  kj::Own<Shared> registry_;
  kj::Own<MetricsServer> metrics_;
};

}  // namespace

kj::Own<rpc::Service> NewService(rpc::ServerContext& server, ServiceOptions options) {
  return kj::heap<Service>(server, kj::mv(options));
}

}  // namespace TMonRegistrySvr
