// One user's floods against a real daemon with a small memory budget:
// replies it never reads, on many connections at once, and watches whose
// watchers never take a batch while root registers many ids. The daemon
// stays within its budget, other users are served and lose nothing, and a
// watch that falls behind past the budget ends, saying why; the client's
// watch and monreg watch then start again from a fresh snapshot.
#include <gtest/gtest.h>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/io.h>
#include <kj/vector.h>
#include <monregd/Directory.capnp.h>
#include <monregd/NameService.capnp.h>
#include <monregd/TeleoMon.capnp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"
#include "RawConnection.h"
#include "Wire.h"

namespace {

using namespace harness;
using Clock = std::chrono::steady_clock;

constexpr long kUserBudget = 8L << 20;
constexpr long kDaemonBudget = 32L << 20;
// What the daemon may grow by beside the bytes its budget counts: the
// connections and watches themselves, allocator slack; under a sanitizer,
// its own records of every allocation as well.
#if defined(__SANITIZE_THREAD__)
constexpr long kMargin = 192L << 20;
#else
constexpr long kMargin = kSanitized ? 320L << 20 : 24L << 20;
#endif
constexpr uid_t kOtherUid = 65534;

// The daemon learns a Unix peer's user from the credentials it connected
// with: sockets opened in this scope belong to `uid`.
class AsUser {
 public:
  explicit AsUser(uid_t uid) { EXPECT_EQ(::seteuid(uid), 0); }
  ~AsUser() { EXPECT_EQ(::seteuid(0), 0); }
};

kj::AutoCloseFd ConnectAs(const std::string& address, uid_t uid) {
  AsUser as(uid);
  const std::string path = address.substr(address.find(':') + 1);
  kj::AutoCloseFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  path.copy(un.sun_path, sizeof(un.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&un), sizeof(un)) != 0) ADD_FAILURE() << "connect: " << errno;
  return fd;
}

class Budget : public ::testing::Test {
 protected:
  Budget()
      : daemon({}, {},
               {{"MONREGD_USER_MAX_BYTES", std::to_string(kUserBudget)},
                {"MONREGD_MAX_BYTES", std::to_string(kDaemonBudget)},
                {"MONREGD_MAX_ENTRIES", "32768"},
                {"MONREGD_MAX_TOTAL_ID_BYTES", std::to_string(2 << 20)}}) {
    daemon.openToEveryone();
  }

  long rss() { return ResidentBytes(daemon.process().pid()); }

  // Root registers `count` ids of its own while the flood goes on, one at a
  // time: each is answered, and the slowest answer is what it reports.
  std::chrono::milliseconds registerMany(View& view, const std::string& prefix, int count) {
    auto slowest = Clock::duration::zero();
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      view.registerNone(prefix + std::to_string(i));
      slowest = std::max(slowest, Clock::now() - start);
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(slowest);
  }

  Daemon daemon;
};

// Another user fills the registry within its quotas, then opens many
// connections that each ask for the whole registry many times and read
// nothing: every reply is the registry's size.
TEST_F(Budget, RepliesNobodyReadsStayWithinTheUsersBudget) {
  constexpr int kIds = 1000;
  constexpr int kConnections = 16;
  constexpr int kListsEach = 70;
  const auto owner = StartPeer(daemon, {"register", "kept"});
  View view(daemon);

  {
    RawConnection filler = [&] {
      AsUser as(kOtherUid);
      return RawConnection(daemon.address());
    }();
    std::string calls = wire::Opening();
    for (int i = 0; i < kIds; ++i) {
      calls += wire::RegisterNone(wire::kRegistryQuestion + 1 + i, std::string(240, 'x') + std::to_string(10000 + i));
    }
    ASSERT_EQ(filler.send(calls, 10s), RawConnection::Sent::All);
    ASSERT_TRUE(Eventually([&] { return filler.drain() && view.list().size() == kIds + 1; }, 10s));
  }

  const long before = rss();
  std::vector<std::unique_ptr<RawConnection>> flood;
  {
    AsUser as(kOtherUid);
    for (int i = 0; i < kConnections; ++i) flood.push_back(std::make_unique<RawConnection>(daemon.address()));
  }
  std::string lists = wire::Opening();
  for (int i = 0; i < kListsEach; ++i) lists += wire::List(wire::kRegistryQuestion + 1 + i);
  for (auto& raw : flood) raw->send(lists, 200ms);

  // Meanwhile root is answered, and its entries stay.
  const auto slowest = registerMany(view, "root-", 200);
  long peak = rss();
  for (const auto until = Clock::now() + 2s; Clock::now() < until;) {
    peak = std::max(peak, rss());
    std::this_thread::sleep_for(20ms);
  }
  std::printf("daemon %ld -> %ld KiB under the flood; root's slowest register %lld ms\n", before >> 10, peak >> 10,
              static_cast<long long>(slowest.count()));
  EXPECT_LT(peak - before, kUserBudget + kMargin);
  EXPECT_LT(slowest, 2s);
  EXPECT_TRUE(view.holdsObject("kept"));
  const auto ids = view.list();
  EXPECT_EQ(ids.size(), kIds + 1 + 200u);
  EXPECT_TRUE(std::binary_search(ids.begin(), ids.end(), "root-199"));

  // Once its unread replies are gone, the user is read from and answered
  // again: nothing stays charged to it.
  flood.clear();
  auto stream = view.io().lowLevelProvider->wrapSocketFd(ConnectAs(daemon.address(), kOtherUid));
  capnp::TwoPartyClient client(*stream);
  auto lookUp = client.bootstrap().castAs<rpc::NameService>().getRequest();
  lookUp.setName("TeleoMon.Registry");
  auto registry = lookUp.send().getObj().castAs<TeleoMon::Registry>();
  auto listed = registry.listRequest().send().then([](auto response) { return response.getIds().size(); });
  auto timedOut = view.io().provider->getTimer().afterDelay(5 * kj::SECONDS).then([] { return 0u; });
  EXPECT_EQ(listed.exclusiveJoin(kj::mv(timedOut)).wait(view.waitScope()), kIds + 1 + 200u);
}

// A watcher that takes no batch until it is let go, and hears when its
// watch is ended: a watcher's calls come one at a time, so only after that.
class StuckWatcher final : public monreg::Watcher::Server {
 public:
  StuckWatcher(std::mutex& mutex, std::vector<std::string>& reasons,
               kj::Vector<kj::Own<kj::PromiseFulfiller<void>>>& stuck)
      : mutex_(mutex), reasons_(reasons), stuck_(stuck) {}

  kj::Promise<void> changed(ChangedContext) override {
    auto paf = kj::newPromiseAndFulfiller<void>();
    stuck_.add(kj::mv(paf.fulfiller));
    return kj::mv(paf.promise);
  }
  kj::Promise<void> ended(EndedContext context) override {
    std::lock_guard lock(mutex_);
    reasons_.emplace_back(context.getParams().getReason().cStr());
    return kj::READY_NOW;
  }

 private:
  std::mutex& mutex_;
  std::vector<std::string>& reasons_;
  kj::Vector<kj::Own<kj::PromiseFulfiller<void>>>& stuck_;
};

// Another user's client, on a thread of its own, that holds `count` watches
// of every id with watchers that never take a batch, until it is stopped.
class StuckWatches {
 public:
  StuckWatches(const std::string& address, int count) : thread_([this, address, count] { run(address, count); }) {
    started_.get_future().wait();
  }
  ~StuckWatches() {
    stop_.set_value();
    thread_.join();
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  // The watchers take the batches they hold, and any after.
  void letGo() { letGo_ = true; }

 private:
  void run(const std::string& address, int count) {
    auto io = kj::setupAsyncIo();
    auto stream = io.lowLevelProvider->wrapSocketFd(ConnectAs(address, kOtherUid));
    capnp::TwoPartyClient client(*stream);
    auto lookUp = client.bootstrap().castAs<rpc::NameService>().getRequest();
    lookUp.setName("TeleoMon.Registry");
    auto directory = lookUp.send().getObj().castAs<monreg::Directory>();
    kj::Vector<kj::Own<kj::PromiseFulfiller<void>>> stuck;
    std::vector<monreg::Subscription::Client> subscriptions;
    for (int i = 0; i < count; ++i) {
      auto request = directory.watchRequest();
      request.setPrefix("");
      request.setWatcher(kj::heap<StuckWatcher>(mutex_, reasons_, stuck));
      subscriptions.push_back(request.send().wait(io.waitScope).getSubscription());
    }
    started_.set_value();
    auto stopped = stop_.get_future();
    while (stopped.wait_for(0s) != std::future_status::ready) {
      io.provider->getTimer().afterDelay(5 * kj::MILLISECONDS).wait(io.waitScope);
      if (!letGo_) continue;
      for (auto& batch : stuck) batch->fulfill();
      stuck.clear();
    }
  }

  std::mutex mutex_;
  std::vector<std::string> reasons_;
  std::atomic<bool> letGo_{false};
  std::promise<void> started_;
  std::promise<void> stop_;
  std::thread thread_;
};

// The other user's watches fall behind while root registers many ids: their
// pending changes are its to pay for, and the watches end when its budget is
// full. Root's registers are answered all along.
TEST_F(Budget, WatchesThatNeverTakeABatchEndWithinTheUsersBudget) {
  constexpr int kWatches = 256;
  constexpr int kIds = 5000;
  View view(daemon);
  const long before = rss();
  std::optional<StuckWatches> watches(std::in_place, daemon.address(), kWatches);

  long peak = rss();
  auto slowest = Clock::duration::zero();
  for (int i = 0; i < kIds; ++i) {
    const auto start = Clock::now();
    view.registerNone("changed-" + std::string(48, 'y') + std::to_string(i));
    slowest = std::max(slowest, Clock::now() - start);
    if (i % 100 == 0) peak = std::max(peak, rss());
  }
  peak = std::max(peak, rss());
  std::printf("daemon %ld -> %ld KiB under %d stuck watches; root's slowest register %lld ms\n", before >> 10,
              peak >> 10, kWatches,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()));
  EXPECT_LT(peak - before, kUserBudget + kMargin);
  EXPECT_LT(slowest, 2s);
  EXPECT_EQ(view.list().size(), static_cast<std::size_t>(kIds));

  watches->letGo();
  ASSERT_TRUE(Eventually([&] { return !watches->reasons().empty(); }, 5s)) << "no watch was told it ended";
  EXPECT_NE(watches->reasons().front().find("behind"), std::string::npos) << watches->reasons().front();
  EXPECT_NE(watches->reasons().front().find("watch again"), std::string::npos) << watches->reasons().front();

  // What the watches held is given back once they are gone (how much of it
  // the allocator returns to the system is for the report, not a bound).
  watches.reset();
  std::this_thread::sleep_for(1s);
  std::printf("daemon at %ld KiB once the watches are gone\n", rss() >> 10);
}

// A registry and a budget small enough that one watch falls behind past its
// user's budget within a few thousand changes (the budget still holds a
// full registry's list).
using State = std::map<std::string, bool>;  // id -> holds an object

class StallingMirror;

class FallingBehind : public ::testing::Test {
 protected:
  explicit FallingBehind(std::map<std::string, std::string> settings = {}) : daemon({}, {}, With(settings)) {
    daemon.openToEveryone();
  }
  static std::map<std::string, std::string> With(std::map<std::string, std::string> settings) {
    settings.insert({{"MONREGD_USER_MAX_BYTES", std::to_string(1 << 20)},
                     {"MONREGD_MAX_ENTRIES", "4096"},
                     {"MONREGD_MAX_TOTAL_ID_BYTES", std::to_string(256 << 10)}});
    return settings;
  }

  class Object final : public TeleoMon::T::Server {};

  // Root's ids `prefix`0.. with objects, over a connection of their own:
  // they go all at once when it is dropped.
  std::unique_ptr<monreg::Client> holdObjects(const std::string& prefix, int count) {
    auto client = std::make_unique<monreg::Client>(view.io(), daemon.address());
    kj::Vector<kj::Promise<void>> sent;
    for (int i = 0; i < count; ++i) {
      auto request = client->registry().registerRequest();
      request.setId(prefix + std::to_string(i));
      request.setObj(kj::heap<Object>());
      sent.add(request.send().ignoreResult());
    }
    kj::joinPromises(sent.releaseAsArray()).wait(view.waitScope());
    return client;
  }

  std::uint64_t watches() { return view.client().status().wait(view.waitScope()).watches; }

  // Rounds of new ids registered and removed, each a change the stalled
  // watchers have yet to hear, until the daemon holds none of their watches.
  bool churnUntilNoWatchIsLeft() {
    for (int round = 0; round < 12; ++round) {
      holdObjects("churn" + std::to_string(round) + "-" + std::string(32, 'c'), 1500).reset();
      if (Eventually([&] { return watches() == 0; }, 500ms)) return true;
    }
    return false;
  }

  // The mirror, in step with the registry, is stalled on its next batch and
  // kept so until the daemon has ended its watch for falling behind.
  void stallUntilEnded(StallingMirror& mirror);

  State truth() {
    State state;
    for (const auto& entry : view.client().entries().wait(view.waitScope())) state[entry.id] = entry.hasObject;
    return state;
  }

  Daemon daemon;
  View view{daemon};
};

// Another user's client on a thread of its own, whose watch of every id
// keeps a mirror of the registry. Once told to stall, its callback holds up
// its loop on the next change until it is told to resume.
class StallingMirror {
 public:
  explicit StallingMirror(const std::string& address) : thread_([this, address] { run(address); }) {
    started_.get_future().wait();
  }
  ~StallingMirror() {
    resume();
    stop_ = true;
    thread_.join();
  }

  void stallNext() {
    std::lock_guard lock(mutex_);
    stall_ = true;
  }
  void resume() {
    std::lock_guard lock(mutex_);
    stall_ = false;
    wake_.notify_all();
  }
  bool stalled() {
    std::lock_guard lock(mutex_);
    return stalled_;
  }
  State state() {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::vector<std::string> reasons() {
    std::lock_guard lock(mutex_);
    return reasons_;
  }
  // Initial batches heard since the last restart.
  int freshBatches() {
    std::lock_guard lock(mutex_);
    return freshBatches_;
  }

 private:
  void run(const std::string& address) {
    auto io = kj::setupAsyncIo();
    std::optional<monreg::Client> client;
    {
      AsUser as(kOtherUid);
      client.emplace(io, address);
    }
    auto watch = client
                     ->watch(
                         "", [this](const auto& changes, bool initial) { heard(changes, initial); },
                         [this](const std::string& reason) {
                           std::lock_guard lock(mutex_);
                           reasons_.push_back(reason);
                           state_.clear();
                           freshBatches_ = 0;
                         })
                     .wait(io.waitScope);
    started_.set_value();
    while (!stop_) io.provider->getTimer().afterDelay(5 * kj::MILLISECONDS).wait(io.waitScope);
  }

  void heard(const std::vector<monreg::Client::Change>& changes, bool initial) {
    std::unique_lock lock(mutex_);
    if (!initial && stall_) {
      stalled_ = true;
      wake_.wait_for(lock, 30s, [this] { return !stall_; });
    }
    if (!reasons_.empty() && initial) ++freshBatches_;
    for (const auto& change : changes) {
      if (change.kind == monreg::Client::Change::Kind::Removed) {
        state_.erase(change.id);
      } else {
        state_[change.id] = change.hasObject;
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stall_ = false;
  bool stalled_ = false;
  State state_;
  std::vector<std::string> reasons_;
  int freshBatches_ = 0;
  std::atomic<bool> stop_{false};
  std::promise<void> started_;
  std::thread thread_;
};

void FallingBehind::stallUntilEnded(StallingMirror& mirror) {
  ASSERT_TRUE(Eventually([&] { return mirror.state() == truth(); }, 5s));
  mirror.stallNext();
  view.registerNone("stall");
  ASSERT_TRUE(Eventually([&] { return mirror.stalled(); }, 5s));
  ASSERT_TRUE(churnUntilNoWatchIsLeft()) << "the stalled watch was never ended";
}

// The client's watch falls behind while its callback is held up, and the
// daemon ends it; once the callback returns, the watch starts again by
// itself: the caller hears why, then a fresh snapshot, and its mirror ends
// up as the registry is, with the entries removed meanwhile gone.
TEST_F(FallingBehind, AClientWatchStartsAgainFromAFreshSnapshot) {
  auto early = holdObjects("early-", 10);
  view.registerNone("kept");
  StallingMirror mirror(daemon.address());
  ASSERT_NO_FATAL_FAILURE(stallUntilEnded(mirror));
  early.reset();  // removed while no watch tells the mirror
  view.registerNone("late");
  mirror.resume();

  ASSERT_TRUE(Eventually([&] { return mirror.state() == truth(); }, 10s));
  ASSERT_EQ(mirror.reasons().size(), 1u);
  EXPECT_NE(mirror.reasons()[0].find("behind"), std::string::npos) << mirror.reasons()[0];
  EXPECT_NE(mirror.reasons()[0].find("watch again"), std::string::npos) << mirror.reasons()[0];
  EXPECT_GT(mirror.freshBatches(), 0) << "the fresh snapshot came as changes";
  EXPECT_EQ(watches(), 1u);

  // The new watch goes on with the changes after its snapshot.
  view.registerNone("after");
  EXPECT_TRUE(Eventually([&] { return mirror.state() == truth(); }, 5s));
  EXPECT_EQ(mirror.state().count("after"), 1u);
}

// The same with one watch per user: the one the watch ended freed can be
// taken before the client watches again.
class FallingBehindOneWatch : public FallingBehind {
 protected:
  FallingBehindOneWatch() : FallingBehind({{"MONREGD_USER_MAX_WATCHES", "1"}}) {}
};

// A new watch refused (the user's last watch taken meanwhile) is asked for
// again until the daemon takes it.
TEST_F(FallingBehindOneWatch, ARefusedNewWatchIsAskedForAgain) {
  view.registerNone("kept");
  StallingMirror mirror(daemon.address());
  ASSERT_NO_FATAL_FAILURE(stallUntilEnded(mirror));

  std::optional<monreg::Client> other;
  {
    AsUser as(kOtherUid);
    other.emplace(view.io(), daemon.address());
  }
  std::optional<monreg::Client::Watch> taken(other->watch("x", [](const auto&, bool) {}).wait(view.waitScope()));
  mirror.resume();
  ASSERT_TRUE(Eventually([&] { return !mirror.reasons().empty(); }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(mirror.freshBatches(), 0) << "a second watch of a user allowed one";

  taken.reset();
  view.registerNone("late");
  EXPECT_TRUE(Eventually([&] { return mirror.state() == truth(); }, 10s));
  EXPECT_GT(mirror.freshBatches(), 0);
  EXPECT_EQ(watches(), 1u);
}

// monreg watch, stopped while the registry changes, falls behind until the
// daemon ends its watch; once it runs again it says so on standard error,
// prints the fresh snapshot as "present" lines and goes on with the changes.
TEST_F(FallingBehind, MonregWatchPrintsTheFreshSnapshotAfterItsWatchEnds) {
  struct Form {
    const char* option;
    std::function<std::string(const std::string& id, const char* change)> line;
    const char* ended;  // the line before the fresh snapshot's, nullptr: none
  };
  const Form forms[] = {
      {nullptr, [](const std::string& id, const char* change) { return id + "\t" + change + "\tnone"; }, nullptr},
      {"--json",
       [](const std::string& id, const char* change) {
         return "{\"id\": \"" + id + "\", \"change\": \"" + change + "\", \"object\": false}";
       },
       "{\"ended\": \"watch of \\\"\\\" ended: its watcher is "},
  };
  view.registerNone("kept");
  auto early = holdObjects("early-", 3);
  const std::string id = std::to_string(kOtherUid);
  std::vector<std::unique_ptr<Child>> watchers;
  for (const Form& form : forms) {
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     CliPath(), "watch"};
    if (form.option != nullptr) argv.push_back(form.option);
    watchers.push_back(std::make_unique<Child>(argv, daemon.env()));
    // "early-0".."early-2" then "kept", in order of id.
    for (int i = 0; i < 3; ++i) watchers.back()->readLine();
    watchers.back()->expectLine(form.line("kept", "present"));
  }
  for (auto& watcher : watchers) watcher->signal(SIGSTOP);
  ASSERT_TRUE(churnUntilNoWatchIsLeft()) << "the stopped watches were never ended";
  early.reset();
  view.registerNone("late");
  ASSERT_TRUE(Eventually([&] { return truth() == State{{"kept", false}, {"late", false}}; }, 5s));
  for (auto& watcher : watchers) watcher->signal(SIGCONT);

  for (std::size_t i = 0; i < watchers.size(); ++i) {
    SCOPED_TRACE(forms[i].option != nullptr ? forms[i].option : "text");
    // What the watch heard before it ended, then the fresh snapshot.
    std::vector<std::string> lines;
    const std::string last = forms[i].line("late", "present");
    for (int n = 0; n < 20000; ++n) {
      auto line = watchers[i]->readLine();
      ASSERT_TRUE(line) << "no fresh snapshot";
      lines.push_back(*line);
      if (*line == last) break;
    }
    ASSERT_GE(lines.size(), forms[i].ended != nullptr ? 3u : 2u);
    EXPECT_EQ(lines.back(), last);
    EXPECT_EQ(lines[lines.size() - 2], forms[i].line("kept", "present"));
    if (forms[i].ended != nullptr) {
      EXPECT_EQ(lines[lines.size() - 3].rfind(forms[i].ended, 0), 0u) << lines[lines.size() - 3];
    }
  }
  view.registerNone("after");
  for (std::size_t i = 0; i < watchers.size(); ++i) {
    SCOPED_TRACE(forms[i].option != nullptr ? forms[i].option : "text");
    Child& watcher = *watchers[i];
    watcher.expectLine(forms[i].line("after", "registered"));
    watcher.signal(SIGINT);
    const auto status = watcher.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    EXPECT_NE(watcher.errors().find("behind"), std::string::npos) << watcher.errors();
    EXPECT_NE(watcher.errors().find("; watching again\n"), std::string::npos) << watcher.errors();
  }
}

}  // namespace
