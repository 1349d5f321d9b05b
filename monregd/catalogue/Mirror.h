// The etcd side of monreg-catalogue: it keeps this host's part of the
// catalogue equal to the local table it is told of, under one lease kept
// alive at a third of its time to live. Runs on a thread of its own with its
// own event loop, so that etcd's latency and failures never hold up the
// watch of the local daemon; other threads only post() to it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CatalogueFormat.h"
#include "Settings.h"

namespace monreg::catalogue {

// What the local daemon's watch reports.
struct LocalChange {
  enum class Kind {
    Table,    // the whole table (a new watch): `table`, and `version` of the daemon
    Set,      // `id` registered: `entry`
    Removed,  // `id` gone
    Gone,     // the daemon went away: its entries leave the catalogue at once
    Stop,     // the mirror ends, its entries with it
  };
  Kind kind = Kind::Set;
  std::string id;
  EntryRecord entry;
  std::map<std::string, EntryRecord> table;
  std::string version;
};

class Mirror final {
 public:
  explicit Mirror(Settings settings);
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  // Any thread: queues a change, taken in order.
  void post(LocalChange change);

  // Runs until a Stop is taken: mirrors every change, retrying with capped
  // backoff while etcd fails and then making the catalogue equal to the
  // table again.
  void run();

 private:
  using Clock = std::chrono::steady_clock;
  struct Loop;

  struct Preempted;
  std::vector<LocalChange> take(Clock::time_point until);
  bool endQueued();
  // Applies the changes to the table; false once a Stop is among them.
  bool apply(Loop& loop, std::vector<LocalChange> changes);
  void revoke(Loop& loop);
  void keepAliveIfDue(Loop& loop);
  void resync(Loop& loop);
  void writeDirty(Loop& loop);
  void write(Loop& loop, std::vector<std::pair<std::string, std::optional<std::string>>> ops);
  void report(const std::string& what);

  const Settings settings_;

  std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<LocalChange> queue_;

  // The local table as last told, and what is owed to etcd.
  bool daemonUp_ = false;
  std::map<std::string, EntryRecord> table_;
  HostRecord host_;
  std::int64_t lease_ = 0;
  bool synced_ = false;  // etcd holds the table under lease_, but for `dirty_`
  std::map<std::string, std::optional<std::string>> dirty_;  // key -> value, none: delete
  Clock::time_point keepAliveAt_{};
  bool failing_ = false;
  std::string lastReport_;
};

}  // namespace monreg::catalogue
