#include "TMonRegistrySvr.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "Id.h"
#include "runtime/rpc/DeathNotifier.h"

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

class T final : public TeleoMon::Registry::Server {
 public:
  explicit T(rpc::DeathNotifier& notifier) : notifier_(notifier) {}

  kj::Promise<void> register_(RegisterContext context) override { return RegistryRegister(context); }
  kj::Promise<void> list(ListContext context) override { return RegistryList(context); }
  kj::Promise<void> get(GetContext context) override { return RegistryGet(context); }

 private:
  friend void DeadEntry(Note& note, capnp::Capability::Client obj);

  // The object is resolved and its owner found before the table is touched:
  // a failure leaves the table as it was. A reference that arrives as a
  // promise is resolved first, so that its real owner is watched; one that
  // resolves to no object (the pipelined result of a get that found none)
  // makes an entry without object, as that result passed on would.
  kj::Promise<void> RegistryRegister(RegisterContext context) {
    auto params = context.getParams();
    if (!params.hasObj()) {
      Store(View(params.getId()), nullptr);
      return kj::READY_NOW;
    }
    // The call's parameters stay readable until the call returns.
    return notifier_.resolve(params.getObj()).then([this, params](kj::Maybe<rpc::DeathNotifier::Target> target) mutable {
      Store(View(params.getId()), kj::mv(target));
    });
  }

  // One pass over the table, into a result allocated once at its final size.
  kj::Promise<void> RegistryList(ListContext context) {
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
    const std::string_view id = View(context.getParams().getId());
    std::lock_guard lock(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return kj::READY_NOW;
    KJ_IF_MAYBE(obj, found->object()) {
      context.getResults(capnp::MessageSize{4, 1}).setObj(obj->castAs<TeleoMon::T>());
    }
    return kj::READY_NOW;
  }

  // The object the entry held before is dropped after the lock is released:
  // dropping a reference calls into the RPC runtime.
  void Store(std::string_view id, kj::Maybe<rpc::DeathNotifier::Target> target) {
    rpc::ObjectRef replaced;
    std::lock_guard lock(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) {
      found = table_.emplace(*this, id).first;
      textWords_ += TextWords(id.size());
    }
    Note& note = Entry(*found);
    KJ_IF_MAYBE(t, target) {
      replaced = notifier_.arm(note, kj::mv(*t));
    } else {
      replaced = note.clear();
    }
  }

  rpc::DeathNotifier& notifier_;
  std::mutex mutex_;  // guards everything below
  Table table_;
  size_t textWords_ = 0;  // sum of TextWords() over the ids, to size list results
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
  server.table_.erase(server.table_.find(note.id.view()));
}

void Note::ownerDied(capnp::Capability::Client obj) noexcept { DeadEntry(*this, kj::mv(obj)); }

}  // namespace

TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier) { return kj::heap<T>(notifier); }

}  // namespace TMonRegistrySvr
