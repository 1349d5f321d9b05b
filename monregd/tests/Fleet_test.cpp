// The fleet's catalogue for real, on three hosts (FleetLab.h). What one
// host registers, the others find and call; deaths of owners, daemons and
// mirrors leave the catalogue as they should; an etcd outage heals into a
// catalogue equal to the tables.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <thread>
#include <sstream>

#include "FleetLab.h"

namespace {

using namespace fleetlab;
using Clock = std::chrono::steady_clock;

#define FLEET_OR_SKIP(fleet)                                                                        \
  std::string why;                                                                                  \
  if (!Namespaces::Available(why)) GTEST_SKIP() << "network namespaces cannot be made here: " << why; \
  if (Which("etcd").empty() || Which("etcdctl").empty())                                            \
    GTEST_SKIP() << "no etcd and etcdctl on PATH (scripts/install-deps installs them)";              \
  Fleet fleet;                                                                                      \
  const SanitizerCheck sanitizerCheck{fleet}

// At the end of a test, nothing reported by the sanitizers in the mirrors.
struct SanitizerCheck {
  Fleet& fleet;
  ~SanitizerCheck() { EXPECT_EQ(fleet.sanitizerReports(), ""); }
};

// An owner registers on A; C finds it in the catalogue, calls the object on
// A through `monreg fleet get`, and hears its removal in `monreg fleet
// watch` once the owner is killed, when its key has left etcd.
TEST(Fleet, WhatOneHostRegistersAnotherCallsAndSeesGo) {
  FLEET_OR_SKIP(fleet);
  Child watch(Plus(fleet.in(fleet["C"]), {harness::CliPath(), "fleet", "watch", "svc."}), fleet.env(fleet["C"]));
  // The watch is in place once it has heard of a first entry, whichever way.
  auto first = StartPeer(fleet["B"].unixAddress, fleet["B"].files, {"register", "svc.0"}, fleet.in(fleet["B"]));
  const auto heard = watch.readLine(10s);
  EXPECT_TRUE(heard == "svc.0\tB\tpresent\tobject" || heard == "svc.0\tB\tregistered\tobject") << heard.value_or("");
  first->kill();
  EXPECT_EQ(watch.readLine(10s), "svc.0\tB\tremoved");

  auto owner = StartPeer(fleet["A"].unixAddress, fleet["A"].files, {"register", "svc.clock"}, fleet.in(fleet["A"]));
  EXPECT_EQ(watch.readLine(10s), "svc.clock\tA\tregistered\tobject");
  EXPECT_EQ(fleet.fleetList(), (std::set<std::string>{"svc.clock\tA\tobject"}));

  const Ran get = fleet.cli(fleet["C"], {"fleet", "get", "svc.clock"});
  EXPECT_EQ(get.status, 0) << get.err;
  EXPECT_EQ(get.out, "A\n");
  EXPECT_EQ(fleet.cli(fleet["C"], {"fleet", "get", "svc.clock", "--host", "B"}).status, 1);
  EXPECT_EQ(fleet.cli(fleet["C"], {"fleet", "get", "svc.none"}).status, 1);

  owner->kill();
  EXPECT_EQ(watch.readLine(10s), "svc.clock\tA\tremoved");
  EXPECT_EQ(fleet.keys(fleet["C"], "/monreg/v1/ids/"), std::set<std::string>{});
  EXPECT_EQ(fleet.cli(fleet["C"], {"fleet", "get", "svc.clock"}).status, 1);
}

// With the same id on two hosts, get prefers the asking host's entry; a
// host whose daemon refuses the asker's certificate is named as the problem.
TEST(Fleet, GetPrefersThisHostAndNamesAHostThatRefuses) {
  FLEET_OR_SKIP(fleet);
  auto onA = StartPeer(fleet["A"].unixAddress, fleet["A"].files, {"register", "svc.twin"}, fleet.in(fleet["A"]));
  auto onC = StartPeer(fleet["C"].unixAddress, fleet["C"].files, {"register", "svc.twin"}, fleet.in(fleet["C"]));
  ASSERT_TRUE(Eventually([&] { return fleet.fleetList().size() == 2; }, 10s, 100ms));
  EXPECT_EQ(fleet.cli(fleet["C"], {"fleet", "get", "svc.twin"}).out, "C\n");
  EXPECT_EQ(fleet.cli(fleet["B"], {"fleet", "get", "svc.twin", "--host", "A"}).out, "A\n");

  Pki stranger;
  auto env = fleet.env(fleet["B"]);
  const auto other = stranger.issue("stranger", "DNS:stranger");
  env["MONREGD_TLS_CERT"] = other.certificate;
  env["MONREGD_TLS_KEY"] = other.key;
  env["MONREG_CATALOGUE_CA"] = fleet["B"].files.authority;
  env["MONREG_CATALOGUE_CERT"] = fleet["B"].files.certificate;
  env["MONREG_CATALOGUE_KEY"] = fleet["B"].files.key;
  const Ran refused = RunToEnd(Plus(fleet.in(fleet["B"]), {harness::CliPath(), "fleet", "get", "svc.twin", "--host", "A"}), env, 15s);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("host A"), std::string::npos) << refused.err;

  const Ran unreachable = RunToEnd({harness::CliPath(), "fleet", "list"}, {{"MONREG_CATALOGUE", "etcd:http://127.0.0.1:1"}}, 15s);
  EXPECT_EQ(unreachable.status, 3);
  EXPECT_NE(unreachable.err.find("cannot reach the catalogue at etcd:http://127.0.0.1:1"), std::string::npos)
      << unreachable.err;
}

// A daemon killed takes its host's keys out at once (its mirror revokes the
// lease); a mirror killed lets them expire with the lease, after the time
// to live, and a new one brings them back.
TEST(Fleet, ADaemonsDeathEmptiesItsHostAtOnceAMirrorsAfterTheTtl) {
  FLEET_OR_SKIP(fleet);
  auto onA = StartPeer(fleet["A"].unixAddress, fleet["A"].files, {"register", "a.1", "a.2"}, fleet.in(fleet["A"]));
  auto onB = StartPeer(fleet["B"].unixAddress, fleet["B"].files, {"register", "b.1"}, fleet.in(fleet["B"]));
  const std::set<std::string> all = {"a.1\tA\tobject", "a.2\tA\tobject", "b.1\tB\tobject"};
  ASSERT_TRUE(Eventually([&] { return fleet.fleetList() == all; }, 10s, 100ms));

  fleet["A"].daemon->kill();
  const auto killed = Clock::now();
  ASSERT_TRUE(Eventually([&] { return fleet.fleetList() == std::set<std::string>{"b.1\tB\tobject"}; }, 10s, 20ms));
  EXPECT_LT(Clock::now() - killed, 1500ms);
  EXPECT_EQ(fleet.hostsListed(), (std::set<std::string>{"B", "C"}));

  fleet["B"].mirror->kill();
  const auto mirrorKilled = Clock::now();
  std::this_thread::sleep_for(kTtl / 2);
  EXPECT_EQ(fleet.fleetList(), std::set<std::string>{"b.1\tB\tobject"}) << "gone before the lease expired";
  ASSERT_TRUE(Eventually([&] { return fleet.fleetList().empty(); }, kTtl + 5s, 100ms));
  EXPECT_LT(Clock::now() - mirrorKilled, kTtl + 2s);

  fleet.startMirror(fleet["B"]);
  fleet.startDaemon(fleet["A"]);
  auto again = StartPeer(fleet["A"].unixAddress, fleet["A"].files, {"register", "a.3"}, fleet.in(fleet["A"]));
  EXPECT_TRUE(Eventually([&] {
    return fleet.fleetList() == std::set<std::string>{"a.3\tA\tobject", "b.1\tB\tobject"};
  }, 15s, 100ms));
}

// All of etcd stopped while the tables change, then started again: the
// daemons never notice, and once the mirrors are through the catalogue
// equals the tables again: what was registered meanwhile is there, what
// went is not.
TEST(Fleet, AfterAnEtcdOutageTheCatalogueEqualsTheTables) {
  FLEET_OR_SKIP(fleet);
  auto staying = StartPeer(fleet["A"].unixAddress, fleet["A"].files, {"register", "stays"}, fleet.in(fleet["A"]));
  auto leaving = StartPeer(fleet["B"].unixAddress, fleet["B"].files, {"register", "leaves"}, fleet.in(fleet["B"]));
  ASSERT_TRUE(Eventually([&] { return fleet.fleetList().size() == 2; }, 10s, 100ms));

  for (const char* name : {"A", "B", "C"}) {
    fleet[name].etcd->signal(SIGTERM);
    fleet[name].etcd->wait(10s);
  }
  leaving->kill();
  auto arriving = StartPeer(fleet["C"].unixAddress, fleet["C"].files, {"register", "arrives"}, fleet.in(fleet["C"]));
  const Ran local = RunToEnd({harness::CliPath(), "list"}, {{"MONREGD_ADDRESS", fleet["C"].unixAddress}});
  EXPECT_EQ(local.out, "arrives\n");
  std::this_thread::sleep_for(kTtl + 1s);  // the leases expire meanwhile

  for (const char* name : {"A", "B", "C"}) fleet.startEtcd(fleet[name], "existing");
  EXPECT_TRUE(Eventually([&] {
    return fleet.fleetList() == std::set<std::string>{"arrives\tC\tobject", "stays\tA\tobject"};
  }, 30s, 200ms)) << fleet[std::string("A")].mirror->errors();
  EXPECT_EQ(fleet.hostsListed(), (std::set<std::string>{"A", "B", "C"}));
}

// The etcd leader killed while A registers one id after another: C's fleet
// watch hears of every one, in the order they were registered, and the
// catalogue holds them all.
TEST(Fleet, TheLeadersDeathLosesNoRegistrationAndKeepsTheirOrder) {
  FLEET_OR_SKIP(fleet);
  Child watch(Plus(fleet.in(fleet["C"]), {harness::CliPath(), "fleet", "watch", "r."}), fleet.env(fleet["C"]));
  Child owner(Plus(fleet.in(fleet["A"]), {harness::PeerPath(), "serve"}), {{"MONREGD_ADDRESS", fleet["A"].unixAddress}},
              monregd_testing::ChildOptions{.input = true});
  ASSERT_EQ(owner.readLine(), "ready");
  // The watch is in place once it has heard of a first entry, whichever way.
  owner.writeLine("register r.---");
  ASSERT_EQ(owner.readLine(), "ok");
  const auto first = watch.readLine(20s);
  ASSERT_TRUE(first && first->rfind("r.---\tA\t", 0) == 0) << first.value_or("");
  constexpr int kCount = 120;
  std::string killed;
  for (int i = 0; i < kCount; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r.%03d", i);
    owner.writeLine(std::string("register ") + id);
    ASSERT_EQ(owner.readLine(), "ok");
    if (i == kCount / 3) {
      killed = fleet.leader();
      ASSERT_NE(killed, "") << "no etcd leader";
      fleet[killed].etcd->kill();
    }
    std::this_thread::sleep_for(10ms);
  }
  std::vector<std::string> heard;
  while (heard.size() < kCount) {
    const auto line = watch.readLine(20s);
    ASSERT_TRUE(line.has_value()) << "heard only " << heard.size() << "; the mirror said: " << fleet["A"].mirror->errors();
    ASSERT_EQ(line->substr(5), "\tA\tregistered\tobject") << *line;
    const std::string id = line->substr(0, 5);
    if (std::find(heard.begin(), heard.end(), id) == heard.end()) heard.push_back(id);
  }
  EXPECT_TRUE(std::is_sorted(heard.begin(), heard.end())) << "out of order";
  EXPECT_EQ(fleet.fleetList(killed == "C" ? "B" : "C").size(), static_cast<size_t>(kCount) + 1);  // and r.---
}

// Host B cut off from the others (nftables drops everything but its
// loopback) for longer than the time to live: its keys expire elsewhere
// while its daemon goes on; once healed, its mirror brings them back.
TEST(Fleet, AHostCutOffPastTheTtlLeavesTheCatalogueAndComesBackHealed) {
  FLEET_OR_SKIP(fleet);
  if (Which("nft").empty()) GTEST_SKIP() << "no nft on PATH (scripts/install-deps installs nftables)";
  auto onB = StartPeer(fleet["B"].unixAddress, fleet["B"].files, {"register", "b.1"}, fleet.in(fleet["B"]));
  auto onA = StartPeer(fleet["A"].unixAddress, fleet["A"].files, {"register", "a.1"}, fleet.in(fleet["A"]));
  const std::set<std::string> both = {"a.1\tA\tobject", "b.1\tB\tobject"};
  ASSERT_TRUE(Eventually([&] { return fleet.fleetList() == both; }, 10s, 100ms));

  fleet.nft(fleet["B"],
            "add table inet cut; "
            "add chain inet cut in { type filter hook input priority 0; policy drop; }; "
            "add chain inet cut out { type filter hook output priority 0; policy drop; }; "
            "add rule inet cut in iif lo accept; add rule inet cut out oif lo accept");
  EXPECT_TRUE(Eventually([&] { return fleet.fleetList() == std::set<std::string>{"a.1\tA\tobject"}; }, kTtl + 10s,
                         200ms));
  const Ran local = RunToEnd({harness::CliPath(), "list"}, {{"MONREGD_ADDRESS", fleet["B"].unixAddress}});
  EXPECT_EQ(local.out, "b.1\n") << "B's own daemon lost its entry";

  fleet.nft(fleet["B"], "delete table inet cut");
  EXPECT_TRUE(Eventually([&] { return fleet.fleetList() == both; }, 30s, 200ms)) << fleet["B"].mirror->errors();
}

// A watch whose member goes while its process is stopped, and whose next
// revision is compacted away meanwhile, reads the catalogue afresh when it
// runs again: a new batch of what is present, with no silent gap.
TEST(Fleet, AWatchBehindACompactionReadsTheCatalogueAfresh) {
  FLEET_OR_SKIP(fleet);
  // Its first member is A's.
  Child watch(Plus(fleet.in(fleet["C"]), {harness::CliPath(), "fleet", "watch", "k."}), fleet.env(fleet["C"]));
  auto keep = StartPeer(fleet["A"].unixAddress, fleet["A"].files, {"register", "k.keep"}, fleet.in(fleet["A"]));
  auto go = StartPeer(fleet["B"].unixAddress, fleet["B"].files, {"register", "k.go"}, fleet.in(fleet["B"]));
  std::set<std::string> heard;
  for (int i = 0; i < 2; ++i) {
    const auto line = watch.readLine(10s);
    ASSERT_TRUE(line.has_value());
    heard.insert(line->substr(0, line->find('\t')));
  }
  ASSERT_EQ(heard, (std::set<std::string>{"k.go", "k.keep"}));

  watch.signal(SIGSTOP);
  fleet["A"].etcd->kill();
  go->kill();
  auto arrive = StartPeer(fleet["C"].unixAddress, fleet["C"].files, {"register", "k.new"}, fleet.in(fleet["C"]));
  ASSERT_TRUE(Eventually([&] {
    return fleet.fleetList() == std::set<std::string>{"k.keep\tA\tobject", "k.new\tC\tobject"};
  }, 15s, 100ms));
  const Ran status = fleet.etcdctl(fleet["C"], {"get", "--prefix", "/monreg/", "-w", "json", "--keys-only"});
  const size_t at = status.out.find("\"revision\":");
  ASSERT_NE(at, std::string::npos) << status.out;
  const std::string revision = std::to_string(std::strtoll(status.out.c_str() + at + 11, nullptr, 10));
  ASSERT_EQ(fleet.etcdctl(fleet["C"], {"compact", revision}).status, 0);

  watch.signal(SIGCONT);
  EXPECT_EQ(watch.readLine(15s), "k.keep\tA\tpresent\tobject");
  EXPECT_EQ(watch.readLine(5s), "k.new\tC\tpresent\tobject");
}

}  // namespace
