// The daemon's metrics endpoint (MONREGD_METRICS) against a real daemon:
// what it serves, checked by promtool when it is installed, and how a bad
// setting ends the daemon at start.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>

#include "Harness.h"

namespace {

using namespace harness;

// The HTTP response to `request` sent to 127.0.0.1:`port`: its head and as
// much body as Content-Length says (the server keeps the connection open for
// another request).
std::string Http(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string response;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      response.append(buffer, static_cast<size_t>(n));
      const auto head = response.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      std::smatch length;
      const std::string headers = response.substr(0, head);
      if (!std::regex_search(headers, length, std::regex("Content-Length: ([0-9]+)", std::regex::icase))) break;
      if (response.size() >= head + 4 + std::stoul(length[1])) break;
    }
  }
  ::close(fd);
  return response;
}

std::string Get(int port, const std::string& path, const std::string& method = "GET") {
  return Http(port, method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
}

std::string Body(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// The value of the sample named exactly `sample` (labels included).
std::optional<double> Sample(const std::string& body, const std::string& sample) {
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(sample + " ", 0) == 0) return std::stod(line.substr(sample.size() + 1));
  }
  return std::nullopt;
}

class Metrics : public ::testing::Test {
 protected:
  int port = FreePort();
  // A port alone: the loopback address.
  Daemon daemon{{}, {"/usr/bin/env", "MONREGD_METRICS=" + std::to_string(port)}};
  View view{daemon};
};

TEST_F(Metrics, ServesTheStatusCountersAndALatencyHistogramPerOperation) {
  auto owner = StartPeer(daemon, {"register", "a", "b"});
  view.registerNone("c");
  for (int i = 0; i < 5; ++i) view.holdsObject("a");
  auto watch = view.client().watch("", [](const auto&, bool) {}).wait(view.waitScope());
  EXPECT_ANY_THROW(view.registerNone(std::string(1025, 'x')));  // past the id bound: a refusal

  const std::string response = Get(port, "/metrics");
  ASSERT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
  EXPECT_NE(response.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << response;
  const std::string body = Body(response);
  EXPECT_EQ(Sample(body, "monregd_entries"), 3);
  EXPECT_EQ(Sample(body, "monregd_registrations_total"), 3);
  EXPECT_EQ(Sample(body, "monregd_watches"), 1);
  EXPECT_EQ(Sample(body, "monregd_refusals_total"), 1);
  EXPECT_EQ(Sample(body, "monregd_tls_handshakes_failed_total"), 0);
  EXPECT_GE(Sample(body, "monregd_connections").value_or(0), 2);
  EXPECT_EQ(Sample(body, "monregd_operation_seconds_count{operation=\"get\"}"), 5);
  EXPECT_EQ(Sample(body, "monregd_operation_seconds_bucket{operation=\"get\",le=\"+Inf\"}"), 5);
  EXPECT_EQ(Sample(body, "monregd_operation_seconds_count{operation=\"register\"}"), 4);
  EXPECT_EQ(Sample(body, "monregd_operation_seconds_count{operation=\"lookup\"}"), 0);

  owner->signal(SIGKILL);
  owner->wait();
  EXPECT_TRUE(Eventually([&] { return Sample(Body(Get(port, "/metrics")), "monregd_removals_closed_total") == 1; }));

  // Only GET (and HEAD) of /metrics.
  EXPECT_EQ(Get(port, "/").rfind("HTTP/1.1 404", 0), 0u);
  EXPECT_EQ(Get(port, "/metrics", "POST").rfind("HTTP/1.1 405", 0), 0u);
  // The registry went on serving meanwhile.
  EXPECT_EQ(view.list(), (std::vector<std::string>{"c"}));
}

TEST_F(Metrics, TheTextPassesPromtool) {
  view.registerNone("x");
  view.holdsObject("x");
  TempDir dir;
  const std::string file = dir.path() + "/metrics.txt";
  std::ofstream(file) << Body(Get(port, "/metrics"));
  Child check({"/bin/sh", "-c", "command -v promtool >/dev/null || exit 77; promtool check metrics < " + file});
  const auto status = check.wait();
  ASSERT_TRUE(status.has_value() && WIFEXITED(*status));
  if (WEXITSTATUS(*status) == 77) GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  EXPECT_EQ(WEXITSTATUS(*status), 0) << check.output() << check.errors();
}

// A bad setting ends the daemon at start, with its message and status.
TEST(MetricsSetting, BadOrTakenEndpointStopsTheDaemon) {
  TempDir dir;
  const int taken = FreePort();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(taken));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);

  const struct {
    std::string setting;
    int status;
    std::string message;
  } cases[] = {
      {"not an endpoint", 2, ": MONREGD_METRICS: "},
      {"0", 2, ": MONREGD_METRICS: "},
      {"unix:" + dir.path() + "/m.sock", 2, ": MONREGD_METRICS: metrics are served over TCP only"},
      {std::to_string(taken), 1, ": metrics listen failed at 127.0.0.1:" + std::to_string(taken) + ": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    Child daemon({DaemonPath()}, {{"MONREGD_ADDRESS", "unix:" + dir.path() + "/d.sock"}, {"MONREGD_METRICS", c.setting}});
    const auto status = daemon.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status);
    EXPECT_NE(daemon.errors().find(c.message), std::string::npos) << daemon.errors();
  }
  ::close(holder);
}

}  // namespace

namespace {

// A process of user `uid` that opens up to `connections` connections to the
// metrics port, pipelines `requests` requests on each and never reads.
// Writes one byte on `ready` once all are open, then holds them until killed.
pid_t NonReadingScrapers(int uid, int port, int connections, int requests, int ready) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(3);
  std::string burst;
  for (int i = 0; i < requests; ++i) burst += "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < connections; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    // A connection the listener's backlog has no room for is left behind.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 1000) != 1) continue;
    }
    for (size_t sent = 0; sent < burst.size();) {
      const ssize_t n = ::send(fd, burst.data() + sent, burst.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
  }
  const char byte = 1;
  if (::write(ready, &byte, 1) != 1) _exit(4);
  for (;;) ::pause();
}

// Metrics peers of one user that ask and never read are bounded in number,
// per user and in all, and in the time they are written to: the registry's
// clients keep their descriptors, and other scrapers are served.
TEST(MetricsPeers, ScrapersThatNeverReadAreBounded) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run scrapers as another user";
  const int port = FreePort();
  // Few descriptors, so that unbounded scrapers would take them all.
  Daemon daemon({}, {"/usr/bin/prlimit", "--nofile=256", "/usr/bin/env", "MONREGD_METRICS=" + std::to_string(port),
                     "MONREGD_METRICS_USER_MAX_CONNECTIONS=4", "MONREGD_METRICS_MAX_CONNECTIONS=6",
                     "MONREGD_METRICS_WRITE_TIMEOUT_MS=1000"});
  const long before = OpenDescriptors(daemon.process().pid());
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t flood = NonReadingScrapers(65534, port, 300, 2000, ready[1]);
  ::close(ready[1]);
  pollfd p{ready[0], POLLIN, 0};
  const bool flooded = ::poll(&p, 1, 60000) == 1;
  ::close(ready[0]);
  const auto reap = [flood] {
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
  };
  if (!flooded) {
    reap();
    FAIL() << "the scrapers did not get going";
  }

  EXPECT_LE(OpenDescriptors(daemon.process().pid()), before + 6 + 2);
  const auto started = std::chrono::steady_clock::now();
  const CliRun list = RunCli({"list"}, daemon.env(), 5s);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // Another user's scraper is served while this one's hold their share.
  EXPECT_EQ(Get(port, "/metrics").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  // Responses nobody takes end their connections within the write bound.
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors(daemon.process().pid()) <= before; }, 10s));
  reap();
}

// A request kj's HTTP server cannot take is answered, or closed, without a
// word on the daemon's standard error: anyone may send one.
TEST(MetricsPeers, RequestsThatCannotBeTakenWriteNothingOnStandardError) {
  const int port = FreePort();
  Daemon daemon({}, {"/usr/bin/env", "MONREGD_METRICS=" + std::to_string(port)});
  const struct {
    const char* what;
    std::string request;
  } cases[] = {
      {"headers past the bound", "GET /metrics HTTP/1.1\r\nX-Big: " + std::string(300000, 'a') + "\r\n\r\n"},
      {"not HTTP", std::string("\x01\x02 nonsense\r\n\r\n")},
      {"a bad header", "GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Http(port, c.request);
    EXPECT_EQ(Get(port, "/metrics").rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << "served as before";
  }
  EXPECT_EQ(daemon.process().errors(), "");
}

}  // namespace
