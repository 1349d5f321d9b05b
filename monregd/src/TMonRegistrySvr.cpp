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
  Note(T& server, std::string id) : server(server), id(std::move(id)) {}
  void notify(capnp::Capability::Client obj) noexcept override;

  T& server;             // outlives the Note: entries, and so their watches, belong to it
  const std::string id;  // the id the object was registered under
};

// What an id maps to: an object or none, and while it holds an object, the
// watch on that object's owner. Replacing an entry drops its watch, which
// then can no longer fire on an id that holds something else.
struct Entry {
  kj::Maybe<TeleoMon::T::Client> obj;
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
    auto note = kj::heap<Note>(*this, id);
    return notifier_.watch(params.getObj(), kj::mv(note))
        .then([this, id = std::move(id)](rpc::DeathNotifier::Watched watched) mutable {
          Store(std::move(id), Entry{watched.obj.castAs<TeleoMon::T>(), kj::mv(watched.watch)});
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
    KJ_IF_MAYBE(obj, found->second.obj) {
      context.getResults(capnp::MessageSize{4, 1}).setObj(*obj);
    }
    return kj::READY_NOW;
  }

  // The entry it replaces is destroyed after the lock is released: dropping
  // its watch and its reference calls into the RPC runtime.
  void Store(std::string id, Entry entry) {
    Entry replaced;
    {
      std::lock_guard lock(mutex_);
      auto [slot, added] = table_.try_emplace(std::move(id));
      if (added) textWords_ += TextWords(slot->first.size());
      replaced = std::exchange(slot->second, std::move(entry));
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
    auto found = server.table_.find(std::string_view(note.id));
    if (found == server.table_.end()) return;
    KJ_IF_MAYBE(held, found->second.obj) {
      if (!rpc::SameObject(*held, obj)) return;
      removed = std::move(found->second);
      server.textWords_ -= TextWords(found->first.size());
      server.table_.erase(found);
    }
  }
}

void Note::notify(capnp::Capability::Client obj) noexcept { DeadEntry(*this, kj::mv(obj)); }

}  // namespace

TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier) { return kj::heap<T>(notifier); }

}  // namespace TMonRegistrySvr
