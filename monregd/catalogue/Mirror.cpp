#include "Mirror.h"

#include <kj/async-io.h>

#include <algorithm>
#include <iostream>

#include "Etcd.h"
#include "runtime/rpc/Tls.h"

namespace monreg::catalogue {
namespace {

// At most this many operations go in one transaction: etcd's default bound
// (--max-txn-ops).
constexpr size_t kOpsPerTxn = 128;
// A long write keeps this many transactions in flight.
constexpr size_t kTxnsInFlight = 4;
// A resync reads the catalogue's ids this many keys at a time.
constexpr std::int64_t kRangePage = 2000;
constexpr auto kFirstBackoff = std::chrono::milliseconds(100);
constexpr auto kMaxBackoff = std::chrono::seconds(2);

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::optional<rpc::TlsSettings> EtcdTls(const Settings& settings) {
  for (const std::string& url : settings.urls) {
    if (url.rfind("https://", 0) != 0) continue;
    return rpc::TlsSettings::Load({settings.tls.certificate, settings.tls.key, settings.tls.authority});
  }
  return std::nullopt;
}

}  // namespace

struct Mirror::Loop {
  kj::AsyncIoContext io = kj::setupAsyncIo();
  etcd::Client etcd;
  std::chrono::milliseconds backoff = kFirstBackoff;
  Clock::time_point retryAt{};

  explicit Loop(const Settings& settings) : etcd(io, settings.urls, EtcdTls(settings)) {}
  template <typename T>
  T wait(kj::Promise<T> promise) {
    return promise.wait(io.waitScope);
  }
};

Mirror::Mirror(Settings settings) : settings_(std::move(settings)) {}

void Mirror::post(LocalChange change) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(change));
  }
  posted_.notify_one();
}

std::vector<LocalChange> Mirror::take(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  posted_.wait_until(lock, until, [&] { return !queue_.empty(); });
  std::vector<LocalChange> taken(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
  queue_.clear();
  return taken;
}

void Mirror::report(const std::string& what) {
  if (what == lastReport_) return;
  lastReport_ = what;
  std::cerr << "monreg-catalogue: " << what << std::endl;
}

bool Mirror::apply(Loop& loop, std::vector<LocalChange> changes) {
  for (LocalChange& change : changes) {
    switch (change.kind) {
      case LocalChange::Kind::Table:
        daemonUp_ = true;
        table_ = std::move(change.table);
        host_ = {settings_.advertise, change.version, NowMs()};
        synced_ = false;
        dirty_.clear();
        break;
      case LocalChange::Kind::Set:
        table_[change.id] = change.entry;
        if (synced_) dirty_[IdKey(change.id, settings_.host)] = Encode(change.entry);
        break;
      case LocalChange::Kind::Removed:
        table_.erase(change.id);
        if (synced_) dirty_[IdKey(change.id, settings_.host)] = std::nullopt;
        break;
      case LocalChange::Kind::Gone:
        daemonUp_ = false;
        table_.clear();
        dirty_.clear();
        revoke(loop);
        break;
      case LocalChange::Kind::Stop:
        revoke(loop);
        return false;
    }
  }
  return true;
}

// The host's keys leave the catalogue with their lease. When etcd cannot be
// reached the lease expires by itself; a new one is granted for the next table.
void Mirror::revoke(Loop& loop) {
  if (lease_ != 0) {
    try {
      loop.wait(loop.etcd.revoke(lease_));
    } catch (const kj::Exception& e) {
      report(std::string("could not revoke the lease, which expires by itself: ") + e.getDescription().cStr());
    }
  }
  lease_ = 0;
  synced_ = false;
}

void Mirror::keepAliveIfDue(Loop& loop) {
  if (lease_ == 0 || Clock::now() < keepAliveAt_) return;
  const std::int64_t ttl = loop.wait(loop.etcd.keepAlive(lease_));
  if (ttl <= 0) {
    // Expired during an outage: everything is put again under a new lease.
    lease_ = 0;
    synced_ = false;
    throw std::runtime_error("the lease expired");
  }
  keepAliveAt_ = Clock::now() + settings_.ttl / 3;
}

// A long write (a resync, a burst) stops between transactions when the
// daemon has gone or the mirror is to stop, so that the lease is revoked at
// once instead of after the rest; the table is written afresh later anyway.
struct Mirror::Preempted {};

bool Mirror::endQueued() {
  std::lock_guard lock(mutex_);
  return std::any_of(queue_.begin(), queue_.end(), [](const LocalChange& change) {
    return change.kind == LocalChange::Kind::Gone || change.kind == LocalChange::Kind::Stop;
  });
}

// The transactions of one write hold distinct keys (the latest state of
// each), so that their order among themselves changes nothing a reader can
// see of any id: all but the first go several at a time. The first goes
// alone, so that a host's record is in before its entries.
void Mirror::write(Loop& loop, std::vector<std::pair<std::string, std::optional<std::string>>> ops) {
  std::vector<std::vector<etcd::Op>> txns;
  for (size_t start = 0; start < ops.size(); start += kOpsPerTxn) {
    std::vector<etcd::Op>& txn = txns.emplace_back();
    for (size_t i = start; i < std::min(ops.size(), start + kOpsPerTxn); ++i) {
      etcd::Op op;
      op.key = std::move(ops[i].first);
      if (ops[i].second) {
        op.value = std::move(*ops[i].second);
        op.lease = lease_;
      } else {
        op.kind = etcd::Op::Kind::Delete;
      }
      txn.push_back(std::move(op));
    }
  }
  for (size_t start = 0; start < txns.size();) {
    if (endQueued()) throw Preempted{};
    keepAliveIfDue(loop);
    const size_t window = start == 0 ? 1 : kTxnsInFlight;
    auto sent = kj::heapArrayBuilder<kj::Promise<std::int64_t>>(std::min(window, txns.size() - start));
    for (size_t i = start; i < std::min(txns.size(), start + window); ++i) sent.add(loop.etcd.txn(txns[i]));
    start += sent.size();
    loop.wait(kj::joinPromises(sent.finish()));
  }
}

void Mirror::writeDirty(Loop& loop) {
  if (dirty_.empty()) return;
  std::vector<std::pair<std::string, std::optional<std::string>>> ops(dirty_.begin(), dirty_.end());
  write(loop, std::move(ops));
  dirty_.clear();
}

// Makes this host's part of the catalogue equal to the table under lease_:
// puts what is missing, different or under another lease, deletes what is
// stale.
void Mirror::resync(Loop& loop) {
  const std::string suffix = "/" + settings_.host;
  std::map<std::string, etcd::KeyValue> present;
  const std::string idsEnd = etcd::PrefixEnd(std::string(kIdsPrefix));
  std::string from(kIdsPrefix);
  std::int64_t revision = 0;
  for (;;) {
    keepAliveIfDue(loop);
    etcd::Client::Range page = loop.wait(loop.etcd.range(from, idsEnd, kRangePage, revision));
    if (revision == 0) revision = page.revision;
    for (etcd::KeyValue& kv : page.kvs) {
      if (kv.key.size() > suffix.size() && kv.key.ends_with(suffix)) present[kv.key] = kv;
    }
    if (!page.more || page.kvs.empty()) break;
    from = page.kvs.back().key + '\0';
  }
  const std::string hostKey = HostKey(settings_.host);
  etcd::Client::Range hosts = loop.wait(loop.etcd.range(hostKey, hostKey + '\0'));
  for (etcd::KeyValue& kv : hosts.kvs) present[kv.key] = kv;

  std::map<std::string, std::string> wanted;
  wanted[hostKey] = Encode(host_);
  for (const auto& [id, entry] : table_) wanted[IdKey(id, settings_.host)] = Encode(entry);

  std::vector<std::pair<std::string, std::optional<std::string>>> ops;
  // The host's record first, so that a reader that sees an entry finds its host.
  ops.emplace_back(hostKey, wanted[hostKey]);
  for (const auto& [key, value] : wanted) {
    if (key == hostKey) continue;
    const auto at = present.find(key);
    if (at == present.end() || at->second.value != value || at->second.lease != lease_) ops.emplace_back(key, value);
  }
  for (const auto& [key, kv] : present) {
    if (!wanted.count(key)) ops.emplace_back(key, std::nullopt);
  }
  write(loop, std::move(ops));
}

void Mirror::run() {
  Loop loop(settings_);
  for (;;) {
    const auto now = Clock::now();
    Clock::time_point until = now + std::chrono::hours(1);
    if (failing_) {
      until = loop.retryAt;
    } else if (lease_ != 0) {
      until = keepAliveAt_;
    }
    if (!apply(loop, take(until))) return;
    if (!daemonUp_) continue;
    if (failing_ && Clock::now() < loop.retryAt) continue;
    try {
      if (lease_ == 0) {
        lease_ = loop.wait(loop.etcd.grant(settings_.ttl.count()));
        keepAliveAt_ = Clock::now() + settings_.ttl / 3;
        synced_ = false;
      }
      keepAliveIfDue(loop);
      if (!synced_) {
        dirty_.clear();
        resync(loop);
        synced_ = true;
      } else {
        writeDirty(loop);
      }
      if (failing_) report("etcd at " + loop.etcd.member() + " answers again; the catalogue holds this host's table");
      failing_ = false;
      loop.backoff = kFirstBackoff;
    } catch (const Preempted&) {
      synced_ = false;
      continue;
    } catch (const kj::Exception& e) {
      // First: kj's exceptions are std::exceptions too, whose what() holds a trace.
      if (etcd::LeaseGone(e.getDescription())) lease_ = 0;
      report(e.getDescription().cStr());
      synced_ = false;
      failing_ = true;
    } catch (const std::exception& e) {
      report(e.what());
      synced_ = false;
      failing_ = true;
    }
    if (failing_) {
      loop.retryAt = Clock::now() + loop.backoff;
      loop.backoff = std::min<std::chrono::milliseconds>(loop.backoff * 2, kMaxBackoff);
    }
  }
}

}  // namespace monreg::catalogue
