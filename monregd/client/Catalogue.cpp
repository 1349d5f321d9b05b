/*
 * Reads and watches a registry of ids and hosts kept in etcd, and connects to a host that holds a
 * given id. Listing goes through Read, which pages the whole root range and has MakeSnapshot join
 * ids to their hosts' endpoints. get() filters such a list, then probes the candidates in order
 * until an object answers. watch() loops in watchFrom over one shared WatchState: a snapshot, then
 * the events after it, then a retry. Read and get() wait on the KJ event loop, so they must not be
 * called from inside a promise continuation.
 */
#include "monregd/Catalogue.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <map>

#include "CatalogueFormat.h"
#include "Etcd.h"
#include "runtime/rpc/Tls.h"

namespace monreg {
namespace {

std::string Variable(const char* name) {
  const char* set = std::getenv(name);
  return set != nullptr ? set : "";
}

std::string Or(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

std::string ThisHost() {
  std::string host = Variable("MONREG_CATALOGUE_HOST");
  if (!host.empty()) return host;
  // The last byte stays zero, so the name is terminated even when gethostname cuts it short.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

const std::string kRoot = "/monreg/v1/";

// Every key from `key` up to `end` at one revision, read a page at a time.
kj::Promise<etcd::Client::Range> RangeAll(etcd::Client& etcd, std::string key, std::string end,
                                          etcd::Client::Range sofar = {}) {
  constexpr std::int64_t kPage = 2000;
  // The first page asks with revision 0, which etcd takes as the newest. The revision it reports
  // pins the later pages, so a write between two pages cannot mix old and new state.
  return etcd.range(key, end, kPage, sofar.revision)
      .then([&etcd, end, sofar = std::move(sofar)](etcd::Client::Range page) mutable -> kj::Promise<etcd::Client::Range> {
        if (sofar.revision == 0) sofar.revision = page.revision;
        for (auto& kv : page.kvs) sofar.kvs.push_back(std::move(kv));
        if (!page.more || page.kvs.empty()) return std::move(sofar);
        // A range includes its start, and the least key after K is K plus a zero byte. After
        // "a/h1" the next page thus neither repeats that key nor skips "a/h10".
        std::string next = sofar.kvs.back().key + '\0';
        return RangeAll(etcd, std::move(next), std::move(end), std::move(sofar));
      });
}

}  // namespace

std::string DefaultCatalogue() { return Variable("MONREG_CATALOGUE"); }

TlsFiles DefaultCatalogueTlsFiles() {
  // Each file falls back by itself: with just MONREG_CATALOGUE_CA set, the certificate and key
  // still come from the MONREGD_TLS_ variables.
  return {Or(Variable("MONREG_CATALOGUE_CERT"), Variable("MONREGD_TLS_CERT")),
          Or(Variable("MONREG_CATALOGUE_KEY"), Variable("MONREGD_TLS_KEY")),
          Or(Variable("MONREG_CATALOGUE_CA"), Variable("MONREGD_TLS_CA"))};
}

// What the catalogue holds under a prefix of ids, at one revision.
struct Snapshot {
  std::vector<Catalogue::Entry> entries;  // sorted by id, then host
  std::map<std::string, Catalogue::Host> hosts;
  std::int64_t revision = 0;
};

// The state of one watch across its reconnections.
struct WatchState {
  std::string prefix;
  Catalogue::WatchCallback callback;
  kj::Duration giveUpAfter;
  std::int64_t revision = 0;  // the last revision delivered
  bool snapshotDue = true;
  std::map<std::string, std::string> endpoints;  // host -> endpoint
  kj::Maybe<kj::TimePoint> failingSince;
  std::int64_t compactRevision = 0;
};

namespace {

// Hosts get a pass of their own, so that an entry finds its endpoint whatever the order of the
// keys. Values that do not decode are left out; an entry whose host has no record stays, with an
// empty endpoint, which get() reports as a problem.
Snapshot MakeSnapshot(const etcd::Client::Range& all, const std::string& prefix) {
  Snapshot snapshot;
  snapshot.revision = all.revision;
  for (const etcd::KeyValue& kv : all.kvs) {
    if (const auto host = catalogue::ParseHostKey(kv.key)) {
      const auto record = catalogue::DecodeHost(kv.value);
      if (record) snapshot.hosts[*host] = {*host, record->endpoint, record->version, record->since};
    }
  }
  for (const etcd::KeyValue& kv : all.kvs) {
    const auto key = catalogue::ParseIdKey(kv.key);
    if (!key || !key->id.starts_with(prefix)) continue;
    const auto record = catalogue::DecodeEntry(kv.value);
    if (!record) continue;
    const auto host = snapshot.hosts.find(key->host);
    snapshot.entries.push_back({key->id, key->host, host != snapshot.hosts.end() ? host->second.endpoint : "",
                                record->object, record->holder, record->since});
  }
  std::sort(snapshot.entries.begin(), snapshot.entries.end(),
            [](const auto& a, const auto& b) { return std::tie(a.id, a.host) < std::tie(b.id, b.host); });
  return snapshot;
}

}  // namespace

Catalogue::Catalogue(kj::AsyncIoContext& io, std::string setting, const TlsFiles& tls, std::string thisHost)
    : io_(io), setting_(std::move(setting)), thisHost_(thisHost.empty() ? ThisHost() : std::move(thisHost)) {
  std::vector<std::string> urls;
  try {
    urls = catalogue::CatalogueUrls(setting_);
  } catch (const std::invalid_argument& e) {
    throw CatalogueUnreachable(e.what());
  }
  std::optional<rpc::TlsSettings> context;
  // The TLS files are loaded when at least one member is https, so a plain http cluster works
  // without them.
  if (std::any_of(urls.begin(), urls.end(), [](const std::string& url) { return url.rfind("https://", 0) == 0; })) {
    try {
      context = rpc::TlsSettings::Load({tls.certificate, tls.key, tls.authority});
    } catch (const rpc::TlsFileError& e) {
      throw CatalogueUnreachable("cannot reach the catalogue at " + setting_ + ": " + e.what());
    }
  }
  etcd_ = std::make_unique<etcd::Client>(io_, std::move(urls), std::move(context));
}

Catalogue::~Catalogue() = default;

namespace {

Snapshot Read(etcd::Client& etcd, kj::WaitScope& waitScope, const std::string& setting, const std::string& prefix) {
  // The hosts and the ids are beside one another under /monreg/v1/: one
  // range, at one revision, reads both. Each member is tried in turn.
  std::string failures;
  // Each attempt starts again from the first key at a fresh revision, as a failed attempt leaves
  // no pages behind. After the third failure the exception carries the last description.
  for (int attempt = 0; attempt < 3; ++attempt) {
    try {
      return MakeSnapshot(RangeAll(etcd, kRoot, etcd::PrefixEnd(kRoot)).wait(waitScope), prefix);
    } catch (const kj::Exception& e) {
      failures = e.getDescription().cStr();
    }
  }
  throw CatalogueUnreachable("cannot reach the catalogue at " + setting + ": " + failures);
}

}  // namespace

std::vector<Catalogue::Entry> Catalogue::list(const std::string& prefix) {
  return Read(*etcd_, io_.waitScope, setting_, prefix).entries;
}

std::vector<Catalogue::Host> Catalogue::hosts() {
  std::vector<Host> hosts;
  // The hosts' records only: no id starts with a lone 0xff byte... or if
  // one does, its entries are read and left.
  for (auto& [name, host] : Read(*etcd_, io_.waitScope, setting_, std::string(1, '\xff')).hosts) hosts.push_back(host);
  return hosts;
}

std::optional<Catalogue::Found> Catalogue::get(const std::string& id, const std::string& host, const TlsFiles& tls,
                                               std::vector<std::string>* problems) {
  std::vector<Entry> candidates;
  // list() matches by prefix, so asking for "cam" also brings "cam2", which the equality test
  // drops. Entries registered without an object go too, as there is nothing to return for them.
  for (Entry& entry : list(id)) {
    if (entry.id == id && entry.object && (host.empty() || entry.host == host)) candidates.push_back(std::move(entry));
  }
  // This host's own entry goes first, then the newest. With thisHost_ "b" and entries a (since
  // 300), b (100) and c (500), the order is b, c, a. Equal times keep list()'s order by host, as
  // the sort is stable.
  std::stable_sort(candidates.begin(), candidates.end(), [this](const Entry& a, const Entry& b) {
    const bool aHere = a.host == thisHost_, bHere = b.host == thisHost_;
    if (aHere != bHere) return aHere;
    return a.sinceMs > b.sinceMs;
  });
  const auto problem = [problems](std::string text) {
    if (problems != nullptr) problems->push_back(std::move(text));
  };
  for (const Entry& entry : candidates) {
    if (entry.endpoint.empty()) {
      problem("host " + entry.host + " has no endpoint in the catalogue");
      continue;
    }
    try {
      auto connection = std::make_shared<Client>(io_, entry.endpoint, tls);
      Client::Entry live = connection->lookup(id).wait(io_.waitScope);
      if (!live.present || !live.obj) {
        problem("host " + entry.host + " (" + entry.endpoint + ") holds no object under the id any more");
        continue;
      }
      // The object answers a call, whatever its interface: a method that
      // TeleoMon.T does not have is "unimplemented" from any live server.
      auto call = live.obj->typelessRequest(capnp::typeId<TeleoMon::T>(), 0xffff, nullptr);
      constexpr auto kAnswerWithin = 5 * kj::SECONDS;
      // Each outcome becomes an exception type. A normal return maps to FAILED, which here just
      // means "not disconnected": any error but DISCONNECTED counts as an answer. Five seconds of
      // silence yield DISCONNECTED, so a hung owner is passed over like a dead one.
      const auto answer = call.send()
                              .then([](auto&&) { return kj::Exception::Type::FAILED; },
                                    [](kj::Exception&& e) { return e.getType(); })
                              .exclusiveJoin(io_.provider->getTimer().afterDelay(kAnswerWithin).then([] {
                                return kj::Exception::Type::DISCONNECTED;
                              }))
                              .wait(io_.waitScope);
      if (answer == kj::Exception::Type::DISCONNECTED) {
        problem("host " + entry.host + " (" + entry.endpoint + "): the object's owner does not answer");
        continue;
      }
      return Found{entry.host, *live.obj, connection};
    } catch (const Unreachable& e) {
      problem("host " + entry.host + ": " + e.what());
    } catch (const kj::Exception& e) {
      problem("host " + entry.host + " (" + entry.endpoint + "): " + e.getDescription().cStr());
    }
  }
  return std::nullopt;
}

// The promise does not resolve in normal running; it rejects once failures have lasted longer than
// giveUpAfter. Its continuations hold a plain `this`, so the Catalogue must outlive it. Dropping
// the promise ends the watch.
kj::Promise<void> Catalogue::watch(const std::string& prefix, WatchCallback callback, kj::Duration giveUpAfter) {
  auto state = std::make_shared<WatchState>();
  state->prefix = prefix;
  state->callback = std::move(callback);
  state->giveUpAfter = giveUpAfter;
  return watchFrom(state);
}

// One round: a snapshot when one is due, then etcd's watch from the revision
// after the last one delivered, until it breaks; then the next round.
kj::Promise<void> Catalogue::watchFrom(std::shared_ptr<WatchState> state) {
  kj::Promise<void> ready = kj::READY_NOW;
  if (state->snapshotDue) {
    ready = RangeAll(*etcd_, kRoot, etcd::PrefixEnd(kRoot)).then([state](etcd::Client::Range all) {
      const Snapshot snapshot = MakeSnapshot(all, state->prefix);
      state->endpoints.clear();
      for (const auto& [name, host] : snapshot.hosts) state->endpoints[name] = host.endpoint;
      std::vector<Change> changes;
      for (const Entry& entry : snapshot.entries) changes.push_back({Change::Kind::Registered, entry});
      state->revision = snapshot.revision;
      state->snapshotDue = false;
      state->callback(changes, true);
    });
  }
  auto watched = ready.then([this, state] {
    // Cleared first, so that a value from an earlier round does not force another snapshot. A
    // snapshot at revision 40 is followed by a watch from 41, so nothing between the two is
    // missed.
    state->compactRevision = 0;
    return etcd_->watch(
        kRoot, etcd::PrefixEnd(kRoot), state->revision + 1,
        [state](const std::vector<etcd::Event>& events, std::int64_t revision) {
          state->failingSince = nullptr;
          std::vector<Change> changes;
          for (const etcd::Event& event : events) {
            // Host records update the endpoint map and are not reported as changes. An entry put
            // later in the batch gets the new endpoint; a deleted host record leaves the last
            // known one in place.
            if (const auto host = catalogue::ParseHostKey(event.kv.key)) {
              const auto record = catalogue::DecodeHost(event.kv.value);
              if (event.kind == etcd::Event::Kind::Put && record) state->endpoints[*host] = record->endpoint;
              continue;
            }
            const auto key = catalogue::ParseIdKey(event.kv.key);
            if (!key || !key->id.starts_with(state->prefix)) continue;
            Change change;
            change.entry.id = key->id;
            change.entry.host = key->host;
            if (event.kind == etcd::Event::Kind::Delete) {
              change.kind = Change::Kind::Removed;
            } else {
              const auto record = catalogue::DecodeEntry(event.kv.value);
              if (!record) continue;
              change.entry.object = record->object;
              change.entry.holder = record->holder;
              change.entry.sinceMs = record->since;
              const auto at = state->endpoints.find(key->host);
              if (at != state->endpoints.end()) change.entry.endpoint = at->second;
            }
            changes.push_back(std::move(change));
          }
          if (revision > state->revision) state->revision = revision;
          if (!changes.empty()) state->callback(changes, false);
        },
        &state->compactRevision);
  });
  return watched.then([]() -> kj::Promise<void> { return kj::READY_NOW; }, [this, state](kj::Exception&& e) -> kj::Promise<void> {
                   // After a compaction the missed events are gone from etcd, so the next round
                   // has to start from a snapshot, which the callback receives with true as its
                   // second argument.
                   if (state->compactRevision > 0) state->snapshotDue = true;
                   const kj::TimePoint now = io_.provider->getTimer().now();
                   // The first failure starts the clock and later ones are measured from it: with
                   // giveUpAfter at 10 s, a failure at 0 s leads to a retry and one at 11 s
                   // rejects. A batch of events clears the clock.
                   KJ_IF_MAYBE(since, state->failingSince) {
                     if (now - *since > state->giveUpAfter) {
                       return KJ_EXCEPTION(FAILED, kj::str("cannot reach the catalogue at ", setting_.c_str(), ": ",
                                                           e.getDescription()));
                     }
                   } else {
                     state->failingSince = now;
                   }
                   return kj::READY_NOW;
                 })
      .then([this] { return io_.provider->getTimer().afterDelay(100 * kj::MILLISECONDS); })
      .then([this, state] { return watchFrom(state); });
}

}  // namespace monreg
