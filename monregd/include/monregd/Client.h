// The client side of monregd: a connection to the daemon and its registry.
//
//   auto io = kj::setupAsyncIo();
//   monreg::Client client(io);                 // MONREGD_ADDRESS or the default
//   auto request = client.registry().registerRequest();
//   request.setId("my-service");
//   request.setObj(kj::heap<MyObject>());      // a server of TeleoMon.T or a subtype
//   request.send().wait(io.waitScope);
//
// Objects passed to the registry are served by this process over the same
// connection; their entries go away when this process ends or the connection
// closes. Everything here belongs to the thread that owns `io`.
//
// A loop that keeps many calls in flight: kj runs every queued event before
// it looks at its descriptors and timers again, and with a fast daemon each
// reply is already there when the loop asks for it, so the queue never runs
// dry. Whatever else the loop waits for meanwhile (standard input, another
// socket, a timer, a Registration's retries) is then not seen until the calls
// stop. Make such a loop look every few turns:
//
//   io.waitScope.setBusyPollInterval(32);
//
// The directory calls (lookup, entries, watch, status) need a daemon that
// serves monreg.Directory; against an older one their promises fail.
#pragma once

#include <capnp/capability.h>
#include <kj/async-io.h>
#include <monregd/Address.h>
#include <monregd/Directory.capnp.h>
#include <monregd/TeleoMon.capnp.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace capnp {
class TwoPartyClient;
}

namespace monreg {

// No daemon answers at the address. what() is
// "cannot reach monregd at ADDRESS: REASON".
struct Unreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The settings name nothing that can be used: MONREGD_ADDRESS is no
// endpoint, or a TLS file it needs is missing or unusable. Nothing was
// tried. what() is the plain reason ("TLS key /etc/k.pem: ...").
struct BadSettings : Unreachable {
  using Unreachable::Unreachable;
};

// The text of a failed call without the "remote exception: " that the RPC
// layer puts before a peer's exception at each hop: the daemon's own words
// for a refusal, or the object's for a call that failed at the object.
std::string Reason(const kj::Exception& e);

// Whether `e` is the daemon's (or the called object's) refusal of a call,
// rather than a failure to reach it or a broken connection.
bool IsRefusal(const kj::Exception& e);

class Client final {
 public:
  // Connects to the daemon at `address` and looks the registry up; throws
  // Unreachable when that fails. A "tls:" address takes the TLS files `tls`
  // names: they are read now, and a file that cannot be used is Unreachable
  // too, naming the file.
  explicit Client(kj::AsyncIoContext& io, std::string address = DefaultAddress(),
                  const TlsFiles& tls = DefaultTlsFiles());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  TeleoMon::Registry::Client& registry() { return registry_; }
  // The same object, as the directory.
  Directory::Client& directory() { return directory_; }
  const std::string& address() const { return address_; }

  // Resolves when the connection to the daemon closes.
  kj::Promise<void> onDisconnect();

  // A process at the other end of one of the daemon's connections.
  struct Peer {
    std::uint32_t uid = 0xffffffff;  // 0xffffffff when unknown
    std::uint32_t pid = 0;           // 0 when unknown
    std::string address;             // "unix", "127.0.0.1:53122", "monregd" for the daemon itself
  };

  struct Entry {
    std::string id;
    bool present = false;  // false: there is no entry under `id`
    bool hasObject = false;
    std::optional<TeleoMon::T::Client> obj;  // lookup() only: the object, when it holds one
    std::optional<Peer> holder;         // who registered it
    std::optional<Peer> exporter;       // whose death removes it; none without object
    std::uint64_t ageMs = 0;            // since it was last registered
  };

  // The entry under `id`.
  kj::Promise<Entry> lookup(const std::string& id);
  // The entries whose id starts with `prefix`, sorted by id, without obj,
  // however many: asked for a page at a time (entriesFrom), each as large as
  // one message holds. Entries registered or removed meanwhile are listed
  // or not depending on whether their page was asked for yet.
  kj::Promise<std::vector<Entry>> entries(const std::string& prefix = {});

  struct Change {
    enum class Kind { Registered, Removed };
    std::string id;
    Kind kind;
    bool hasObject;
  };
  // One batch of changes. The first ones, `initial` (as many as the entries
  // need, each within one message), list every entry present under the
  // prefix as Registered, in order of id, each once; every later one the
  // changes since, in the order the daemon applied them (several changes to
  // one id that happened while this client was behind arrive as the latest
  // alone). An id that changes while the initial batches go comes in them
  // as it is when its batch is read, or after them when its batch had gone. It runs on this
  // thread's loop; an exception it throws ends the watch.
  using WatchCallback = std::function<void(const std::vector<Change>& changes, bool initial)>;
  // The daemon ended a watch (its watcher was too slow) and said why.
  using WatchRestart = std::function<void(const std::string& reason)>;

  // A watch in place: destroying it ends the watch, and no callback of it
  // runs after that.
  class Watch {
   public:
    struct State;
    explicit Watch(std::shared_ptr<State> state);
    ~Watch();
    Watch(Watch&&) noexcept;
    Watch& operator=(Watch&&) noexcept;

   private:
    std::shared_ptr<State> state_;
  };
  // Starts watching the ids that start with `prefix`; resolves once the daemon
  // has taken the watch (the initial batch may arrive before).
  //
  // A watch the daemon ends because its watcher was too slow (it fell
  // behind past its user's memory budget, or took no batch within 30 s)
  // starts again by itself, on the same prefix: `restart` (when given)
  // hears the daemon's reason first, then `callback` gets a fresh snapshot,
  // flagged initial as at the start. Changes between the two are not told
  // one by one: an id removed meanwhile is simply absent from the fresh
  // snapshot, so a caller that keeps the entries clears them in `restart`
  // (or takes initial batches as the whole state). A new watch the daemon
  // refuses is asked for again after 0.1 s, then twice as long each time up
  // to 5 s; none is asked for once the connection is gone.
  kj::Promise<Watch> watch(const std::string& prefix, WatchCallback callback, WatchRestart restart = nullptr);

  struct Status {
    std::string version;
    std::uint64_t uptimeMs = 0;
    std::uint64_t entries = 0;
    std::uint64_t connections = 0;
    std::uint64_t registrations = 0;      // since the daemon started
    std::uint64_t removalsClosed = 0;     // owners whose connection closed
    std::uint64_t removalsHeartbeat = 0;  // owners found silent
    std::uint64_t peersCutOff = 0;        // peers disconnected by a limit
    std::uint64_t watches = 0;            // open now
    std::uint64_t refusals = 0;           // calls refused by a quota or a limit
    std::uint64_t tlsHandshakesFailed = 0;
    std::uint64_t connectionsRefused = 0;  // closed at their user's cap
    std::uint64_t logRecordsDropped = 0;   // trace records lost
    std::uint64_t logRecordsLeftOut = 0;   // trace records the rate limit left out
    // The limits in force, as monregd(8)'s table names them.
    struct Limits {
      std::uint64_t maxIdBytes = 0, maxEntries = 0, maxTotalIdBytes = 0;
      std::uint64_t entriesPerUser = 0, idBytesPerUser = 0, callsPerUser = 0;
      std::uint64_t connectionsPerUser = 0;  // 0: no bound
      std::uint64_t watchesPerUser = 0;
      bool rootExempt = false;
      std::uint64_t maxMessageBytes = 0, maxQueuedBytes = 0;
      std::uint64_t metricsConnectionsPerUser = 0, maxMetricsConnections = 0, metricsWriteTimeoutMs = 0;
      std::uint64_t bytesPerUser = 0, maxHeldBytes = 0;  // memory held for one user, for everyone
      std::uint64_t tlsHandshakes = 0, tlsHandshakesPerSource = 0;  // under way, in all and per source
    };
    Limits limits;  // all 0 from a daemon that does not report them
  };
  kj::Promise<Status> status();

 private:
  std::string address_;
  kj::Timer& timer_;
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
  TeleoMon::Registry::Client registry_;
  Directory::Client directory_;
};

}  // namespace monreg
