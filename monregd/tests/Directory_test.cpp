// The directory (monreg.Directory) against real daemon processes: look-ups
// that tell who holds and who exports an entry, sorted entries, status, and
// watches: snapshot then stream with nothing lost, coalescing for a watcher
// that is behind, and every way a watch ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;
using Change = monreg::Client::Change;
using State = std::map<std::string, bool>;  // id -> holds an object

std::string WatchPeerPath() { return WATCH_PEER_PATH; }

// What a watcher heard, and the registry's state as it follows from that.
struct Mirror {
  std::vector<std::vector<Change>> batches;
  std::vector<bool> initial;
  State state;

  monreg::Client::WatchCallback callback() {
    return [this](const std::vector<Change>& changes, bool isInitial) {
      batches.push_back(changes);
      initial.push_back(isInitial);
      for (const Change& change : changes) {
        if (change.kind == Change::Kind::Removed) {
          state.erase(change.id);
        } else {
          state[change.id] = change.hasObject;
        }
      }
    };
  }
};

class Directory : public ::testing::Test {
 protected:
  Daemon daemon;
  View view{daemon};
  monreg::Client& client() { return view.client(); }
  kj::WaitScope& ws() { return view.waitScope(); }

  // The registry's true state under `prefix`, from `entries`.
  State truth(const std::string& prefix = {}) {
    State state;
    for (const auto& entry : client().entries(prefix).wait(ws())) state[entry.id] = entry.hasObject;
    return state;
  }
  std::uint64_t watches() { return client().status().wait(ws()).watches; }
  static void Kill(std::unique_ptr<Child>& owner) {
    owner->signal(SIGKILL);
    owner->wait();
  }
};

TEST_F(Directory, LookupTellsNoEntryFromEntryWithoutObjectAndNamesItsPeers) {
  auto owner = StartPeer(daemon, {"register", "with-object"});
  auto self = StartPeer(daemon, {"registry", "daemon-object"});
  view.registerNone("without-object");

  struct Case {
    const char* id;
    bool present, hasObject;
    bool held;                      // a holder: this user
    const char* exporterAddress;    // nullptr: no exporter
    std::uint32_t exporterPid;
  };
  const Case cases[] = {
      {"absent", false, false, false, nullptr, 0},
      {"without-object", true, false, true, nullptr, 0},
      {"with-object", true, true, true, "unix", static_cast<std::uint32_t>(owner->pid())},
      {"daemon-object", true, true, true, "monregd", static_cast<std::uint32_t>(daemon.process().pid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const auto entry = client().lookup(c.id).wait(ws());
    EXPECT_EQ(entry.id, c.id);
    EXPECT_EQ(entry.present, c.present);
    EXPECT_EQ(entry.hasObject, c.hasObject);
    EXPECT_EQ(entry.obj.has_value(), c.hasObject);
    // The holder is a user, not a process.
    ASSERT_EQ(entry.holder.has_value(), c.held);
    if (entry.holder) {
      EXPECT_EQ(entry.holder->uid, ::getuid());
      EXPECT_EQ(entry.holder->pid, 0u);
      EXPECT_EQ(entry.holder->address, "uid:" + std::to_string(::getuid()));
    }
    ASSERT_EQ(entry.exporter.has_value(), c.exporterAddress != nullptr);
    if (entry.exporter) {
      EXPECT_EQ(entry.exporter->address, c.exporterAddress);
      EXPECT_EQ(entry.exporter->pid, c.exporterPid);
    }
  }
  // The object a look-up gives is the owner's own: it goes when the owner dies.
  Kill(owner);
  EXPECT_TRUE(Eventually([&] { return !client().lookup("with-object").wait(ws()).present; }));
}

TEST_F(Directory, EntriesAreThoseUnderThePrefixSortedWithTheirAge) {
  auto owner = StartPeer(daemon, {"register", "b/2", "a/1", "b/1", "b", "c"});
  view.registerNone("b/3");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {"a/1", "b", "b/1", "b/2", "b/3", "c"}},
      {"b", {"b", "b/1", "b/2", "b/3"}},
      {"b/", {"b/1", "b/2", "b/3"}},
      {"b/2", {"b/2"}},
      {"d", {}},
  };
  for (const auto& [prefix, expected] : cases) {
    std::vector<std::string> ids;
    for (const auto& entry : client().entries(prefix).wait(ws())) {
      ids.push_back(entry.id);
      EXPECT_TRUE(entry.present);
      EXPECT_FALSE(entry.obj.has_value()) << "entries come without their objects";
      EXPECT_EQ(entry.hasObject, entry.id != "b/3") << entry.id;
    }
    EXPECT_EQ(ids, expected) << "prefix \"" << prefix << "\"";
  }
  ::usleep(30000);
  view.registerNone("b/3");
  for (const auto& entry : client().entries("b/").wait(ws())) {
    if (entry.id == "b/3") {
      EXPECT_LT(entry.ageMs, 25u) << "age counts from the latest registration";
    } else {
      EXPECT_GE(entry.ageMs, 30u);
    }
  }
}

// A page of entriesFrom: the entries under the prefix after `after`, at
// most `limit`, and whether more follow them.
TEST_F(Directory, EntriesFromGivesAPageUnderThePrefixAfterAnId) {
  for (const char* id : {"", "a", "b", "b/1", "b/2", "b/3", "c"}) view.registerNone(id);
  struct Case {
    const char* prefix;
    const char* after;
    std::uint32_t limit;
    std::vector<std::string> ids;
    bool more;
  };
  const Case cases[] = {
      {"", "", 0, {"", "a", "b", "b/1", "b/2", "b/3", "c"}, false},
      {"", "", 2, {"", "a"}, true},
      {"", "a", 2, {"b", "b/1"}, true},
      {"b/", "", 0, {"b/1", "b/2", "b/3"}, false},
      {"b/", "b/1", 1, {"b/2"}, true},
      {"b/", "b/15", 5, {"b/2", "b/3"}, false},
      {"b/", "b/3", 0, {}, false},
      {"b", "a", 1, {"b"}, true},
      {"d", "", 0, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("prefix \"") + c.prefix + "\" after \"" + c.after + "\" limit " +
                 std::to_string(c.limit));
    auto request = client().directory().entriesFromRequest();
    request.setPrefix(c.prefix);
    request.setAfter(c.after);
    request.setLimit(c.limit);
    auto response = request.send().wait(ws());
    std::vector<std::string> ids;
    for (auto entry : response.getEntries()) {
      ids.push_back(entry.getId().cStr());
      EXPECT_FALSE(entry.hasObj()) << "pages come without objects";
      EXPECT_EQ(std::string(entry.getHolder().getAddress().cStr()), "uid:" + std::to_string(::getuid()));
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(response.getMore(), c.more);
  }
}

TEST_F(Directory, StatusCountsWhatTheDaemonDid) {
  auto before = client().status().wait(ws());
  EXPECT_EQ(before.version, PROJECT_VERSION);
  EXPECT_EQ(before.entries, 0u);
  EXPECT_EQ(before.registrations, 0u);
  EXPECT_EQ(before.watches, 0u);
  EXPECT_GE(before.connections, 1u);

  auto owner = StartPeer(daemon, {"register", "x", "y"});
  view.registerNone("z");
  view.registerNone("z");
  Mirror mirror;
  auto watch = client().watch("", mirror.callback()).wait(ws());
  auto during = client().status().wait(ws());
  EXPECT_EQ(during.entries, 3u);
  EXPECT_EQ(during.registrations, 4u) << "every registration, replacements included";
  EXPECT_EQ(during.watches, 1u);
  EXPECT_GE(during.connections, 2u);
  EXPECT_GE(during.uptimeMs, before.uptimeMs);

  Kill(owner);
  EXPECT_TRUE(Eventually([&] { return client().status().wait(ws()).removalsClosed == 1; }));
  EXPECT_EQ(client().status().wait(ws()).entries, 1u);
}

// The first batch is the snapshot; every later change follows in the order
// the daemon applied it.
TEST_F(Directory, WatchGivesTheSnapshotThenEveryChangeInOrder) {
  auto early = StartPeer(daemon, {"register", "w/a", "w/b", "other"});
  view.registerNone("w/none");
  Mirror mirror;
  auto watch = client().watch("w/", mirror.callback()).wait(ws());
  ASSERT_TRUE(view.pumpUntil([&] { return !mirror.batches.empty(); }));
  ASSERT_TRUE(mirror.initial[0]);
  EXPECT_EQ(mirror.state, (State{{"w/a", true}, {"w/b", true}, {"w/none", false}}));

  auto late = StartPeer(daemon, {"register", "w/c"});
  view.registerNone("w/d");
  view.registerNone("x/ignored");
  Kill(early);
  const State expected = {{"w/c", true}, {"w/d", false}, {"w/none", false}};
  ASSERT_TRUE(view.pumpUntil([&] { return mirror.state == expected; }));
  std::vector<std::string> heard;
  for (size_t i = 1; i < mirror.batches.size(); ++i) {
    EXPECT_FALSE(mirror.initial[i]);
    for (const Change& change : mirror.batches[i]) {
      heard.push_back(change.id + (change.kind == Change::Kind::Removed ? " removed" : " registered"));
    }
  }
  // The owner's two entries go together, in the order of its death's removal.
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_EQ(heard[0], "w/c registered");
  EXPECT_EQ(heard[1], "w/d registered");
  EXPECT_EQ((std::set<std::string>{heard[2], heard[3]}), (std::set<std::string>{"w/a removed", "w/b removed"}));
}

// Owners register and die all the while the watch starts: the snapshot and
// the stream together give the true state, whenever the watch began.
TEST_F(Directory, NoChangeFallsBetweenTheSnapshotAndTheStream) {
  std::vector<std::unique_ptr<Child>> owners;
  for (int i = 0; i < 8; ++i) {
    owners.push_back(std::make_unique<Child>(
        std::vector<std::string>{PeerPath(), "many", "200", "n" + std::to_string(i) + "-"}, daemon.env()));
  }
  Mirror mirror;
  auto watch = client().watch("n", mirror.callback()).wait(ws());
  for (auto& owner : owners) ASSERT_EQ(owner->readLine(), "ready");
  for (int i = 0; i < 8; i += 2) owners[i]->signal(SIGKILL);
  for (int i = 0; i < 8; i += 2) owners[i]->wait();
  ASSERT_TRUE(view.pumpUntil([&] { return mirror.state.size() == 4 * 200; }));
  view.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(mirror.state, truth("n"));
}

// A watcher whose `changed` calls do not return until the test says so.
class HeldWatcher final : public monreg::Watcher::Server {
 public:
  std::vector<std::vector<Change>> batches;
  std::vector<bool> initial;
  State state;
  kj::Own<kj::PromiseFulfiller<void>> release;  // of the call held now

  kj::Promise<void> changed(ChangedContext context) override {
    std::vector<Change> batch;
    for (auto change : context.getParams().getChanges()) {
      const bool removed = change.getKind() == monreg::Change::Kind::REMOVED;
      batch.push_back({change.getId().cStr(), removed ? Change::Kind::Removed : Change::Kind::Registered,
                       change.getHasObject()});
      if (removed) {
        state.erase(change.getId().cStr());
      } else {
        state[change.getId().cStr()] = change.getHasObject();
      }
    }
    batches.push_back(std::move(batch));
    initial.push_back(context.getParams().getInitial());
    auto paf = kj::newPromiseAndFulfiller<void>();
    release = kj::mv(paf.fulfiller);
    return kj::mv(paf.promise);
  }
};

// While a watcher's call is held, the daemon sends it nothing more and keeps
// one pending change per id: the next batch has each id once, at its latest.
// Few ids and many (the daemon finds a pending id by a scan, or by an index
// past 64).
class BehindWatcher : public Directory, public ::testing::WithParamInterface<int> {};

TEST_P(BehindWatcher, GetsOneLatestChangePerId) {
  auto held = kj::heap<HeldWatcher>();
  HeldWatcher& watcher = *held;
  auto request = client().directory().watchRequest();
  request.setPrefix("k");
  request.setWatcher(kj::mv(held));
  auto subscription = request.send().wait(ws()).getSubscription();
  ASSERT_TRUE(view.pumpUntil([&] { return watcher.batches.size() == 1; }));

  const int kIds = GetParam();
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kIds; ++i) view.registerNone("k" + std::to_string(i));
  }
  auto owner = StartPeer(daemon, {"register", "k3", "k7"});
  Kill(owner);
  ASSERT_TRUE(Eventually([&] { return truth("k").size() == static_cast<size_t>(kIds - 2); }));
  EXPECT_EQ(watcher.batches.size(), 1u) << "nothing is sent while a call is in flight";

  watcher.release->fulfill();
  ASSERT_TRUE(view.pumpUntil([&] { return watcher.batches.size() == 2; }));
  std::set<std::string> ids;
  for (const Change& change : watcher.batches[1]) EXPECT_TRUE(ids.insert(change.id).second) << change.id;
  EXPECT_EQ(ids.size(), static_cast<size_t>(kIds));
  EXPECT_EQ(watcher.state, truth("k"));
  watcher.release->fulfill();
}

INSTANTIATE_TEST_SUITE_P(FewAndMany, BehindWatcher, ::testing::Values(10, 200));

// A watcher that throws ends its watch, and so does one whose process dies,
// and dropping the subscription.
TEST_F(Directory, AWatchEndsWhenItsWatcherFailsDiesOrDropsIt) {
  {
    Mirror mirror;
    auto watch = client().watch("", mirror.callback()).wait(ws());
    EXPECT_EQ(watches(), 1u);
  }
  EXPECT_TRUE(Eventually([&] { return watches() == 0; })) << "dropping the subscription";

  auto watcher = std::make_unique<Child>(std::vector<std::string>{WatchPeerPath(), "print", ""}, daemon.env());
  ASSERT_EQ(watcher->readLine(), "initial 0");
  ASSERT_TRUE(Eventually([&] { return watches() == 1; }));
  Kill(watcher);
  EXPECT_TRUE(Eventually([&] { return watches() == 0; })) << "the watcher's process dies";

  int calls = 0;
  auto watch = client()
                   .watch("t",
                          [&](const std::vector<Change>&, bool initial) {
                            ++calls;
                            if (!initial) throw std::runtime_error("this watcher fails");
                          })
                   .wait(ws());
  ASSERT_TRUE(view.pumpUntil([&] { return calls == 1; }));
  EXPECT_EQ(watches(), 1u);
  view.registerNone("t1");
  ASSERT_TRUE(view.pumpUntil([&] { return calls == 2; }));
  EXPECT_TRUE(view.pumpUntil([&] { return watches() == 0; })) << "its changed threw";
  view.registerNone("t2");
  view.pumpUntil([] { return false; }, 100ms);
  EXPECT_EQ(calls, 2) << "an ended watch hears nothing more";
}

// A user who is not root holds at most the quota of watches at once; other
// users are unaffected.
TEST(DirectoryQuota, WatchesCountAgainstTheUsersQuota) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::uint64_t quota;
  };
  const Case cases[] = {{{}, 256}, {{{"MONREGD_USER_MAX_WATCHES", "10"}}, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quota);
    Daemon daemon("127.0.0.1:" + std::to_string(FreePort()), {}, c.settings);
    const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                               "--clear-groups"};
    auto argv = asNobody;
    argv.insert(argv.end(), {WatchPeerPath(), "count", "300", ""});
    Child greedy(argv, daemon.env());
    const auto line = greedy.readLine();
    ASSERT_TRUE(line.has_value()) << greedy.errors();
    EXPECT_EQ(line->rfind("refused after " + std::to_string(c.quota) + ": ", 0), 0u) << *line;
    EXPECT_NE(line->find("too many watches"), std::string::npos) << *line;

    // What the refusal left behind still works, and its watches close with it.
    View view(daemon);
    EXPECT_EQ(view.client().status().wait(view.waitScope()).watches, c.quota);
    greedy.kill();
    EXPECT_TRUE(Eventually([&] { return view.client().status().wait(view.waitScope()).watches == 0; }));
  }
}

// `entries` and a watch's snapshot against the bounds around them. Ids of
// 1 KiB bring an `entries` reply of the whole registry near the largest
// message with few entries, far past the reply queue's slack for small
// replies yet inside its bound. A full registry's `list` must fit one
// message, so the registry holds fewer entries and more bytes than by default.
class DirectoryBounds : public ::testing::Test {
 protected:
  // Root's entries without object take at most 141 words each in an
  // `entries` reply (the entry, its id and the holder "uid:0", with a landing
  // pad each where the reply spans segments): 59,000 are at most 66.5 MB,
  // 0.8% under the largest message; 60,000 are past it. A change in a watch's
  // snapshot takes two words and the id.
  static constexpr int kNear = 59000, kPast = 60000;

  void SetUp() override {
    if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
      GTEST_SKIP() << "needs root and setpriv, to fill the registry as root";
    }
    daemon_ = std::make_unique<Daemon>(
        std::string(), std::vector<std::string>(),
        std::map<std::string, std::string>{{"MONREGD_MAX_ENTRIES", "100000"},
                                           {"MONREGD_MAX_TOTAL_ID_BYTES", "64000000"}});
    root_ = std::make_unique<User>(*daemon_, 0);
    view_ = std::make_unique<View>(*daemon_);
  }
  // Fills the registry up to `entries` ids of 1 KiB, under `prefix`.
  void fill(int entries, const std::string& prefix) {
    const int more = entries - filled_;
    ASSERT_EQ((*root_)("fill " + std::to_string(more) + " " + prefix + " 1024", 120s), "ok " + std::to_string(more));
    filled_ = entries;
  }
  monreg::Client& client() { return view_->client(); }
  kj::WaitScope& ws() { return view_->waitScope(); }

  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<User> root_;
  std::unique_ptr<View> view_;
  int filled_ = 0;
};

// One page of entriesFrom: its ids, and whether more follow.
struct Page {
  std::vector<std::string> ids;
  bool more;
};
Page EntriesFrom(monreg::Client& client, kj::WaitScope& ws, const std::string& after, std::uint32_t limit = 0) {
  auto request = client.directory().entriesFromRequest();
  request.setAfter(after);
  request.setLimit(limit);
  auto response = request.send().wait(ws);
  Page page{{}, response.getMore()};
  for (auto entry : response.getEntries()) {
    const auto id = entry.getId();  // read once: each read counts against the reading limit
    page.ids.emplace_back(id.cStr(), id.size());
  }
  return page;
}

bool StrictlyIncreasing(const std::vector<std::string>& ids) {
  return std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end();
}

// Past the largest message, `entries` of everything is refused by name and
// leaves the connection as it was; `entriesFrom` gives the same entries in
// pages, each as large as one message holds (the estimate decides where a
// page ends: one that undercounts fails to send), and Client::entries and
// `monreg list --long` put them together whole.
TEST_F(DirectoryBounds, EntriesPastTheLargestMessageComeInPages) {
  fill(kNear, "a");
  fill(kPast, "b");
  auto whole = client().directory().entriesRequest();
  whole.setPrefix("");
  const std::string error = whole.send()
                                .then([](auto&&) { return std::string("(answered)"); },
                                      [](kj::Exception&& e) { return std::string(e.getDescription().cStr()); })
                                .wait(ws());
  EXPECT_NE(error.find("entries: " + std::to_string(kPast) + " entries are more than one reply holds"),
            std::string::npos)
      << error;

  const Page first = EntriesFrom(client(), ws(), "");
  EXPECT_TRUE(first.more);
  EXPECT_GE(first.ids.size(), static_cast<size_t>(kNear)) << "a page holds as many as fit one message";
  ASSERT_FALSE(first.ids.empty());
  const Page second = EntriesFrom(client(), ws(), first.ids.back());
  EXPECT_FALSE(second.more);
  std::vector<std::string> ids = first.ids;
  ids.insert(ids.end(), second.ids.begin(), second.ids.end());
  EXPECT_EQ(ids.size(), static_cast<size_t>(kPast));
  EXPECT_TRUE(StrictlyIncreasing(ids));

  // A limit bounds a page; `after` need not be an id that is there.
  const Page few = EntriesFrom(client(), ws(), first.ids[9] + " ", 3);
  EXPECT_EQ(few.ids, (std::vector<std::string>{first.ids[10], first.ids[11], first.ids[12]}));
  EXPECT_TRUE(few.more);
  EXPECT_FALSE(EntriesFrom(client(), ws(), ids.back(), 3).more);

  const auto all = client().entries().wait(ws());
  ASSERT_EQ(all.size(), static_cast<size_t>(kPast));
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i].id, ids[i]);
  Child cli({CliPath(), "list", "--long"}, daemon_->env());  // read as it prints: a pipe holds less
  int lines = 0;
  while (const auto line = cli.readLine(60s)) lines += line->find("\tnone\tuid:0\t-\t") != std::string::npos;
  EXPECT_EQ(lines, kPast);
  const auto status = cli.wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << cli.errors();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << cli.errors();
}

// Just under the largest message, a whole `entries` reply reaches the client
// in one. Cap'n Proto counts every read of a pointer against the reading
// limit, which equals the largest message: a client that read each id twice
// failed here, not the daemon. A snapshot of more entries than a batch holds
// comes in initial batches, in order of id, each id once.
TEST_F(DirectoryBounds, AReplyJustUnderTheLargestMessageArrivesWholeAndASnapshotInBatches) {
  fill(kNear, "a");
  auto whole = client().directory().entriesRequest();
  whole.setPrefix("");
  auto reply = whole.send().wait(ws());
  const auto near = reply.getEntries();
  ASSERT_EQ(near.size(), static_cast<size_t>(kNear));
  EXPECT_EQ(near[0].getId().size(), 1024u);

  fill(kPast, "b");
  Mirror mirror;
  auto watch = client().watch("", mirror.callback()).wait(ws());
  const auto heard = [&] {
    size_t n = 0;
    for (const auto& batch : mirror.batches) n += batch.size();
    return n;
  };
  ASSERT_TRUE(view_->pumpUntil([&] { return heard() == static_cast<size_t>(kPast); }, 60s)) << heard();
  EXPECT_GE(mirror.batches.size(), 2u);
  std::vector<std::string> ids;
  for (size_t i = 0; i < mirror.batches.size(); ++i) {
    EXPECT_TRUE(mirror.initial[i]);
    for (const Change& change : mirror.batches[i]) ids.push_back(change.id);
  }
  EXPECT_TRUE(StrictlyIncreasing(ids));
}

// Registers ids without object, a window of calls at a time.
void RegisterNone(monreg::Client& client, kj::WaitScope& ws, const std::vector<std::string>& ids) {
  kj::Vector<kj::Promise<void>> window;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto request = client.registry().registerRequest();
    request.setId(ids[i]);
    window.add(request.send().ignoreResult());
    if (window.size() == 64 || i + 1 == ids.size()) kj::joinPromises(window.releaseAsArray()).wait(ws);
  }
}

// A snapshot of several batches while entries come and go between them: an
// id the snapshot has passed is heard of after it, one it has yet to reach
// in it as it then is, or not at all when it went; none twice, none lost.
// `monreg watch` prints such a snapshot whole, then the changes.
TEST(DirectorySnapshot, InBatchesLosesAndRepeatsNothingWhileEntriesComeAndGo) {
  Daemon daemon({}, {}, {{"MONREGD_USER_MAX_ENTRIES", "100000"}});
  View view(daemon);
  constexpr int kEntries = 40000;  // three batches and a part
  std::vector<std::string> ids;
  for (int i = 0; i < kEntries; ++i) ids.push_back("m" + std::to_string(100000 + i));
  RegisterNone(view.client(), view.waitScope(), ids);
  auto owner = StartPeer(daemon, {"register", "a-gone", "z-gone"});

  auto held = kj::heap<HeldWatcher>();
  HeldWatcher& watcher = *held;
  auto request = view.client().directory().watchRequest();
  request.setPrefix("");
  request.setWatcher(kj::mv(held));
  auto subscription = request.send().wait(view.waitScope()).getSubscription();
  ASSERT_TRUE(view.pumpUntil([&] { return watcher.batches.size() == 1; }));
  ASSERT_TRUE(watcher.initial[0]);
  ASSERT_EQ(watcher.batches[0].front().id, "a-gone");

  // Behind the snapshot and ahead of it, while its first batch is held.
  view.registerNone("a-new");
  view.registerNone("z-new");
  owner->signal(SIGKILL);
  owner->wait();
  ASSERT_TRUE(Eventually([&] { return !view.has("z-gone"); }));
  while (watcher.batches.size() < 8) {
    watcher.release->fulfill();
    const size_t seen = watcher.batches.size();
    if (!view.pumpUntil([&] { return watcher.batches.size() > seen; }, 2s)) break;
  }
  State truth;
  for (const auto& entry : view.client().entries().wait(view.waitScope())) truth[entry.id] = entry.hasObject;
  EXPECT_EQ(watcher.state, truth);

  std::vector<std::string> snapshot;
  std::vector<std::string> after;
  size_t initialBatches = 0;
  for (size_t i = 0; i < watcher.batches.size(); ++i) {
    if (watcher.initial[i]) {
      EXPECT_EQ(initialBatches, i) << "every initial batch comes before the first change";
      ++initialBatches;
    }
    for (const Change& change : watcher.batches[i]) {
      if (watcher.initial[i]) {
        snapshot.push_back(change.id);
      } else {
        after.push_back(change.id + (change.kind == Change::Kind::Removed ? " removed" : " registered"));
      }
    }
  }
  EXPECT_GE(initialBatches, 3u);
  EXPECT_TRUE(StrictlyIncreasing(snapshot));
  EXPECT_EQ(snapshot.size(), static_cast<size_t>(kEntries) + 2) << "the entries, a-gone and z-new";
  EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), "z-new"), 1);
  EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), "z-gone"), 0);
  EXPECT_EQ((std::set<std::string>(after.begin(), after.end())),
            (std::set<std::string>{"a-new registered", "a-gone removed"}));
  EXPECT_EQ(after.size(), 2u);
  watcher.release->fulfill();

  Child cli({CliPath(), "watch"}, daemon.env());
  for (int i = 0; i < kEntries + 2; ++i) {
    const auto line = cli.readLine();
    ASSERT_TRUE(line) << "after " << i << " lines: " << cli.errors();
    ASSERT_NE(line->find("\tpresent\t"), std::string::npos) << *line;
  }
  view.registerNone("zz");
  cli.expectLine("zz\tregistered\tnone");
}

}  // namespace
