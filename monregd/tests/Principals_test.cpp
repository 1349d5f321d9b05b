// Entries belong to the user that registered them, and each user is held to
// its quotas: processes of other users (run through setpriv) try to take,
// flood and starve the registry, and every other client goes on unaffected.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr int kNobody = 65534;
constexpr int kOther = 65533;

// Where other users cannot be had, the tests say so and are skipped.
bool OtherUsersAvailable(std::string& why) {
  if (::geteuid() != 0) {
    why = "needs root, to run peers as other users";
    return false;
  }
  if (!std::filesystem::exists(kSetpriv)) {
    why = std::string(kSetpriv) + " is missing";
    return false;
  }
  return true;
}

#define REQUIRE_OTHER_USERS()                      \
  do {                                             \
    std::string why;                               \
    if (!OtherUsersAvailable(why)) GTEST_SKIP() << why; \
  } while (false)

// A daemon every user may connect to.
std::unique_ptr<Daemon> OpenDaemon(const std::map<std::string, std::string>& settings = {}) {
  auto daemon = std::make_unique<Daemon>(std::string(), std::vector<std::string>(), settings);
  daemon->openToEveryone();
  return daemon;
}

// Over a Unix socket (the peer's credentials) and loopback TCP (the uid
// that owns the peer's socket) alike.
class PrincipalsOver : public ::testing::TestWithParam<const char*> {};
INSTANTIATE_TEST_SUITE_P(Endpoints, PrincipalsOver, ::testing::Values("unix", "tcp"));

TEST_P(PrincipalsOver, AnIdBelongsToItsHolder) {
  REQUIRE_OTHER_USERS();
  std::unique_ptr<Daemon> daemon;
  if (std::string(GetParam()) == "tcp") {
    daemon = std::make_unique<Daemon>("127.0.0.1:" + std::to_string(FreePort()));
  } else {
    daemon = OpenDaemon();
  }
  View view(*daemon);
  User owner(*daemon, kNobody);
  User intruder(*daemon, kOther);
  ASSERT_EQ(owner("register svc"), "ok");
  ASSERT_EQ(owner("none plain"), "ok");
  ASSERT_EQ(owner("none odd\x01id\""), "ok");

  // Another user replaces nothing, with an object or without.
  EXPECT_EQ(intruder("register svc"), "error: id \"svc\" is held by another user");
  EXPECT_EQ(intruder("none svc"), "error: id \"svc\" is held by another user");
  EXPECT_EQ(intruder("none plain"), "error: id \"plain\" is held by another user");
  EXPECT_EQ(intruder("none odd\x01id\""), "error: id \"odd\\x01id\\\"\" is held by another user");
  // monreg says so, as a refusal.
  for (const std::string id : {"svc", "odd\x01id\""}) {
    Child cli({kSetpriv, "--reuid=65533", "--regid=65533", "--clear-groups", CliPath(), "register", "--", id},
              daemon->env());
    const auto status = cli.wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 5);
    EXPECT_EQ(cli.errors(), "monreg: register \"" + std::string(id == "svc" ? "svc" : "odd\\x01id\"") +
                                "\" refused: held by another user\n");
  }
  // The intruder's failures leave every client as before, the intruder too.
  EXPECT_EQ(view.list(), (std::vector<std::string>{"odd\x01id\"", "plain", "svc"}));
  EXPECT_TRUE(view.holdsObject("svc"));
  EXPECT_EQ(intruder("register own"), "ok");
  EXPECT_EQ(owner("get own"), "object");
  EXPECT_EQ(owner("list"), "ids 4");

  // Another process of the same user replaces, as before: the entry then
  // outlives the first process.
  User sameUser(*daemon, kNobody);
  EXPECT_EQ(sameUser("register svc"), "ok");
  EXPECT_EQ(sameUser("none plain"), "ok");
  owner.kill();
  User witness(*daemon, 0);  // its registration comes after the owner's death is handled
  EXPECT_TRUE(Eventually([&] { return view.holdsObject("svc") && view.has("plain"); }));

  // Root replaces any entry, and holds it from then on.
  EXPECT_EQ(witness("register svc"), "ok");
  EXPECT_EQ(sameUser("register svc"), "error: id \"svc\" is held by another user");
  EXPECT_EQ(witness("none own"), "ok");
  EXPECT_EQ(intruder("none own"), "error: id \"own\" is held by another user");
  sameUser.kill();
  intruder.kill();
  EXPECT_TRUE(Eventually([&] { return view.holdsObject("svc"); }));
}

// Each quota refuses the call that would pass it, naming it; the user's
// other entries, and every other user, are unaffected.
TEST(Principals, QuotasPerUser) {
  REQUIRE_OTHER_USERS();
  const std::map<std::string, std::string> settings = {
      {"MONREGD_USER_MAX_ENTRIES", "20"},
      {"MONREGD_USER_MAX_ID_BYTES", "600"},
      {"MONREGD_USER_MAX_CALLS", "8"},
      {"MONREGD_MAX_ID_BYTES", "64"},
  };
  struct Case {
    const char* what;
    std::vector<std::string> commands;  // all but the last succeed
    std::string refusal;                // the last one's answer
  };
  const std::vector<Case> cases = {
      {"entries", {}, "error after 20: quota exceeded: 20 entries per user"},
      {"id bytes", {}, "error after 15: quota exceeded: 600 bytes of ids per user"},
      {"id length", {}, "error: id too long: 65 bytes, at most 64"},
      {"calls in flight", {"hold 8 pending"}, "error: quota exceeded: 8 calls in flight per user"},
  };
  const std::vector<std::string> lastCommands = {"fill 30 e 10", "fill 30 b 40", "none " + std::string(65, 'x'),
                                                 "none after-hold"};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    auto daemon = OpenDaemon(settings);
    View view(*daemon);
    User other(*daemon, kOther);
    ASSERT_EQ(other("register kept"), "ok");
    User user(*daemon, kNobody);
    for (const auto& command : cases[i].commands) ASSERT_EQ(user(command), "ok");
    EXPECT_EQ(user(lastCommands[i]), cases[i].refusal);
    // The other user, and root, are served as before.
    EXPECT_EQ(other("fill 19 o 10"), "ok 19");
    EXPECT_TRUE(view.holdsObject("kept"));
    User root(*daemon, 0);
    EXPECT_EQ(root("fill 40 r 10"), "ok 40") << "root is exempt";
    EXPECT_EQ(root("none " + std::string(64, 'y')), "ok");
    EXPECT_EQ(root("none " + std::string(65, 'y')), "error: id too long: 65 bytes, at most 64")
        << "the id bound holds for everyone";
  }
}

// The calls-in-flight quota against the per-connection flow limit: one
// connection stops being read after about 3,400 promised registrations,
// before the default quota of 4,096, so the quota binds only across
// connections. Two connections holding 2,048 each fill it; a call on a
// third is refused by name, and is served again once one of them closes.
TEST(Principals, CallsQuotaHoldsAcrossConnectionsOfOneUser) {
  REQUIRE_OTHER_USERS();
  auto daemon = OpenDaemon();
  User first(*daemon, kNobody), second(*daemon, kNobody), third(*daemon, kNobody);
  ASSERT_EQ(first("hold 2048 pending"), "ok");
  ASSERT_EQ(second("hold 2048 pending"), "ok");
  const std::string refusal = "error: quota exceeded: 4096 calls in flight per user";
  EXPECT_TRUE(Eventually([&] { return third("get absent") == refusal; }, 20s));
  User other(*daemon, kOther);
  EXPECT_EQ(other("none other-user"), "ok") << "another user has a quota of its own";
  first.kill();
  EXPECT_TRUE(Eventually([&] { return third("get absent") == "none"; }, 20s));
}

// Entries go back to their user's quota when they go: when root takes one
// over, and when their owner dies.
TEST(Principals, QuotaIsGivenBackWithTheEntries) {
  REQUIRE_OTHER_USERS();
  auto daemon = OpenDaemon({{"MONREGD_USER_MAX_ENTRIES", "20"}});
  View view(*daemon);
  {
    User first(*daemon, kNobody);
    ASSERT_EQ(first("fill 20 a 8 object"), "ok 20");
    EXPECT_EQ(first("none more"), "error: quota exceeded: 20 entries per user");
    User root(*daemon, 0);
    EXPECT_EQ(root("none a0......"), "ok");
    EXPECT_EQ(first("none more"), "ok");
    EXPECT_EQ(first("none more2"), "error: quota exceeded: 20 entries per user");
    EXPECT_EQ(root("none more"), "ok");  // root takes "more": room for one again
    EXPECT_EQ(first("none more2"), "ok");
    EXPECT_EQ(first("none more"), "error: id \"more\" is held by another user");
    // The entries without object stay: give them back by hand, as root.
    EXPECT_EQ(root("none more2"), "ok");
  }
  // The object entries go with their owner; the user has room for 20 again.
  EXPECT_TRUE(Eventually([&] { return view.list() == std::vector<std::string>{"a0......", "more", "more2"}; }));
  User second(*daemon, kNobody);
  EXPECT_EQ(second("fill 20 b 8 object"), "ok 20");
}

// With MONREGD_ROOT_EXEMPT=0 root is held to the quotas too.
TEST(Principals, RootCanBeHeldToTheQuotas) {
  REQUIRE_OTHER_USERS();
  auto daemon = OpenDaemon({{"MONREGD_USER_MAX_ENTRIES", "20"}, {"MONREGD_ROOT_EXEMPT", "0"}});
  User root(*daemon, 0);
  EXPECT_EQ(root("fill 30 r 8"), "error after 20: quota exceeded: 20 entries per user");
}

}  // namespace

namespace {

// MONREGD_USER_MAX_CONNECTIONS bounds each user's connections; root and
// other users connect as before.
TEST(Principals, ConnectionsPerUserFromTheSetting) {
  REQUIRE_OTHER_USERS();
  auto daemon = OpenDaemon({{"MONREGD_USER_MAX_CONNECTIONS", "2"}});
  std::vector<std::unique_ptr<User>> held;
  for (int i = 0; i < 2; ++i) held.push_back(std::make_unique<User>(*daemon, kNobody));
  EXPECT_THROW(User(*daemon, kNobody), std::runtime_error);
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<User>(*daemon, 0));
  User other(*daemon, kOther);
  EXPECT_EQ(other("register mine"), "ok");
  EXPECT_EQ((*held[0])("list"), "ids 1");
}

}  // namespace

namespace {

// An IPv4 client is its user whatever the family of its socket: dual-stack
// runtimes reach 127.0.0.1 through an IPv6 socket as ::ffff:127.0.0.1, which
// the kernel names in mapped form at the client's end.
TEST(Principals, Ipv4ClientsAreTheirUserThroughEitherSocketFamily) {
  REQUIRE_OTHER_USERS();
  const int port = FreePort();
  Daemon daemon("127.0.0.1:" + std::to_string(port));
  View view(daemon);
  for (const std::string host : {"127.0.0.1", "[::ffff:127.0.0.1]"}) {
    SCOPED_TRACE(host);
    const std::string address = host + ":" + std::to_string(port);
    User root(daemon, 0, address);
    User owner(daemon, kNobody, address);
    User intruder(daemon, kOther, address);
    ASSERT_EQ(root("register root-svc"), "ok");
    ASSERT_EQ(owner("register svc"), "ok");
    EXPECT_EQ(owner("register root-svc"), "error: id \"root-svc\" is held by another user");
    EXPECT_EQ(intruder("none svc"), "error: id \"svc\" is held by another user");
    std::map<std::string, std::string> holders;
    for (const auto& entry : view.client().entries().wait(view.waitScope())) {
      holders[entry.id] = entry.holder ? entry.holder->address : "-";
    }
    EXPECT_EQ(holders["root-svc"], "uid:0");
    EXPECT_EQ(holders["svc"], "uid:65534");

    // `monreg register` knows its own entry over such a connection: it does
    // not take it for another process's.
    Child held({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", CliPath(), "register", "held"},
               {{"MONREGD_ADDRESS", address}});
    const auto replaced = [&] { return held.errors().find("another process took") != std::string::npos; };
    ASSERT_TRUE(Eventually([&] { return view.holdsObject("held"); }));
    EXPECT_FALSE(Eventually(replaced, 500ms)) << held.errors();
    EXPECT_EQ(owner("register held"), "ok") << "the same user replaces it";
    EXPECT_TRUE(Eventually(replaced)) << held.errors();
    held.signal(SIGTERM);
    EXPECT_TRUE(held.wait(5s));
    root.kill();
    owner.kill();
    intruder.kill();
    EXPECT_TRUE(Eventually([&] { return view.list().empty(); }));
  }
}

}  // namespace
