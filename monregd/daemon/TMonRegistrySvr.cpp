#include "TMonRegistrySvr.h"

#include <kj/debug.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Accounts.h"
#include "Id.h"
#include "Metrics.h"
#include "Tracing.h"
#include "Watchers.h"
#include "runtime/rpc/DeathNotifier.h"
#include "runtime/rpc/Ready.h"
#include "runtime/rpc/Server.h"

namespace TMonRegistrySvr {
namespace {

class T;

// The death-notification closure of the latest registration under one id,
// and the table's entry for that id: the id, the user that holds it (its
// charge), and the watch on the owner of the object it holds (the watch
// holds the object too). An entry registered without object is a Note that
// watches nothing. Registering the id again re-arms the same Note on the new
// object, so a superseded object is neither kept nor watched.
//
// An entry's size decides its allocation class (88 bytes, a 112-byte chunk
// with the table's node), so it keeps nothing it can do without: its holder is the
// user's account that its charge names, not a principal of its own, and it
// finds the registry through that charge too.
class Note final : public rpc::Watch {
 public:
  Note(std::string_view id, Charge charge) : id(id), charge(std::move(charge)) {}
  // The entry's charge goes with it (under the registry's mutex).
  ~Note() override { charge.release(static_cast<std::uint32_t>(id.view().size())); }
  Note(const Note&) = delete;
  Note& operator=(const Note&) = delete;

  // The registry: it outlives the Note, since the table that holds it
  // belongs to it.
  T& server() const;
  const Id id;
  Charge charge;  // the entry and its id, to the holder's user
  // When it was last registered, in nanoseconds of the steady clock. Its
  // exporter is the watch's (rpc::Watch::exporter()).
  std::int64_t registeredAt = 0;

 private:
  void ownerDied(capnp::Capability::Client obj) noexcept override;
};

// glibc's malloc rounds a request plus its 8-byte header up to 16: the
// table's node is the Note and its 8-byte link (the hash is not kept), so a
// Note of 88 bytes takes a 112-byte chunk, one of 80 a 96-byte chunk.
static_assert(sizeof(void*) != 8 || sizeof(Note) <= 88, "an entry outgrows its allocation class");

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

// An id as error messages show it: in quotes, with quotes, backslashes and
// control bytes escaped.
kj::String Quoted(std::string_view id) {
  kj::Vector<char> text(id.size() + 3);
  text.add('"');
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      text.add('\\');
      text.add(c);
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr char kHex[] = "0123456789abcdef";
      text.addAll(std::string_view("\\x"));
      text.add(kHex[byte >> 4]);
      text.add(kHex[byte & 0xf]);
    } else {
      text.add(c);
    }
  }
  text.add('"');
  text.add('\0');
  return kj::String(text.releaseAsArray());
}

using RegisterContext = capnp::CallContext<TeleoMon::Registry::RegisterParams, TeleoMon::Registry::RegisterResults>;
using ListContext = capnp::CallContext<TeleoMon::Registry::ListParams, TeleoMon::Registry::ListResults>;
using GetContext = capnp::CallContext<TeleoMon::Registry::GetParams, TeleoMon::Registry::GetResults>;
using LookupContext = capnp::CallContext<monreg::Directory::LookupParams, monreg::Directory::LookupResults>;
using EntriesContext = capnp::CallContext<monreg::Directory::EntriesParams, monreg::Directory::EntriesResults>;
using EntriesFromContext =
    capnp::CallContext<monreg::Directory::EntriesFromParams, monreg::Directory::EntriesFromResults>;
using WatchContext = capnp::CallContext<monreg::Directory::WatchParams, monreg::Directory::WatchResults>;
using StatusContext = capnp::CallContext<monreg::Directory::StatusParams, monreg::Directory::StatusResults>;

using Clock = std::chrono::steady_clock;

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Times one call, from its arrival to its return. It moves into the call's
// promise as a value, so that attaching it costs no allocation of its own.
class Timing final {
 public:
  Timing(Latencies& latencies, Operation operation)
      : latencies_(&latencies), operation_(operation), start_(Clock::now()) {}
  Timing(Timing&& other) noexcept
      : latencies_(std::exchange(other.latencies_, nullptr)), operation_(other.operation_), start_(other.start_) {}
  Timing& operator=(Timing&&) = delete;
  ~Timing() {
    if (latencies_ != nullptr) latencies_->record(operation_, Clock::now() - start_);
  }

 private:
  Latencies* latencies_;  // none once moved from
  const Operation operation_;
  const Clock::time_point start_;
};

// Who calls: the principal of the caller's connection, its user's account,
// and its user's share of the memory budget (none outside a server).
struct Caller {
  const rpc::PrincipalRef& principal;
  Account& account;
};

using Memory = rpc::MemoryBudget::Charge;

// Refuses, by name, a reply of `words` that the caller's memory budget has
// no room for: the user has that much not yet taken already.
void CheckRoom(const Memory& memory, std::uint64_t words, const char* what) {
  KJ_IF_MAYBE(why, memory.refusal(words * 8)) {
    Refuse(kj::str(what, ": busy: ", *why, "; take the replies already sent, or try again later"));
  }
}

// What a call in flight holds of the daemon's memory beside its reply: its
// message, its context and its promises, a register of an object still to
// be resolved the most.
constexpr std::size_t kCallBytes = 6144;

// Registers of one id by one user take effect in the order they arrived.
// A register whose object must be resolved first waits; each takes a number
// when it arrives, and one whose object resolves after a later register of
// the same id by the same user arrived is dropped (its call returns all the
// same). Other users' registers cannot replace the entry (root's, which
// can, take effect when they resolve, as they would in order).
struct OrderKey {
  const Account* account;
  std::string id;
  bool operator==(const OrderKey&) const = default;
};
struct OrderHash {
  size_t operator()(const OrderKey& key) const noexcept {
    return std::hash<std::string_view>()(key.id) ^ (std::hash<const void*>()(key.account) * 31);
  }
};
struct Order {
  std::uint64_t latest = 0;   // the number of the latest register that arrived
  std::uint32_t waiting = 0;  // registers still resolving their object
};
using Orders = std::unordered_map<OrderKey, Order, OrderHash>;

class T final : public kj::Refcounted, public AccountsOwner, public SnapshotSource {
 public:
  T(rpc::DeathNotifier& notifier, const Limits& limits, const rpc::ServerCounters* counters = nullptr,
    kj::Timer* timer = nullptr, rpc::MemoryBudget* memory = nullptr, rpc::Trace* trace = nullptr)
      : notifier_(notifier),
        counters_(counters),
        memory_(memory),
        trace_(trace),
        limits_(limits),
        accounts_(*this, mutex_, limits),
        watches_(*this, WatchLimits{static_cast<std::size_t>(limits.watchesPerUser), limits.rootExempt}, timer,
                 memory) {}

  // The share of the memory budget of a new view's caller; none outside a
  // server.
  Memory memoryOf(const rpc::PrincipalRef& principal) {
    return memory_ == nullptr ? Memory() : memory_->open(*principal);
  }

  // The account of a new view's caller, for the view to hold.
  AccountRef accountOf(const rpc::PrincipalRef& principal) {
    std::lock_guard lock(mutex_);
    return AccountRef(accounts_.accountOf(principal));
  }
  CallCharge admitCall(Account& account) { return accounts_.admitCall(account); }
  void checkCall(const Account& account) { accounts_.checkCall(account); }

  // The object is resolved and its owner found before the table is touched:
  // a failure leaves the table as it was. A reference that arrives as a
  // promise is resolved first, so that its real owner is watched; one that
  // resolves to no object (the pipelined result of a get that found none)
  // makes an entry without object, as that result passed on would. An
  // object passed directly needs no resolving and is stored at once, as an
  // entry without object is. `call` counts the call until it returns.
  // Returns what is left to do, if anything.
  kj::Maybe<kj::Promise<void>> RegistryRegister(RegisterContext context, Caller caller, CallCharge call) {
    auto params = context.getParams();
    const std::string_view id = View(params.getId());
    accounts_.checkId(id);
    std::optional<kj::Maybe<rpc::DeathNotifier::Target>> now;
    if (!params.hasObj()) {
      now.emplace(nullptr);
    } else {
      now = notifier_.resolveNow(params.getObj());
    }
    if (now) {
      rpc::ObjectRef replaced;
      std::lock_guard lock(mutex_);
      overtake(caller.account, id);
      replaced = Store(id, *now, caller);
      return nullptr;
    }
    // What the call holds while its object resolves, given back in this
    // order: its place in the id's order, its charge, and the registry that
    // both refer to.
    struct Pending {
      kj::Own<T> registry;
      CallCharge call;
      Arrival arrival;
    };
    Pending pending{kj::addRef(*this), kj::mv(call), Arrival(*this, caller.account, id)};
    // The call's parameters stay readable until the call returns; the
    // caller's account lives as long as the call (its CallCharge).
    return notifier_.resolve(params.getObj())
        .then([this, params, principal = caller.principal, &account = caller.account,
               pending = kj::mv(pending)](kj::Maybe<rpc::DeathNotifier::Target> object) mutable {
          rpc::ObjectRef replaced;
          std::lock_guard lock(mutex_);
          if (pending.arrival.overtaken()) return;
          replaced = Store(View(params.getId()), object, Caller{principal, account});
        });
  }

  // One pass over the table, into a result allocated once at its final size.
  void RegistryList(ListContext context, const Memory& memory) {
    std::lock_guard lock(mutex_);
    const std::uint64_t words = 8 + table_.size() + textWords_;
    CheckRoom(memory, words, "list");
    auto results = context.getResults(capnp::MessageSize{words, 0});
    auto ids = results.initIds(static_cast<capnp::uint>(table_.size()));
    capnp::uint i = 0;
    for (const Note& note : table_) {
      const std::string_view id = note.id.view();
      std::memcpy(ids.init(i++, static_cast<capnp::uint>(id.size())).begin(), id.data(), id.size());
    }
  }

  void RegistryGet(GetContext context) {
    const std::string_view id = View(context.getParams().getId());
    std::lock_guard lock(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return;
    KJ_IF_MAYBE(obj, found->object()) {
      context.getResults(capnp::MessageSize{4, 1}).setObj(obj->castAs<TeleoMon::T>());
    }
  }

  // The entry under the id, with its holder and exporter; `present` false
  // when there is none.
  void DirectoryLookup(LookupContext context) {
    const std::string_view id = View(context.getParams().getId());
    std::lock_guard lock(mutex_);
    auto found = table_.find(id);
    const std::uint64_t words = found == table_.end() ? kEntryWords + TextWords(id.size()) : EntryWords(*found);
    auto entry = context.getResults(capnp::MessageSize{kReplyFrameWords + words, 1}).initEntry();
    if (found == table_.end()) {
      entry.setId(context.getParams().getId());
      return;
    }
    FillEntry(entry, *found, Now());
    KJ_IF_MAYBE(obj, found->object()) { entry.setObj(obj->castAs<TeleoMon::T>()); }
  }

  // The entries under the prefix, sorted by id, in a result allocated once.
  // One that would reach the largest message is refused, by name: the RPC
  // layer sends only messages below it.
  void DirectoryEntries(EntriesContext context, const Memory& memory) {
    const std::string_view prefix = View(context.getParams().getPrefix());
    std::lock_guard lock(mutex_);
    std::vector<const Note*> under;
    std::uint64_t words = kReplyFrameWords + kListTagWords;
    for (const Note& note : table_) {
      if (note.id.view().substr(0, prefix.size()) != prefix) continue;
      under.push_back(&note);
      words += EntryWords(note);
    }
    if (words >= Limits::maxMessageWords()) {
      Refuse(kj::str("entries: ", under.size(),
                     " entries are more than one reply holds; ask for them a page at a time (entriesFrom)"));
    }
    CheckRoom(memory, words, "entries");
    std::sort(under.begin(), under.end(), [](const Note* a, const Note* b) { return a->id.view() < b->id.view(); });
    auto list = context.getResults(capnp::MessageSize{words, 0}).initEntries(static_cast<capnp::uint>(under.size()));
    const std::int64_t now = Now();
    for (capnp::uint i = 0; i < under.size(); ++i) FillEntry(list[i], *under[i], now);
  }

  // One page of the entries under the prefix that sort after `after` (""
  // for the first), sorted by id: as many as `limit` allows (0: no bound)
  // and one message holds; `more` when others follow them.
  void DirectoryEntriesFrom(EntriesFromContext context, const Memory& memory) {
    auto params = context.getParams();
    const std::string_view prefix = View(params.getPrefix());
    const std::string_view after = View(params.getAfter());
    const std::size_t most = params.getLimit() == 0 ? SIZE_MAX : params.getLimit();
    std::lock_guard lock(mutex_);
    std::size_t following = 0;
    const std::vector<const Note*> first =
        First(prefix, after.empty() ? std::nullopt : std::optional(after), most, following);
    // A page ends where one message would, or earlier where the caller's
    // memory budget would: a client that takes its pages one by one always
    // gets on, whatever it holds meanwhile.
    const std::uint64_t room = memory.room() / 8;
    std::uint64_t words = kReplyFrameWords + kListTagWords;
    std::size_t fit = 0;
    for (; fit < first.size(); ++fit) {
      const std::uint64_t entry = EntryWords(*first[fit]);
      if (words + entry >= Limits::maxMessageWords() || (fit > 0 && words + entry > room)) break;
      words += entry;
    }
    if (fit == 0 && !first.empty()) {
      Refuse(kj::str("entriesFrom: the entry under ", Quoted(first[0]->id.view()), " is more than one reply holds"));
    }
    CheckRoom(memory, words, "entriesFrom");
    auto results = context.getResults(capnp::MessageSize{words, 0});
    auto list = results.initEntries(static_cast<capnp::uint>(fit));
    const std::int64_t now = Now();
    for (capnp::uint i = 0; i < fit; ++i) FillEntry(list[i], *first[i], now);
    results.setMore(fit < following);
  }

  // A watch's snapshot goes out from the next turn on, batch by batch, each
  // read when it goes (present()), and charged as it goes like any reply: a
  // user with no room left is refused the watch.
  void DirectoryWatch(WatchContext context, Caller caller, const Memory& memory) {
    auto params = context.getParams();
    CheckRoom(memory, kReplyFrameWords, "watch");
    std::lock_guard lock(mutex_);
    context.getResults(capnp::MessageSize{4, 1})
        .setSubscription(watches_.watch(std::string(View(params.getPrefix())), params.getWatcher(), caller.principal));
  }

  // A batch of a watch's snapshot: at least one entry when any follows, so
  // that every snapshot ends.
  void present(std::string_view prefix, std::optional<std::string_view> after, std::size_t most, std::uint64_t words,
               const Take& take) override {
    std::lock_guard lock(mutex_);
    std::size_t following = 0;
    const std::vector<const Note*> first = First(prefix, after, most, following);
    std::vector<PresentEntry> entries;
    entries.reserve(first.size());
    std::uint64_t used = 0;
    for (const Note* note : first) {
      const std::uint64_t change = kChangeWords + TextWords(note->id.view().size());
      if (!entries.empty() && used + change > words) break;
      used += change;
      entries.push_back({note->id.view(), note->holdsObject()});
    }
    take(entries, entries.size() < following);
  }
  std::size_t size() override {
    std::lock_guard lock(mutex_);
    return table_.size();
  }

  void DirectoryStatus(StatusContext context) {
    const StatusFigures figures = this->figures();
    auto status = context.getResults(capnp::MessageSize{56, 0}).initStatus();
    status.setVersion(figures.version);
    status.setUptimeMs(figures.uptimeMs);
    status.setEntries(figures.entries);
    status.setConnections(figures.connections);
    status.setRegistrations(figures.registrations);
    status.setRemovalsClosed(figures.removalsClosed);
    status.setRemovalsHeartbeat(figures.removalsHeartbeat);
    status.setPeersCutOff(figures.peersCutOff);
    status.setWatches(figures.watches);
    status.setRefusals(figures.refusals);
    status.setTlsHandshakesFailed(figures.tlsHandshakesFailed);
    status.setConnectionsRefused(figures.connectionsRefused);
    status.setLogRecordsDropped(figures.logRecordsDropped);
    status.setLogRecordsLeftOut(figures.logRecordsLeftOut);
    auto limits = status.initLimits();
    limits.setMaxIdBytes(limits_.maxIdBytes);
    limits.setMaxEntries(limits_.maxEntries);
    limits.setMaxTotalIdBytes(limits_.maxTotalIdBytes);
    limits.setEntriesPerUser(limits_.entriesPerUser);
    limits.setIdBytesPerUser(limits_.idBytesPerUser);
    limits.setCallsPerUser(limits_.callsPerUser);
    limits.setConnectionsPerUser(limits_.connectionsPerUser);
    limits.setWatchesPerUser(limits_.watchesPerUser);
    limits.setRootExempt(limits_.rootExempt);
    limits.setMaxMessageBytes(Limits::maxMessageWords() * 8);
    limits.setMaxQueuedBytes(Limits::maxQueuedBytes());
    limits.setMetricsConnectionsPerUser(limits_.metricsConnectionsPerUser);
    limits.setMaxMetricsConnections(limits_.maxMetricsConnections);
    limits.setMetricsWriteTimeoutMs(limits_.metricsWriteTimeoutMs);
    limits.setBytesPerUser(limits_.bytesPerUser);
    limits.setMaxHeldBytes(limits_.maxHeldBytes);
    limits.setTlsHandshakes(limits_.tlsHandshakes);
    limits.setTlsHandshakesPerSource(limits_.tlsHandshakesPerSource);
  }

  // Records a call of `operation` that failed with `failure`, when that is
  // a refusal by a quota or a limit, as `principal`'s user's.
  void refused(Operation operation, std::string_view id, const rpc::Principal& principal,
               const kj::Exception& failure) {
    if (trace_ == nullptr) return;
    const kj::StringPtr text = failure.getDescription();
    auto record = RefusalRecord(OperationName(operation), id, principal, std::string_view(text.cStr(), text.size()));
    if (record) trace_->record(std::move(*record));
  }

  StatusFigures figures();
  Latencies& latencies() { return latencies_; }

 private:
  friend void DeadEntry(Note& note, capnp::Capability::Client obj);

  // A list of structs starts with a tag word.
  static constexpr std::uint64_t kListTagWords = 1;

  // Under the mutex. The entries under `prefix` that sort after `after`
  // (all of them when none), the `most` first of them by id, sorted; and how
  // many there are in all. One pass over the table, a selection of the first
  // ones and the sorting of those alone.
  std::vector<const Note*> First(std::string_view prefix, std::optional<std::string_view> after, std::size_t most,
                                 std::size_t& following) const {
    const auto before = [](const Note* a, const Note* b) { return a->id.view() < b->id.view(); };
    std::vector<const Note*> first;
    for (const Note& note : table_) {
      const std::string_view id = note.id.view();
      if (!id.starts_with(prefix) || (after && id <= *after)) continue;
      first.push_back(&note);
    }
    following = first.size();
    if (first.size() > most) {
      std::nth_element(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(most), first.end(), before);
      first.resize(most);
    }
    std::sort(first.begin(), first.end(), before);
    return first;
  }

  // Words the entry takes in a reply, as FillEntry writes it: its struct and
  // id, and each of its peers with its address. A holder's address is its
  // account's name, which a certificate's subject makes up to 259 bytes long.
  static std::uint64_t EntryWords(const Note& note) {
    const Account& holder = note.charge.account();
    std::uint64_t words = kEntryWords + TextWords(note.id.view().size());
    if (holder.principal()) words += PeerWords(holder.name().size());
    if (const rpc::Principal* exporter = note.exporter()) words += PeerWords(exporter->address.size());
    return words;
  }

  static void SetPeer(monreg::Peer::Builder peer, const rpc::Principal& principal) {
    peer.setUid(principal.uid);
    peer.setPid(principal.pid);
    peer.setAddress(principal.address);
  }

  // The holder is a user, not one process: its uid, and its account's name
  // for the address ("uid:1000", "anonymous"). The exporter is the process
  // whose connection exports the object.
  static void FillEntry(monreg::Entry::Builder entry, const Note& note, std::int64_t now) {
    const std::string_view id = note.id.view();
    std::memcpy(entry.initId(static_cast<capnp::uint>(id.size())).begin(), id.data(), id.size());
    entry.setPresent(true);
    entry.setHasObject(note.holdsObject());
    const Account& account = note.charge.account();
    if (const auto& user = account.principal()) {
      auto holder = entry.initHolder();
      holder.setUid(user->uid);
      holder.setAddress(account.name());
    }
    if (const rpc::Principal* exporter = note.exporter()) SetPeer(entry.initExporter(), *exporter);
    entry.setAgeMs(static_cast<std::uint64_t>(std::max<std::int64_t>(0, now - note.registeredAt) / 1000000));
  }

  // A register that waits for its object, from arrival to return.
  class Arrival {
   public:
    Arrival(T& registry, const Account& account, std::string_view id) : registry_(&registry) {
      std::lock_guard lock(registry.mutex_);
      order_ = &*registry.orders_.try_emplace(OrderKey{&account, std::string(id)}).first;
      number_ = order_->second.latest = ++registry.arrivals_;
      ++order_->second.waiting;
    }
    Arrival(Arrival&& other) noexcept : registry_(other.registry_), order_(other.order_), number_(other.number_) {
      other.registry_ = nullptr;
    }
    Arrival& operator=(Arrival&&) = delete;
    ~Arrival() {
      if (registry_ == nullptr) return;
      std::lock_guard lock(registry_->mutex_);
      if (--order_->second.waiting == 0) registry_->orders_.erase(order_->first);
    }
    // Under the mutex.
    bool overtaken() const { return order_->second.latest != number_; }

   private:
    T* registry_;
    Orders::value_type* order_;  // stays put while its element exists
    std::uint64_t number_;
  };

  // A register that takes effect at once overtakes those of the same id by
  // the same user that still wait. Under the mutex.
  void overtake(const Account& account, std::string_view id) {
    if (orders_.empty()) return;
    auto found = orders_.find(OrderKey{&account, std::string(id)});
    if (found != orders_.end()) found->second.latest = ++arrivals_;
  }

  // Under the mutex. Stores or refuses (throws); a refusal leaves the table
  // as it was. Returns what the entry held before, for the caller to drop
  // after the lock is released, as it does the target of a refused register:
  // dropping a reference calls into the RPC runtime.
  rpc::ObjectRef Store(std::string_view id, kj::Maybe<rpc::DeathNotifier::Target>& target, Caller caller) {
    auto found = table_.find(id);
    if (found == table_.end()) {
      Charge charge = accounts_.chargeEntry(caller.account, id);
      found = table_.emplace(id, std::move(charge)).first;
      textWords_ += TextWords(id.size());
    } else {
      Note& held = Entry(*found);
      if (&held.charge.account() != &caller.account) {
        if (!caller.principal->privileged()) {
          Refuse(kj::str("id ", Quoted(id), " is held by another user"));
        }
        held.charge.moveTo(caller.account, static_cast<std::uint32_t>(id.size()));
      }
    }
    Note& note = Entry(*found);
    note.registeredAt = Now();
    ++registrations_;
    watches_.registered(id, target != nullptr);
    if (trace_ != nullptr && trace_->wants(rpc::TraceEvent::Registered)) traceRegistered(note, target);
    KJ_IF_MAYBE(t, target) {
      return notifier_.arm(note, kj::mv(*t));
    }
    return note.clear();
  }

  void traceRegistered(const Note& note, const kj::Maybe<rpc::DeathNotifier::Target>& target) {
    const rpc::Principal* exporter = nullptr;
    KJ_IF_MAYBE(t, target) { exporter = t->exporter().get(); }
    const auto& holder = note.charge.account().principal();
    trace_->record(
        RegisteredRecord(note.id.view(), holder ? *holder : *rpc::ThisProcess(), exporter, target != nullptr));
  }

  rpc::DeathNotifier& notifier_;
  const rpc::ServerCounters* const counters_;  // none for a registry outside a server
  rpc::MemoryBudget* const memory_;            // likewise
  rpc::Trace* const trace_;                    // the same
  const Limits limits_;  // as the settings made them, for status
  const Clock::time_point started_ = Clock::now();
  std::mutex mutex_;  // guards everything below
  Accounts accounts_;  // before the table, whose entries are charged to them
  Table table_;
  size_t textWords_ = 0;  // sum of TextWords() over the ids, to size list results
  Orders orders_;
  std::uint64_t arrivals_ = 0;
  std::uint64_t registrations_ = 0;  // applied since start
  WatchHub watches_;
  Latencies latencies_;
};

StatusFigures T::figures() {
  StatusFigures figures;
  figures.version = MONREGD_VERSION;
  figures.uptimeMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_).count());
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
  if (trace_ != nullptr) {
    figures.refusals = trace_->count(rpc::TraceEvent::Refused);
    figures.tlsHandshakesFailed = trace_->count(rpc::TraceEvent::TlsFailed);
    figures.connectionsRefused = trace_->count(rpc::TraceEvent::ConnectionRefused);
    figures.logRecordsDropped = trace_->dropped();
    figures.logRecordsLeftOut = trace_->leftOut();
  }
  return figures;
}

// Removes the Note's own entry. A Note is notified only while it watches the
// object its id holds now: registering the id again re-arms it, and an entry
// without object watches nothing, so the entry always holds the very object
// whose owner died. That object is dropped after the lock is released; the
// entry's charge goes with the entry.
void DeadEntry(Note& note, capnp::Capability::Client) {
  T& server = note.server();
  rpc::ObjectRef removed;
  std::lock_guard lock(server.mutex_);
  removed = note.clear();
  if (server.trace_ != nullptr && server.trace_->wants(rpc::TraceEvent::Removed)) {
    server.trace_->record(RemovedRecord(note.id.view(), note.charge.account().principal().get()));
  }
  server.textWords_ -= TextWords(note.id.view().size());
  server.watches_.removed(note.id.view());
  server.table_.erase(server.table_.find(note.id.view()));
}

T& Note::server() const { return static_cast<T&>(charge.owner()); }

void Note::ownerDied(capnp::Capability::Client obj) noexcept { DeadEntry(*this, kj::mv(obj)); }

// One user's registry, also as the directory: forwards every call to the
// shared registry with the caller's principal, counts it as the caller's
// from arrival to return, and times it.
class RegistryView final : public monreg::Directory::Server {
 public:
  RegistryView(kj::Own<T> registry, rpc::PrincipalRef principal)
      : registry_(kj::mv(registry)),
        principal_(kj::mv(principal)),
        account_(registry_->accountOf(principal_)),
        memory_(registry_->memoryOf(principal_)) {}

  kj::Promise<void> register_(RegisterContext context) override {
    return Forward(
        Operation::Register,
        [&](Caller caller, CallCharge call) { return registry_->RegistryRegister(context, caller, kj::mv(call)); },
        View(context.getParams().getId()));
  }
  kj::Promise<void> list(ListContext context) override {
    return Answer(Operation::List, [&] { registry_->RegistryList(context, memory_); });
  }
  kj::Promise<void> get(GetContext context) override {
    return Answer(Operation::Get, [&] { registry_->RegistryGet(context); });
  }
  kj::Promise<void> lookup(LookupContext context) override {
    return Answer(Operation::Lookup, [&] { registry_->DirectoryLookup(context); });
  }
  kj::Promise<void> entries(EntriesContext context) override {
    return Answer(Operation::Entries, [&] { registry_->DirectoryEntries(context, memory_); });
  }
  kj::Promise<void> entriesFrom(EntriesFromContext context) override {
    return Answer(Operation::Entries, [&] { registry_->DirectoryEntriesFrom(context, memory_); });
  }
  kj::Promise<void> watch(WatchContext context) override {
    return Forward(Operation::Watch, [&](Caller caller, CallCharge) -> kj::Maybe<kj::Promise<void>> {
      registry_->DirectoryWatch(context, caller, memory_);
      return nullptr;
    });
  }
  kj::Promise<void> status(StatusContext context) override {
    return Answer(Operation::Status, [&] { registry_->DirectoryStatus(context); });
  }

 private:
  // Counts the call as the caller's, and hands it the charge to keep until
  // it returns; times it until then. `call` returns what is left to do when
  // the call has to wait; a call done at once is timed here. A refusal, of
  // the call or by the registry, is the call's error.
  // A refusal is recorded in the trace, with `id`, the id the call names.
  template <class Call>
  kj::Promise<void> Forward(Operation operation, Call&& call, std::string_view id = {}) {
    Timing timing(registry_->latencies(), operation);
    kj::Maybe<kj::Promise<void>> rest;
    KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
      Memory held = memory_.another();
      if (!held.tryGrow(kCallBytes)) {
        Refuse(kj::str("busy: ", KJ_ASSERT_NONNULL(memory_.refusal(kCallBytes)), "; try again later"));
      }
      CallCharge charge = registry_->admitCall(*account_);
      charge.hold(std::move(held));
      rest = call(Caller{principal_, *account_}, kj::mv(charge));
    })) {
      registry_->refused(operation, id, *principal_, *e);
      return kj::mv(*e);
    }
    KJ_IF_MAYBE(later, rest) {
      return kj::mv(*later)
          .catch_([registry = kj::addRef(*registry_), principal = principal_, operation,
                   id = std::string(id)](kj::Exception&& e) mutable -> kj::Promise<void> {
            registry->refused(operation, id, *principal, e);
            return kj::mv(e);
          })
          .attach(kj::mv(timing));
    }
    return rpc::ReadyNow();
  }
  // A call the registry answers at once, needing neither the caller nor a
  // charge past its own turn: it is checked against the caller's quota of
  // calls in flight as any call is, answered, and timed, all in this turn.
  template <class Call>
  kj::Promise<void> Answer(Operation operation, Call&& call) {
    const Timing timing(registry_->latencies(), operation);
    KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
      registry_->checkCall(*account_);
      call();
    })) {
      registry_->refused(operation, {}, *principal_, *e);
      return kj::mv(*e);
    }
    return rpc::ReadyNow();
  }

  kj::Own<T> registry_;  // shared by every view
  const rpc::PrincipalRef principal_;
  const AccountRef account_;
  const Memory memory_;  // the user's share of the memory budget: what its replies are checked against
};

// The registry every connection reaches, through its user's view,
// and its metrics when asked for.
class Service final : public rpc::Service {
 public:
  Service(rpc::ServerContext& server, const Limits& limits, ServiceOptions options)
      : registry_(kj::refcounted<T>(server.notifier(), limits, &server.counters(), &server.io().provider->getTimer(),
                                    &server.memory(), &server.trace())) {
    KJ_IF_MAYBE(socket, options.metrics) {
      metrics_ = kj::heap<MetricsServer>(server.io(), kj::mv(*socket), [this] {
        return RenderMetrics(registry_->figures(), registry_->latencies());
      }, limits.metricsBounds(), &server.trace());
    }
  }
  capnp::Capability::Client connect(rpc::PrincipalRef peer) override {
    return kj::heap<RegistryView>(kj::addRef(*registry_), kj::mv(peer));
  }

 private:
  kj::Own<T> registry_;
  kj::Own<MetricsServer> metrics_;
};

}  // namespace

TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier, const Limits& limits) {
  return kj::heap<RegistryView>(kj::refcounted<T>(notifier, limits), rpc::ThisProcess());
}

kj::Own<rpc::Service> NewService(rpc::ServerContext& server, const Limits& limits, ServiceOptions options) {
  return kj::heap<Service>(server, limits, kj::mv(options));
}

}  // namespace TMonRegistrySvr
