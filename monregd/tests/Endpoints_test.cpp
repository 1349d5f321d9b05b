// One daemon at several endpoints (MONREGD_ADDRESS a comma-separated list):
// every endpoint serves the one table, each with its own security; all are
// checked before any is bound and a taken one leaves nothing bound; sockets
// passed in are matched to the list by the address they are bound to; clients
// take the first endpoint.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "TlsLab.h"
#include "runtime/rpc/ListenSocket.h"

namespace {

using namespace tlslab;
using harness::Eventually;
using harness::FreePort;

class Endpoints : public ::testing::Test {
 protected:
  TempDir dir;
  Pki pki;
  const monreg::TlsFiles daemonFiles = pki.issue("monregd", "DNS:localhost");
  const monreg::TlsFiles alice = pki.issue("alice", "DNS:alice");
  const std::string unixAddress = "unix:" + dir.path() + "/monregd.sock";
  const std::string tlsAddress = "tls:localhost:" + std::to_string(FreePort());
  const std::string both = unixAddress + "," + tlsAddress;

  // `monreg ARGS` with MONREGD_ADDRESS `address` and alice's files.
  Ran cli(const std::string& address, std::vector<std::string> args) {
    args.insert(args.begin(), harness::CliPath());
    return RunToEnd(args, TlsEnv(address, alice), 10s);
  }
};

// An entry registered at one endpoint is seen at the other: one table. The
// Unix endpoint keeps its uid principal while the TLS one has the
// certificate's; a client given the whole list takes the Unix endpoint, the
// first, with no TLS files needed.
TEST_F(Endpoints, OneDaemonServesOneTableAtEveryEndpoint) {
  TlsDaemon daemon(both, daemonFiles, alice, {}, [&] { return harness::Reachable(unixAddress); });
  View overTls(tlsAddress, alice);
  EXPECT_EQ(overTls.registerNone("from-tls"), "");
  View local(overTls, unixAddress, alice);
  EXPECT_EQ(local.registerNone("from-unix"), "");
  EXPECT_EQ(overTls.list(), (std::vector<std::string>{"from-tls", "from-unix"}));
  EXPECT_EQ(local.list(), (std::vector<std::string>{"from-tls", "from-unix"}));

  const Ran listed = RunToEnd({harness::CliPath(), "list", "--long"}, {{"MONREGD_ADDRESS", both}}, 10s);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("cn:alice"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("uid:" + std::to_string(::getuid())), std::string::npos) << listed.out;
  EXPECT_EQ(daemon.process().errors(), "");
}

// A bad endpoint anywhere in the list stops the daemon with status 2 before
// any is bound; a taken one with status 1, the ones bound before it unbound.
TEST_F(Endpoints, AllAreCheckedBeforeAnyIsBoundAndATakenOneLeavesNothing) {
  const int port = FreePort();
  kj::AutoCloseFd taken = rpc::OpenListenSocket(rpc::Endpoint::Parse("127.0.0.1:" + std::to_string(port)));
  const std::string plainOffLoopback = "0.0.0.0:" + std::to_string(FreePort());
  const struct {
    const char* what;
    std::string address;
    int status;
    std::string message;
  } cases[] = {
      {"an invalid one", unixAddress + ",nonsense", 2, "MONREGD_ADDRESS: invalid address \"nonsense\""},
      {"an empty one", unixAddress + ",", 2, "MONREGD_ADDRESS: invalid address \"\""},
      {"plain TCP off loopback", unixAddress + "," + plainOffLoopback, 2,
       "MONREGD_ADDRESS=" + plainOffLoopback + " is not a loopback address"},
      {"TLS without its files", unixAddress + ",tls:127.0.0.1:1", 2, " needs MONREGD_TLS_CERT"},
      {"one listed twice", unixAddress + "," + unixAddress, 2, " is listed twice"},
      {"a taken one", unixAddress + ",127.0.0.1:" + std::to_string(port), 1, "listen failed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = RunToEnd({harness::DaemonPath()}, {{"MONREGD_ADDRESS", c.address}}, 10s);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    EXPECT_EQ(ran.err.rfind(harness::DaemonPath() + ": ", 0), 0u) << ran.err;
    EXPECT_NE(ran.err.find(c.message), std::string::npos) << ran.err;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/monregd.sock"));
  }
}

// Sockets passed in are each served as the endpoint bound at their address
// says: the TLS one over TLS only, the Unix one in the clear.
TEST_F(Endpoints, PassedSocketsAreMatchedToTheListByAddress) {
  kj::AutoCloseFd tlsSocket = rpc::OpenListenSocket(rpc::Endpoint::Parse(tlsAddress));
  kj::AutoCloseFd unixSocket = rpc::OpenListenSocket(rpc::Endpoint::Parse(unixAddress));
  for (int fd : {tlsSocket.get(), unixSocket.get()}) ::fcntl(fd, F_SETFD, 0);
  const std::string fds = std::to_string(tlsSocket.get()) + "," + std::to_string(unixSocket.get());
  TlsDaemon daemon(both, daemonFiles, alice, {SOCKET_ACTIVATE_PATH, fds},
                   [&] { return harness::Reachable(unixAddress); });
  EXPECT_TRUE(harness::Reachable(unixAddress));
  const std::string plainAtTls = "localhost:" + tlsAddress.substr(tlsAddress.rfind(':') + 1);
  EXPECT_FALSE(harness::Reachable(plainAtTls));
  EXPECT_TRUE(Reachable(tlsAddress, alice));
}

}  // namespace
