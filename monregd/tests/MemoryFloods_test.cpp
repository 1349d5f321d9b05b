// One user's floods against a real daemon with a small memory budget:
// replies it never reads, on many connections at once, and watches whose
// watchers never take a batch while root registers many ids. The daemon
// stays within its budget, other users are served and lose nothing, and a
// watch that falls behind past the budget ends, saying why.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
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

}  // namespace
