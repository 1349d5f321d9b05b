// The registry through real processes: entries come and go with their owners.
#include <gtest/gtest.h>
#include <signal.h>

#include <kj/vector.h>

#include <algorithm>
#include <cstdio>

#include "Harness.h"

namespace {

using namespace harness;
using Ids = std::vector<std::string>;

class Registry : public ::testing::Test {
 protected:
  Daemon daemon;
  View view{daemon};

  // Kills `owner` with SIGKILL and waits until it is reaped.
  static void Kill(std::unique_ptr<Child>& owner) {
    owner->signal(SIGKILL);
    owner->wait();
  }
  bool EventuallyListed(const Ids& ids) {
    return Eventually([&] { return view.list() == ids; });
  }
};

TEST_F(Registry, EmptyRegistryListsNothingAndGetsNone) {
  EXPECT_EQ(view.list(), Ids{});
  EXPECT_FALSE(view.holdsObject("never-registered"));
}

TEST_F(Registry, RegisterListAndGet) {
  auto owner = StartPeer(daemon, {"register", "a", "b"});
  view.registerNone("none");
  EXPECT_EQ(view.list(), (Ids{"a", "b", "none"}));
  // Ids arrive in later calls as new texts with the same characters.
  EXPECT_TRUE(view.holdsObject("a"));
  EXPECT_TRUE(view.holdsObject("b"));
  EXPECT_FALSE(view.holdsObject("none"));
  EXPECT_FALSE(view.holdsObject("A"));
  EXPECT_FALSE(view.holdsObject("a "));
}

TEST_F(Registry, OwnerDeathRemovesItsEntriesOnly) {
  auto mortal = StartPeer(daemon, {"register", "x", "y"});
  auto survivor = StartPeer(daemon, {"register", "z"});
  Kill(mortal);
  EXPECT_TRUE(EventuallyListed({"z"}));
}

// Ids on both sides of the size the daemon keeps inside an entry (20 bytes),
// and the longest an id may be (1 KiB): each is listed byte for byte, found
// again, and goes with its owner.
TEST_F(Registry, IdsOfEverySizeAreKeptWhole) {
  Ids ids = {"", "s", std::string(19, 'a'), std::string(20, 'b'), std::string(21, 'c'), std::string(1024, 'd')};
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> args = {"register"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto owner = StartPeer(daemon, args);
  EXPECT_EQ(view.list(), ids);
  for (const std::string& id : ids) EXPECT_TRUE(view.holdsObject(id)) << "id of " << id.size() << " bytes";
  EXPECT_FALSE(view.holdsObject(std::string(20, 'c')));
  Kill(owner);
  EXPECT_TRUE(EventuallyListed({}));
}

TEST_F(Registry, ReplacedEntrySurvivesTheOldOwnersDeath) {
  auto a = StartPeer(daemon, {"register", "id"});
  auto b = StartPeer(daemon, {"register", "id"});
  auto witness = StartPeer(daemon, {"register", "witness"});
  Kill(a);
  // The witness's own death proves the daemon has handled A's by now.
  Kill(witness);
  ASSERT_TRUE(EventuallyListed({"id"}));
  EXPECT_TRUE(view.holdsObject("id"));
  Kill(b);
  EXPECT_TRUE(EventuallyListed({}));
}

TEST_F(Registry, EntryWithoutObjectIsNeverRemovedByADeath) {
  auto owner = StartPeer(daemon, {"register", "id"});
  view.registerNone("id");
  Kill(owner);
  auto witness = StartPeer(daemon, {"register", "witness"});
  Kill(witness);
  ASSERT_TRUE(EventuallyListed({"id"}));
  EXPECT_FALSE(view.holdsObject("id"));
}

TEST_F(Registry, OneObjectUnderTwoIdsGoesFromBoth) {
  auto owner = StartPeer(daemon, {"same-object", "p", "q"});
  EXPECT_EQ(view.list(), (Ids{"p", "q"}));
  Kill(owner);
  EXPECT_TRUE(EventuallyListed({}));
}

TEST_F(Registry, SameObjectTwiceUnderOneIdIsRemovedOnce) {
  auto owner = StartPeer(daemon, {"twice", "id"});
  view.registerNone("other");
  Kill(owner);
  EXPECT_TRUE(EventuallyListed({"other"}));
}

// C registers under "x" what get("y") gave it from D: D owns that object.
class ThirdParty : public Registry, public ::testing::WithParamInterface<const char*> {};

TEST_P(ThirdParty, EntryFollowsTheExportingProcess) {
  auto d = StartPeer(daemon, {"register", "y"});
  auto c = StartPeer(daemon, {GetParam(), "x", "y"});
  ASSERT_EQ(view.list(), (Ids{"x", "y"}));
  Kill(c);
  auto witness = StartPeer(daemon, {"register", "witness"});
  Kill(witness);
  ASSERT_TRUE(EventuallyListed({"x", "y"}));
  EXPECT_TRUE(view.holdsObject("x"));
  Kill(d);
  EXPECT_TRUE(EventuallyListed({}));
}

INSTANTIATE_TEST_SUITE_P(Relays, ThirdParty, ::testing::Values("relay", "relay-pipelined"));

TEST_F(Registry, TheRegistryItselfHasAnOwnerThatNeverDies) {
  auto owner = StartPeer(daemon, {"registry", "self"});
  Kill(owner);
  auto witness = StartPeer(daemon, {"register", "witness"});
  Kill(witness);
  ASSERT_TRUE(EventuallyListed({"self"}));
  EXPECT_TRUE(view.holdsObject("self"));
}

TEST_F(Registry, StoppedOwnerIsFoundDeadByTheHeartbeat) {
  auto stopped = StartPeer(daemon, {"register", "stopped"});
  auto live = StartPeer(daemon, {"register", "live"});
  stopped->signal(SIGSTOP);
  // The heartbeat's defaults detect a silent peer within 10 s.
  EXPECT_TRUE(Eventually([&] { return view.list() == Ids{"live"}; }, 11s));
  stopped->signal(SIGCONT);
  EXPECT_EQ(view.list(), Ids{"live"});
}

// A list far larger than one small message: 100,000 ids of 48 bytes make a
// reply of about 5.6 MB.
TEST_F(Registry, ListOfManyEntriesComesBackWhole) {
  constexpr int kEntries = 100000;
  constexpr int kWindow = 500;  // calls in flight at once
  auto& registry = view.client().registry();
  for (int sent = 0; sent < kEntries;) {
    kj::Vector<kj::Promise<void>> window(kWindow);
    for (int i = 0; i < kWindow && sent < kEntries; ++i, ++sent) {
      auto request = registry.registerRequest();
      char id[64];
      std::snprintf(id, sizeof id, "entry-%042d", sent);
      request.setId(id);
      window.add(request.send().ignoreResult());
    }
    kj::joinPromises(window.releaseAsArray()).wait(view.waitScope());
  }
  const Ids ids = view.list();
  ASSERT_EQ(ids.size(), static_cast<size_t>(kEntries));
  EXPECT_EQ(ids.front(), "entry-" + std::string(42, '0'));
  EXPECT_EQ(ids.back(), "entry-" + std::string(37, '0') + "99999");
}

TEST_F(Registry, ManyConcurrentOwnersLoseNoEntry) {
  constexpr int kOwners = 40;
  constexpr int kEach = 25;
  std::vector<std::unique_ptr<Child>> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.push_back(std::make_unique<Child>(
        std::vector<std::string>{PeerPath(), "many", std::to_string(kEach), "o" + std::to_string(i) + "-"},
        daemon.env()));
  }
  for (auto& owner : owners) ASSERT_EQ(owner->readLine(), "ready");
  EXPECT_EQ(view.list().size(), static_cast<size_t>(kOwners * kEach));
  for (int i = 0; i < kOwners; i += 2) Kill(owners[i]);
  EXPECT_TRUE(Eventually([&] { return view.list().size() == static_cast<size_t>(kOwners / 2 * kEach); }));
  for (auto id : view.list()) {
    const int owner = std::stoi(id.substr(1));
    EXPECT_EQ(owner % 2, 1) << id;
  }
}

}  // namespace

namespace {

// Registers of one id take effect in the order they arrive, also when the
// earlier one's object is a promise that resolves after the later one.
class Tagged final : public TeleoMon::T::Server {
 public:
  explicit Tagged(int tag) : tag(tag) {}
  const int tag;
};

TEST(RegistryOrder, LaterRegisterOfAnIdWins) {
  struct Case {
    const char* what;
    bool later;        // a second register of the id follows the promise's
    bool laterObject;  // ... with an object of its own (tag 2), or without
    int expected;      // the tag get() finds then; 0: no object
  };
  const Case cases[] = {
      {"a later object", true, true, 2},
      {"a later entry without object", true, false, 0},
      {"no later register", false, false, 1},
  };
  Daemon daemon;
  View view(daemon);
  auto& ws = view.waitScope();
  auto& registry = view.client().registry();
  capnp::CapabilityServerSet<TeleoMon::T> objects;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::string("order-") + c.what;
    auto promised = kj::newPromiseAndFulfiller<TeleoMon::T::Client>();
    auto first = registry.registerRequest();
    first.setId(id);
    first.setObj(kj::mv(promised.promise));
    auto firstDone = first.send();
    if (c.later) {
      auto later = registry.registerRequest();
      later.setId(id);
      if (c.laterObject) later.setObj(objects.add(kj::heap<Tagged>(2)));
      later.send().wait(ws);
    }
    promised.fulfiller->fulfill(objects.add(kj::heap<Tagged>(1)));
    firstDone.wait(ws);  // the earlier call returns all the same

    auto get = registry.getRequest();
    get.setId(id);
    auto response = get.send().wait(ws);
    int tag = 0;
    if (response.hasObj()) {
      auto obj = response.getObj();
      KJ_IF_MAYBE(server, objects.getLocalServer(obj).wait(ws)) { tag = static_cast<Tagged*>(server)->tag; }
    }
    EXPECT_EQ(tag, c.expected);
  }
}

}  // namespace
