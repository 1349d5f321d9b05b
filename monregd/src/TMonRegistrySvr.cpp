#include "TMonRegistrySvr.h"

#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "runtime/rpc/ObjectOwner.h"

namespace TMonRegistrySvr {
namespace {

class T;

// The death-notification closure of one registration.
class Note final : public rpc::Notification {
 public:
  explicit Note(T& server) : server(server) {}
  void notify(capnp::Capability::Client obj) noexcept override;

  T& server;  // outlives the Note: entries, and so their watches, belong to it
  // The id the object is registered under: the table's own key, which lives
  // as long as the entry that owns this Note. Null until the entry is stored.
  const std::string* id = nullptr;
};

// What an id maps to: none, or the watch on the owner of the object it holds
// (the watch holds the object too). Replacing an entry drops its watch, which
// then can no longer fire on an id that holds something else.
struct Entry {
  kj::Own<rpc::Watch> watch;
};

struct IdHash {
  using is_transparent = void;
  size_t operator()(std::string_view id) const noexcept { return std::hash<std::string_view>()(id); }
};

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

  // The watch is set up before the table is touched: a failure leaves the
  // table as it was. A reference that arrives as a promise is resolved first,
  // so that its real owner is watched.
  kj::Promise<void> RegistryRegister(RegisterContext context) {
    auto params = context.getParams();
    std::string id(View(params.getId()));
    if (!params.hasObj()) {
      Store(std::move(id), Entry{});
      return kj::READY_NOW;
    }
    return notifier_.watch(params.getObj(), kj::heap<Note>(*this))
        .then([this, id = std::move(id)](rpc::DeathNotifier::Watched watched) mutable {
          Store(std::move(id), Entry{kj::mv(watched.watch)});
        });
  }

  // One pass over the table, into a result allocated once at its final size.
  kj::Promise<void> RegistryList(ListContext context) {
    std::lock_guard lock(mutex_);
    auto results = context.getResults(capnp::MessageSize{8 + table_.size() + textWords_, 0});
    auto ids = results.initIds(static_cast<capnp::uint>(table_.size()));
    capnp::uint i = 0;
    for (const auto& [id, entry] : table_) ids.set(i++, capnp::Text::Reader(id.data(), id.size()));
    return kj::READY_NOW;
  }

  kj::Promise<void> RegistryGet(GetContext context) {
    const std::string_view id = View(context.getParams().getId());
    std::lock_guard lock(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return kj::READY_NOW;
    if (found->second.watch.get() != nullptr) {
      context.getResults(capnp::MessageSize{4, 1}).setObj(found->second.watch->object().castAs<TeleoMon::T>());
    }
    return kj::READY_NOW;
  }

  // The entry it replaces is destroyed after the lock is released: dropping
  // its watch and its reference calls into the RPC runtime. The new entry's
  // Note learns its id. A Note already notified means the owner died after
  // the watch was set up and before this store: the registration is then
  // followed at once by its owner's death, which leaves the id absent.
  void Store(std::string id, Entry entry) {
    Entry replaced;
    Entry dead;
    {
      std::lock_guard lock(mutex_);
      auto [slot, added] = table_.try_emplace(std::move(id));
      if (added) textWords_ += TextWords(slot->first.size());
      replaced = std::exchange(slot->second, std::move(entry));
      rpc::Watch* watch = slot->second.watch.get();
      if (watch == nullptr) return;
      // Every watch of this registry carries a Note.
      if (rpc::Notification* note = watch->notification()) {
        static_cast<Note*>(note)->id = &slot->first;
        return;
      }
      dead = std::move(slot->second);
      textWords_ -= TextWords(slot->first.size());
      table_.erase(slot);
    }
  }

  rpc::DeathNotifier& notifier_;
  std::mutex mutex_;  // guards everything below
  std::unordered_map<std::string, Entry, IdHash, std::equal_to<>> table_;
  size_t textWords_ = 0;  // sum of TextWords() over the ids, to size list results
};

// Removes the entry only while its id still holds the very object whose owner
// died; an id registered again since, or already gone, stays as it is.
void DeadEntry(Note& note, capnp::Capability::Client obj) {
  T& server = note.server;
  Entry removed;
  {
    std::lock_guard lock(server.mutex_);
    if (note.id == nullptr) return;
    auto found = server.table_.find(std::string_view(*note.id));
    if (found == server.table_.end()) return;
    rpc::Watch* held = found->second.watch.get();
    if (held == nullptr || !rpc::SameObject(held->object(), obj)) return;
    removed = std::move(found->second);
    server.textWords_ -= TextWords(found->first.size());
    server.table_.erase(found);
  }
}

void Note::notify(capnp::Capability::Client obj) noexcept { DeadEntry(*this, kj::mv(obj)); }

}  // namespace

TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier) { return kj::heap<T>(notifier); }

}  // namespace TMonRegistrySvr
