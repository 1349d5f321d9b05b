// The connection limits against real daemons, with floods of connections
// from a user other than root (root is held to no per-user bound): past its
// cap a user's connections are closed at once, other users are served as
// before, and the daemon's memory comes back once connections close.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;
using Clock = std::chrono::steady_clock;

constexpr int kCap = 1024;  // ServerOptions::connectionsPerAccount's default
constexpr const char* kSetpriv = "/usr/bin/setpriv";

std::string FloodPath() { return CONNECTION_FLOOD_PATH; }

// Why this test cannot run here, if it cannot.
std::string Unsupported() {
  if (::geteuid() != 0) return "needs root, to run clients as other users";
  if (::access(kSetpriv, X_OK) != 0) return "needs setpriv";
  return {};
}

// Room for `descriptors` in this process and the processes it starts.
void AllowDescriptors(rlim_t descriptors) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < descriptors) limit.rlim_max = descriptors;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// The daemon's socket and its directory, open to every user.
void OpenToAll(const Daemon& daemon) {
  if (daemon.address().rfind("unix:", 0) != 0) return;
  const std::string path = daemon.address().substr(5);
  ::chmod(path.substr(0, path.rfind('/')).c_str(), 0755);
  ::chmod(path.c_str(), 0777);
}

struct Flood {
  std::unique_ptr<Child> child;
  long open = -1, closed = -1;
};

// `count` connections from `uid`, held until the Flood goes.
Flood FloodAs(const Daemon& daemon, int uid, int count) {
  const std::string id = std::to_string(uid);
  Flood flood;
  flood.child = std::make_unique<Child>(std::vector<std::string>{kSetpriv, "--reuid=" + id, "--regid=" + id,
                                                                 "--clear-groups", FloodPath(), daemon.address(),
                                                                 std::to_string(count)});
  const auto line = flood.child->readLine(60s);
  if (line) std::sscanf(line->c_str(), "open %ld closed %ld", &flood.open, &flood.closed);
  return flood;
}

// How long `monreg list` takes, as root, against `daemon`.
double ListSeconds(const Daemon& daemon) {
  const auto start = Clock::now();
  const CliRun run = RunCli({"list"}, daemon.env(), 20s);
  EXPECT_EQ(run.status, 0) << run.err;
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Over a Unix socket and over loopback TCP, where the user is told by the
// peer's socket.
class ConnectionsOver : public ::testing::TestWithParam<const char*> {
 protected:
  static std::string Address() {
    if (std::string(GetParam()) == "unix") return {};
    return "127.0.0.1:" + std::to_string(FreePort());
  }
};

TEST_P(ConnectionsOver, PastItsCapAUsersConnectionsAreClosedAtOnce) {
  if (const auto why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
  AllowDescriptors(4 * kCap);
  Daemon daemon(Address());
  OpenToAll(daemon);
  auto owner = StartPeer(daemon, {"register", "kept"});

  {
    Flood first = FloodAs(daemon, 65534, kCap + 100);
    EXPECT_EQ(first.open, kCap + 100);
    EXPECT_EQ(first.closed, 100);
    // Another user has a cap of its own; root has none.
    Flood second = FloodAs(daemon, 65533, 10);
    EXPECT_EQ(second.closed, 0);
    View view(daemon);
    EXPECT_TRUE(view.holdsObject("kept"));
  }
  // Its connections are gone: the user may open as many again.
  EXPECT_TRUE(Eventually([&] {
    Flood again = FloodAs(daemon, 65534, kCap);
    return again.closed == 0;
  }, 20s));
}

INSTANTIATE_TEST_SUITE_P(Transports, ConnectionsOver, ::testing::Values("unix", "tcp"));

// 20,000 connection attempts from one user. Without a per-user cap every
// other client stalled (a list took seconds) and the daemon kept the memory
// of every connection.
TEST(Connections, FloodFromOneUserLeavesOthersServed) {
  if (const auto why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kAttempts = 20000;
  AllowDescriptors(kAttempts + 1024);
  Daemon daemon;
  OpenToAll(daemon);
  auto owner = StartPeer(daemon, {"register", "kept"});
  const pid_t pid = daemon.process().pid();

  double floor = ListSeconds(daemon);
  floor = std::min(floor, ListSeconds(daemon));
  const long before = ResidentBytes(pid);
  double during = 0;
  long held = 0;
  {
    Flood flood = FloodAs(daemon, 65534, kAttempts);
    // All of them, but for the few the flood's own descriptor limit may keep.
    EXPECT_GT(flood.open, kAttempts - 64);
    EXPECT_EQ(flood.closed, flood.open - kCap);
    during = std::max(ListSeconds(daemon), ListSeconds(daemon));
    held = ResidentBytes(pid);
  }
  std::printf("monreg list: %.0f ms before, %.0f ms during the flood; daemon %ld KiB before, %ld KiB during\n",
              floor * 1e3, during * 1e3, before >> 10, held >> 10);
  // The stall without the cap was seconds long; a list is tens of milliseconds.
  EXPECT_LT(during, std::max(1.0, 10 * floor));
  const long bound = kSanitized ? 256L << 20 : 48L << 20;
  EXPECT_LT(held - before, bound);
}

// Root is held to no cap: its connections are all served, and their memory
// goes back once they close.
TEST(Connections, MemoryComesBackAfterABurstOfConnectionsCloses) {
  if (const auto why = Unsupported(); !why.empty()) GTEST_SKIP() << why;
  constexpr int kConnections = 5000;
  AllowDescriptors(kConnections + 1024);
  Daemon daemon;
  OpenToAll(daemon);
  const pid_t pid = daemon.process().pid();
  const long before = ResidentBytes(pid);
  long peak = 0;
  {
    Flood flood = FloodAs(daemon, 0, kConnections);
    EXPECT_EQ(flood.closed, 0);
    peak = ResidentBytes(pid);
  }
  // Trimmed a second after the last close.
  const long bound = kSanitized ? 256L << 20 : 16L << 20;
  long after = 0;
  EXPECT_TRUE(Eventually([&] {
    after = ResidentBytes(pid);
    return after - before < bound;
  }, 10s, 200ms)) << "daemon " << (before >> 10) << " KiB before, " << (peak >> 10) << " KiB with "
                  << kConnections << " connections, " << (after >> 10) << " KiB after";
  std::printf("daemon %ld KiB before, %ld KiB with %d connections, %ld KiB after\n", before >> 10, peak >> 10,
              kConnections, after >> 10);
}

}  // namespace
