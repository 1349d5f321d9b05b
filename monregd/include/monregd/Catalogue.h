// The fleet's catalogue: every host's monregd table, mirrored into etcd by
// that host's monreg-catalogue, read from any host.
//
//   auto io = kj::setupAsyncIo();
//   monreg::Catalogue catalogue(io);            // MONREG_CATALOGUE
//   for (auto& e : catalogue.list("svc.")) ...  // every host's entries
//   auto found = catalogue.get("svc.clock");    // a live reference, from its host's daemon
//   if (found) found->obj.typelessRequest(...)...
//
// list(), hosts() and get() wait on the loop of `io`: call them outside its
// callbacks. Everything here belongs to the thread that owns `io`.
#pragma once

#include <kj/async-io.h>
#include <monregd/Address.h>
#include <monregd/Client.h>
#include <monregd/TeleoMon.capnp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace monreg {

namespace etcd {
class Client;
}

// No member of the catalogue's etcd cluster answers, or the setting names
// none. what() is "cannot reach the catalogue at etcd:URL,...: REASON".
struct CatalogueUnreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// MONREG_CATALOGUE ("etcd:URL[,URL...]"), or empty.
std::string DefaultCatalogue();
// The TLS files for https members: MONREG_CATALOGUE_CERT, _KEY and _CA, each
// defaulting to MONREGD_TLS_CERT, _KEY and _CA.
TlsFiles DefaultCatalogueTlsFiles();

class Catalogue final {
 public:
  // Throws CatalogueUnreachable when `setting` is not "etcd:URL[,URL...]"
  // or a TLS file cannot be used. `thisHost` is the name get() prefers:
  // MONREG_CATALOGUE_HOST, else the host name.
  explicit Catalogue(kj::AsyncIoContext& io, std::string setting = DefaultCatalogue(),
                     const TlsFiles& tls = DefaultCatalogueTlsFiles(), std::string thisHost = {});
  ~Catalogue();
  Catalogue(const Catalogue&) = delete;
  Catalogue& operator=(const Catalogue&) = delete;

  struct Entry {
    std::string id;
    std::string host;
    std::string endpoint;  // the host's, "" when the host has no record
    bool object = false;
    std::string holder;    // "uid:0", "cn:NAME", "anonymous"
    std::int64_t sinceMs = 0;  // registered at, in ms since the Unix epoch
  };
  struct Host {
    std::string host, endpoint, version;
    std::int64_t sinceMs = 0;
  };

  // Every host's entries whose id starts with `prefix`, sorted by id, then
  // host. Throws CatalogueUnreachable.
  std::vector<Entry> list(const std::string& prefix = {});
  std::vector<Host> hosts();

  // A live reference to the object under `id`, from the daemon of `host`
  // (over mutual TLS with `tls`, the caller's MONREGD_TLS_* by default); with
  // no host, from this host's entry first, then from the most recently
  // registered; an object counts once it answers a call. None when no entry
  // with an object answers; `problems` gets a
  // line per host tried that did not (gone, refusing our certificate...).
  struct Found {
    std::string host;
    TeleoMon::T::Client obj;
    std::shared_ptr<Client> connection;  // holds the reference's connection
  };
  std::optional<Found> get(const std::string& id, const std::string& host = {},
                           const TlsFiles& tls = DefaultTlsFiles(), std::vector<std::string>* problems = nullptr);

  // Watches every host's entries whose id starts with `prefix`: first a
  // batch of every one present (`initial`), then each change in etcd's order.
  // A broken stream resumes from the last revision seen, so that nothing is
  // lost; a compacted revision leads to a new initial batch. Runs until the
  // returned promise is dropped; fails only when no member answers for
  // `giveUpAfter`.
  struct Change {
    enum class Kind { Registered, Removed };
    Kind kind = Kind::Registered;
    Entry entry;  // id and host only, for a removal
  };
  using WatchCallback = std::function<void(const std::vector<Change>& changes, bool initial)>;
  kj::Promise<void> watch(const std::string& prefix, WatchCallback callback,
                          kj::Duration giveUpAfter = 10 * kj::SECONDS);

  const std::string& setting() const { return setting_; }

 private:
  kj::Promise<void> watchFrom(std::shared_ptr<struct WatchState> state);

  kj::AsyncIoContext& io_;
  std::string setting_;
  std::string thisHost_;
  std::unique_ptr<etcd::Client> etcd_;
};

}  // namespace monreg
