// Floods of work that is no RPC stream, in one process on a test's own
// heartbeat: TLS ClientHellos replayed at the TLS port, and /metrics requests
// pipelined by another connection, keep the loop busy without ever letting it
// run dry. An idle owner is not declared dead meanwhile, and a client's calls
// are answered within the bound the daemon documents.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <kj/compat/tls.h>
#include <kj/debug.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Certificates.h"
#include "InProcess.h"
#include "runtime/rpc/Tls.h"

namespace {

using namespace in_process;
using Clock = std::chrono::steady_clock;

// What the daemon documents as the longest a call waits for its answer
// while such floods keep its loop busy.
constexpr auto kCallBound = 150ms;

// A listening TCP socket on a free port of 127.0.0.1.
kj::AutoCloseFd ListenLoopback(int& port) {
  kj::AutoCloseFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  KJ_SYSCALL(::bind(fd, reinterpret_cast<sockaddr*>(&address), length));
  KJ_SYSCALL(::listen(fd, 1024));
  KJ_SYSCALL(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
  port = ntohs(address.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The first record a TLS client sends, as kj's client writes it: a replay
// costs the server a full key exchange and signature, the client nothing.
std::string ClientHello(kj::AsyncIoContext& io) {
  int fds[2];
  KJ_SYSCALL(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
  kj::AutoCloseFd peer(fds[1]);
  kj::TlsContext client;
  auto handshake = client.wrapClient(io.lowLevelProvider->wrapSocketFd(kj::AutoCloseFd(fds[0])), "localhost")
                       .then([](kj::Own<kj::AsyncIoStream>) {}, [](kj::Exception&&) {})
                       .eagerlyEvaluate(nullptr);
  std::string record;
  for (int i = 0; i < 200; ++i) {
    io.provider->getTimer().afterDelay(1 * kj::MILLISECONDS).wait(io.waitScope);
    char buffer[4096];
    const ssize_t n = ::recv(peer, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) record.append(buffer, static_cast<size_t>(n));
    if (record.size() >= 5 && record.size() >= 5u + ((uint8_t(record[3]) << 8) | uint8_t(record[4]))) break;
  }
  KJ_REQUIRE(record.size() > 5 && record[0] == 0x16, "no ClientHello came");
  return record;
}

// Threads that replay a ClientHello at `port`, each on a new connection,
// as fast as the daemon accepts them.
void HelloFlood(int port, const std::string& hello, const std::atomic<bool>& stop) {
  while (!stop) {
    const int fd = ConnectLoopback(port);
    if (fd < 0) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    (void)::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

// One connection that pipelines GET /metrics and reads every answer, never
// blocking on either, so that neither side waits for the other to read.
void MetricsFlood(int port, const std::atomic<bool>& stop) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return;
  std::string batch;
  for (int i = 0; i < 64; ++i) batch += "GET /metrics HTTP/1.1\r\nHost: localhost\r\n\r\n";
  size_t sent = 0;
  char buffer[65536];
  while (!stop) {
    pollfd ready{fd, POLLIN | POLLOUT, 0};
    if (::poll(&ready, 1, 10) < 0) break;
    if (ready.revents & (POLLERR | POLLHUP)) break;
    if (ready.revents & POLLIN) (void)::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (ready.revents & POLLOUT) {
      const ssize_t n = ::send(fd, batch.data() + sent, batch.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent = (sent + static_cast<size_t>(n)) % batch.size();
    }
  }
  ::close(fd);
}

struct Flood {
  const char* name;
  int threads;
  std::function<void(int tlsPort, int metricsPort, const std::string& hello, const std::atomic<bool>& stop)> run;
};

TEST(FloodsInProcess, OwnersStayAndCallsAreAnsweredWithinTheBoundWhileOtherWorkFloodsTheLoop) {
  monregd_testing::Certificates pki;
  const auto files = pki.issue("monregd", "DNS:localhost");
  const rpc::TlsSettings tls = rpc::TlsSettings::Load({files.certificate, files.key, files.authority});
  auto io = kj::setupAsyncIo();
  const std::string hello = ClientHello(io);

  const Flood floods[] = {
      {"ClientHellos replayed at the TLS port", 8,
       [](int tlsPort, int, const std::string& hello, const std::atomic<bool>& stop) {
         HelloFlood(tlsPort, hello, stop);
       }},
      {"/metrics pipelined by other connections", 8,
       [](int, int metricsPort, const std::string&, const std::atomic<bool>& stop) {
         MetricsFlood(metricsPort, stop);
       }},
  };
  for (const Flood& flood : floods) {
    SCOPED_TRACE(flood.name);
    // Every ClientHello gets its handshake: the flood comes from one address
    // here, and it is the loop's load that is tested, not the slots' bounds.
    rpc::ServerOptions options = Heartbeat(100 * kj::MILLISECONDS, 300 * kj::MILLISECONDS, 20 * kj::MILLISECONDS);
    options.handshakesPerSource = options.maxHandshakes;
    InProcessDaemon daemon(options);
    int tlsPort = 0, metricsPort = 0;
    daemon.server().serve(ListenLoopback(tlsPort), tls);
    kj::AutoCloseFd metrics = ListenLoopback(metricsPort);
    daemon.server().publishService("TeleoMon.Registry", [&](rpc::ServerContext& context) {
      TMonRegistrySvr::ServiceOptions options;
      options.metrics = kj::mv(metrics);
      return TMonRegistrySvr::NewService(context, {}, kj::mv(options));
    });
    Session view(io, daemon.connect());
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < flood.threads; ++i) {
      threads.emplace_back([&] { flood.run(tlsPort, metricsPort, hello, stop); });
    }
    // The owner alone on RPC for several times the heartbeat's timeout: any
    // other stream's reads and writes would flush its pings too.
    {
      PeerThread owner(daemon, "owner");
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(Counters(daemon.server()).removalsHeartbeat, 0u) << "the idle owner was declared dead";
    }
    // Then a client alone, a call now and then.
    std::vector<Clock::duration> answered;
    const auto end = Clock::now() + 1500ms;
    while (Clock::now() < end) {
      io.provider->getTimer().afterDelay(50 * kj::MILLISECONDS).wait(io.waitScope);
      const auto asked = Clock::now();
      // Unanswered for long, the call counts as answered at its deadline.
      auto done = view.registry().listRequest().send().ignoreResult().then([] { return true; });
      (void)done.exclusiveJoin(io.provider->getTimer().afterDelay(3 * kj::SECONDS).then([] { return false; }))
          .wait(io.waitScope);
      answered.push_back(Clock::now() - asked);
    }
    stop = true;
    for (auto& thread : threads) thread.join();

    std::sort(answered.begin(), answered.end());
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    EXPECT_LE(answered.back(), kCallBound) << "median " << ms(answered[answered.size() / 2]) << " ms, longest "
                                           << ms(answered.back()) << " ms";
    std::printf("%s: %zu calls, median %lld ms, longest %lld ms\n", flood.name, answered.size(),
                static_cast<long long>(ms(answered[answered.size() / 2])), static_cast<long long>(ms(answered.back())));
  }
}

}  // namespace
