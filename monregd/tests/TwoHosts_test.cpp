// monregd between hosts for real: network namespaces made by the test, joined
// by veth pairs with addresses of the test's own, the daemon in one, owners
// and clients in others, all over TLS. An owner whose link goes down, with no
// FIN or reset ever sent, is found dead by the daemon's heartbeat, and its
// Registration registers again once the link is back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <sstream>

#include "TlsLab.h"

namespace {

using namespace tlslab;
using Clock = std::chrono::steady_clock;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A 10.213.N. prefix of the test's own, N at random so that tests run at
// once do not share one.
std::string RandomNet() {
  std::random_device random;
  return "10.213." + std::to_string(1 + random() % 254) + ".";
}

std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(TwoHosts, AnOwnerWhoseLinkGoesDownIsFoundDeadByTheHeartbeat) {
  std::string why;
  if (!Namespaces::Available(why)) GTEST_SKIP() << "network namespaces cannot be made here: " << why;

  // 10.213.N.0/30 joins the owner's host to the daemon's, 10.213.N.4/30 the
  // other client's.
  const std::string net = RandomNet();
  Namespaces hosts;
  const std::string daemonHost = hosts.add("daemon");
  const std::string ownerHost = hosts.add("owner");
  const std::string clientHost = hosts.add("client");
  const std::string ownerLink = hosts.link(ownerHost, net + "2/30", daemonHost, net + "1/30");
  hosts.link(clientHost, net + "6/30", daemonHost, net + "5/30");

  Pki pki;
  const auto daemonFiles = pki.issue("monregd", "DNS:" + net + "1,DNS:" + net + "5,IP:" + net + "1,IP:" + net + "5");
  const auto owner = pki.issue("owner", "DNS:owner");
  const auto client = pki.issue("client", "DNS:client");
  const std::string fromOwner = "tls:" + net + "1:7000";
  const std::string fromClient = "tls:" + net + "5:7000";

  // What `monreg ARGS` on the client's host gives.
  const auto cli = [&](std::vector<std::string> args) {
    return RunToEnd(Plus(Plus(hosts.in(clientHost), {harness::CliPath()}), args), TlsEnv(fromClient, client), 10s);
  };
  TlsDaemon daemon("tls:0.0.0.0:7000", daemonFiles, client, hosts.in(daemonHost),
                   [&] { return cli({"list"}).status == 0; });

  auto remote = StartPeer(fromOwner, owner, {"register", "remote-svc"}, hosts.in(ownerHost));
  Child registration(Plus(hosts.in(ownerHost), {REGISTRATION_PEER_PATH, "remote-reg"}), TlsEnv(fromOwner, owner));
  auto near = StartPeer(fromClient, client, {"register", "near-svc"}, hosts.in(clientHost));
  ASSERT_TRUE(harness::Eventually([&] { return cli({"list"}).out == "near-svc\nremote-reg\nremote-svc\n"; }, 10s, 100ms))
      << cli({"list"}).out;
  EXPECT_EQ(cli({"get", "remote-svc"}).status, 0);

  // Some pings go by first, so that the daemon hears from the owner last up
  // to one ping period (3 s) before the link goes.
  std::this_thread::sleep_for(4s);
  hosts.ip(ownerHost, {"link", "set", ownerLink, "down"});
  const auto down = Clock::now();
  bool gone = false;
  while (Clock::now() - down < 20s) {
    const Ran list = cli({"list"});
    ASSERT_EQ(list.status, 0) << "the other client lost the daemon: " << list.err;
    if (list.out == "near-svc\n") {
      gone = true;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  const auto removedAfter = Clock::now() - down;
  ASSERT_TRUE(gone) << "the owner's entries stayed";
  // Dead after 9 s of silence, seen at the next 250 ms tick; the margin is
  // for a loaded machine. Less than the ping period after the link went
  // would mean the connection was closed, which it never was.
  EXPECT_LE(removedAfter, 9s + 250ms + 2500ms);
  EXPECT_GE(removedAfter, 5s);

  // The owner's side notices the silent daemon too.
  std::optional<std::string> line;
  while ((line = registration.readLine(10s)) && line->rfind("remote-reg waiting", 0) != 0) {
  }
  EXPECT_TRUE(line.has_value());

  EXPECT_EQ(daemon.process().wait(0ms), std::nullopt);
  EXPECT_EQ(cli({"get", "near-svc"}).status, 0);

  // The link back, the registration is made again.
  hosts.ip(ownerHost, {"link", "set", ownerLink, "up"});
  EXPECT_TRUE(harness::Eventually([&] { return cli({"list"}).out == "near-svc\nremote-reg\n"; }, 15s, 200ms))
      << cli({"list"}).out;
  EXPECT_EQ(Lines(daemon.process().errors()), std::vector<std::string>{});
}

}  // namespace

namespace {

// A listening socket passed in by a service manager is checked as an
// endpoint is, by the address it is bound to: bound to an address other hosts
// reach, it is served over TLS when MONREGD_ADDRESS names it as "tls:", in
// the clear with MONREGD_INSECURE=1 (and a warning), and else refused before
// anything is served.
TEST(TwoHosts, APassedSocketOffLoopbackIsServedOnlyOverTls) {
  std::string why;
  if (!Namespaces::Available(why)) GTEST_SKIP() << "network namespaces cannot be made here: " << why;
  const std::string net = RandomNet();
  Namespaces hosts;
  const std::string daemonHost = hosts.add("daemon");
  const std::string clientHost = hosts.add("client");
  hosts.link(clientHost, net + "2/30", daemonHost, net + "1/30");
  Pki pki;
  const auto daemonFiles = pki.issue("monregd", "DNS:" + net + "1,IP:" + net + "1");
  const auto client = pki.issue("client", "DNS:client");
  const std::string bound = net + "1:7000";

  // `monreg list` from the other host, at `address`.
  const auto listFromClient = [&](const std::string& address) {
    return RunToEnd(Plus(hosts.in(clientHost), {harness::CliPath(), "list"}), TlsEnv(address, client), 5s);
  };
  const auto passing = [&](const std::string& address) {
    return Plus(hosts.in(daemonHost), {SOCKET_ACTIVATE_PATH, "--listen", address});
  };

  // Refused: status 2, naming the descriptor and the way to serve it.
  const struct {
    const char* what;
    std::string socket;
    std::map<std::string, std::string> env;
  } refused[] = {
      {"MONREGD_ADDRESS unset", bound, {}},
      {"a plain endpoint elsewhere", bound, {{"MONREGD_ADDRESS", "127.0.0.1:7000"}}},
      {"a TLS endpoint at another address", bound, {{"MONREGD_ADDRESS", "tls:127.0.0.1:7000"}}},
      {"every address, as ListenStream=PORT binds", "[::]:7000", {}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto env = c.env;
    if (env.count("MONREGD_ADDRESS") && env["MONREGD_ADDRESS"].rfind("tls:", 0) == 0) {
      env = TlsEnv(env["MONREGD_ADDRESS"], daemonFiles);
    }
    const Ran ran = RunToEnd(Plus(passing(c.socket), {harness::DaemonPath()}), env, 10s);
    EXPECT_EQ(ran.status, 2) << ran.err;
    EXPECT_NE(ran.err.find("descriptor 3 passed in (LISTEN_FDS) is bound to"), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("MONREGD_ADDRESS as tls:"), std::string::npos) << ran.err;
  }

  {
    SCOPED_TRACE("named as tls:");
    TlsDaemon daemon("tls:" + bound, daemonFiles, client, passing(bound),
                     [&] { return listFromClient("tls:" + bound).status == 0; });
    EXPECT_NE(listFromClient(bound).status, 0) << "served in the clear";
    daemon.process().signal(SIGTERM);
    daemon.process().wait(5s);
    EXPECT_EQ(daemon.process().errors(), "");
  }
  {
    SCOPED_TRACE("MONREGD_INSECURE=1");
    Child daemon(Plus(passing(bound), {harness::DaemonPath()}), {{"MONREGD_INSECURE", "1"}});
    EXPECT_TRUE(harness::Eventually([&] { return listFromClient(bound).status == 0; }, 10s, 50ms)) << daemon.errors();
    EXPECT_NE(daemon.errors().find("warning: MONREGD_INSECURE=1: serving descriptor 3"), std::string::npos)
        << daemon.errors();
  }
}

}  // namespace
