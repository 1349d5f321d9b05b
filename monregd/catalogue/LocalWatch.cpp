#include "LocalWatch.h"

#include <iostream>

namespace monreg::catalogue {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{100};
constexpr std::chrono::milliseconds kMaxBackoff{2000};

std::int64_t SinceMs(std::uint64_t ageMs) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return now - static_cast<std::int64_t>(ageMs);
}

EntryRecord Record(const Client::Entry& entry) {
  return {entry.hasObject, entry.holder ? entry.holder->address : "anonymous", SinceMs(entry.ageMs)};
}

}  // namespace

LocalWatch::LocalWatch(kj::AsyncIoContext& io, std::string address, TlsFiles tls, Mirror& mirror)
    : io_(io), address_(std::move(address)), tls_(std::move(tls)), mirror_(mirror) {}

void LocalWatch::run(kj::ForkedPromise<void>& stop) {
  for (;;) {
    kj::Promise<void> work = nullptr;
    try {
      client_ = std::make_unique<Client>(io_, address_, tls_);
      reported_ = false;
      work = session().then([this] {
        // Gone after a while: back at once; gone at once: wait first.
        return io_.provider->getTimer().afterDelay(kFirstBackoff.count() * kj::MILLISECONDS);
      });
    } catch (const Unreachable& e) {
      if (!reported_) std::cerr << "monreg-catalogue: " << e.what() << "; trying again" << std::endl;
      reported_ = true;
      work = io_.provider->getTimer().afterDelay(backoff_.count() * kj::MILLISECONDS);
      backoff_ = std::min(backoff_ * 2, kMaxBackoff);
    }
    const bool stopped = work.then([] { return false; }, [](kj::Exception&&) { return false; })
                             .exclusiveJoin(stop.addBranch().then([] { return true; }))
                             .wait(io_.waitScope);
    end();
    if (stopped) return;
  }
}

// One connection's life: the watch in place, until the daemon goes away.
kj::Promise<void> LocalWatch::session() {
  return client_->status()
      .then([this](Client::Status status) {
        version_ = status.version;
        return client_->watch("", [this](const std::vector<Client::Change>& changes, bool initial) {
          changed(changes, initial);
        });
      })
      .then([this](Client::Watch watch) {
        watch_.emplace(kj::mv(watch));
        backoff_ = kFirstBackoff;
        // Whatever happens to the watch, the daemon's table is gone from view
        // only with the connection.
        // The mirror hears of it now; the client goes in end(), outside its own promise.
        return client_->onDisconnect().then([this] {
          mirror_.post({LocalChange::Kind::Gone});
          goneTold_ = true;
        });
      });
}

// The daemon is gone: its entries leave the catalogue now.
void LocalWatch::end() {
  tail_ = kj::READY_NOW;
  watch_.reset();
  if (client_ && !goneTold_) mirror_.post({LocalChange::Kind::Gone});
  client_.reset();
  goneTold_ = false;
}

void LocalWatch::changed(const std::vector<Client::Change>& changes, bool initial) {
  tail_ = tail_.then([this, changes, initial]() mutable { return process(std::move(changes), initial); })
              .eagerlyEvaluate([](kj::Exception&&) {});
}

// The first batch is taken as the whole table, read with every entry's holder
// and age; each later one becomes a change per id, in the batch's order, a
// registered id looked up for its holder. An id gone by then has its removal
// in a later batch.
kj::Promise<void> LocalWatch::process(std::vector<Client::Change> changes, bool initial) {
  if (!client_) return kj::READY_NOW;
  if (initial) {
    return client_->entries("").then([this](std::vector<Client::Entry> entries) {
      LocalChange table{LocalChange::Kind::Table};
      table.version = version_;
      for (const Client::Entry& entry : entries) table.table[entry.id] = Record(entry);
      mirror_.post(std::move(table));
    });
  }
  auto lookups = kj::heapArrayBuilder<kj::Promise<std::optional<Client::Entry>>>(changes.size());
  for (const Client::Change& change : changes) {
    if (change.kind == Client::Change::Kind::Removed) {
      lookups.add(std::optional<Client::Entry>());
    } else {
      lookups.add(client_->lookup(change.id).then([](Client::Entry entry) { return std::optional(std::move(entry)); }));
    }
  }
  return kj::joinPromises(lookups.finish())
      .then([this, changes = std::move(changes)](kj::Array<std::optional<Client::Entry>> found) {
        for (size_t i = 0; i < changes.size(); ++i) {
          if (changes[i].kind == Client::Change::Kind::Removed) {
            mirror_.post({LocalChange::Kind::Removed, changes[i].id});
          } else if (found[i] && found[i]->present) {
            LocalChange set{LocalChange::Kind::Set, changes[i].id};
            set.entry = Record(*found[i]);
            mirror_.post(std::move(set));
          }
        }
      });
}

}  // namespace monreg::catalogue
