// The registry and the RPC layer in one process, used from many threads at
// once: clients on threads of their own register, list, get and go away
// (death notifications) while the server's loop thread serves them all. Run
// under ThreadSanitizer too. Also the heartbeat's view of a loop that was
// held up: no live peer is declared dead for it.
#include <sys/socket.h>

#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TMonRegistrySvr.h"
#include "runtime/rpc/NameService.capnp.h"
#include "runtime/rpc/Server.h"

namespace {

using namespace std::chrono_literals;

class Object final : public TeleoMon::T::Server {};

// A heartbeat on a test's own time scale.
rpc::ServerOptions Heartbeat(kj::Duration pingAfter, kj::Duration deadAfter, kj::Duration tick) {
  rpc::ServerOptions options;
  options.pingAfter = pingAfter;
  options.deadAfter = deadAfter;
  options.heartbeatTick = tick;
  return options;
}

// A server publishing a registry, reached over socket pairs.
class InProcessDaemon {
 public:
  explicit InProcessDaemon(rpc::ServerOptions options = {}) : server_(options) {
    server_.publish("TeleoMon.Registry", [](rpc::DeathNotifier& notifier) -> capnp::Capability::Client {
      return TMonRegistrySvr::New(notifier);
    });
  }
  // The client's end of a new connection.
  kj::AutoCloseFd connect() {
    int fds[2];
    KJ_SYSCALL(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    server_.adopt(kj::AutoCloseFd(fds[0]));
    return kj::AutoCloseFd(fds[1]);
  }
  rpc::Server& server() { return server_; }

 private:
  rpc::Server server_;
};

// A client connection on the calling thread's own event loop.
class Session {
 public:
  Session(kj::AsyncIoContext& io, kj::AutoCloseFd fd)
      : stream_(io.lowLevelProvider->wrapSocketFd(kj::mv(fd))),
        rpc_(*stream_),
        registry_(Registry(rpc_)) {}

  void registerObject(kj::WaitScope& ws, const std::string& id, TeleoMon::T::Client obj) {
    auto request = registry_.registerRequest();
    request.setId(id);
    request.setObj(kj::mv(obj));
    request.send().wait(ws);
  }
  std::set<std::string> list(kj::WaitScope& ws) {
    auto response = registry_.listRequest().send().wait(ws);
    std::set<std::string> ids;
    for (auto id : response.getIds()) ids.emplace(id.cStr());
    return ids;
  }
  bool holdsObject(kj::WaitScope& ws, const std::string& id) {
    auto request = registry_.getRequest();
    request.setId(id);
    return request.send().wait(ws).hasObj();
  }

 private:
  static TeleoMon::Registry::Client Registry(capnp::TwoPartyClient& rpc) {
    auto request = rpc.bootstrap().castAs<rpc::NameService>().getRequest();
    request.setName("TeleoMon.Registry");
    return request.send().getObj().castAs<TeleoMon::Registry>();
  }

  kj::Own<kj::AsyncIoStream> stream_;
  capnp::TwoPartyClient rpc_;
  TeleoMon::Registry::Client registry_;
};

// Waits, bounded, for `condition` on a session's thread.
template <class Condition>
bool Eventually(kj::WaitScope& ws, kj::Timer& timer, Condition&& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    timer.afterDelay(5 * kj::MILLISECONDS).wait(ws);
  }
}

// Threads that each open sessions, register objects under ids of their own,
// read them back, list, and close the session (its entries then go); a few
// ids are shared by all, so that replacements and stale notifications race.
TEST(Concurrency, ManyThreadsRegisterListGetAndDie) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 15;
  InProcessDaemon daemon;
  std::atomic<int> failures{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto io = kj::setupAsyncIo();
      auto& ws = io.waitScope;
      const std::string mine = "t" + std::to_string(t) + "-";
      for (int round = 0; round < kRounds; ++round) {
        {
          Session session(io, daemon.connect());
          for (int i = 0; i < 5; ++i) session.registerObject(ws, mine + std::to_string(i), kj::heap<Object>());
          session.registerObject(ws, "shared" + std::to_string(round % 3), kj::heap<Object>());
          if (!session.holdsObject(ws, mine + "0")) {
            ++failures;
            ADD_FAILURE() << mine << "0 has no object";
          }
          const auto ids = session.list(ws);
          for (int i = 0; i < 5; ++i) {
            if (ids.count(mine + std::to_string(i)) == 0) {
              ++failures;
              ADD_FAILURE() << mine << i << " not listed";
            }
          }
        }
        // The session is closed: its entries go by themselves.
        Session observer(io, daemon.connect());
        const bool gone = Eventually(ws, io.provider->getTimer(), [&] {
          const auto ids = observer.list(ws);
          for (const auto& id : ids) {
            if (id.rfind(mine, 0) == 0) return false;
          }
          return true;
        });
        if (!gone) {
          ++failures;
          ADD_FAILURE() << mine << " entries left after their session closed";
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // Every session has closed: nothing is left, the shared ids included.
  auto io = kj::setupAsyncIo();
  Session last(io, daemon.connect());
  EXPECT_TRUE(Eventually(io.waitScope, io.provider->getTimer(), [&] { return last.list(io.waitScope).empty(); }));
}

// A client on a thread of its own that keeps answering the heartbeat, or
// stops (as a hung process does) on request.
class PeerThread {
 public:
  PeerThread(InProcessDaemon& daemon, std::string id) : fd_(daemon.connect()), id_(std::move(id)) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, &ready] { run(ready); });
    started.get();
  }
  ~PeerThread() {
    stop_.set_value();
    thread_.join();
  }
  // The peer's loop stops for `duration`: it answers nothing meanwhile.
  void hang(std::chrono::milliseconds duration) { hangFor_ = duration.count(); }

 private:
  void run(std::promise<void>& ready) {
    auto io = kj::setupAsyncIo();
    Session session(io, kj::mv(fd_));
    session.registerObject(io.waitScope, id_, kj::heap<Object>());
    auto stopped = stop_.get_future();
    ready.set_value();
    while (stopped.wait_for(0s) != std::future_status::ready) {
      io.provider->getTimer().afterDelay(5 * kj::MILLISECONDS).wait(io.waitScope);
      if (const long ms = hangFor_.exchange(0)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }

  kj::AutoCloseFd fd_;
  const std::string id_;
  std::promise<void> stop_;
  std::atomic<long> hangFor_{0};  // milliseconds
  std::thread thread_;
};

// The server's loop is held up for four times the dead-peer timeout. The
// live peer loses nothing; a peer that stops answering still goes.
TEST(Concurrency, HeldUpLoopDeclaresNoLivePeerDead) {
  InProcessDaemon daemon(Heartbeat(100 * kj::MILLISECONDS, 400 * kj::MILLISECONDS, 20 * kj::MILLISECONDS));
  PeerThread live(daemon, "live");
  PeerThread hung(daemon, "hung");

  // Publishing runs its factory on the loop thread: this one holds it up.
  daemon.server().publish("stall", [](rpc::DeathNotifier&) -> capnp::Capability::Client {
    std::this_thread::sleep_for(1600ms);
    return kj::heap<Object>();
  });
  hung.hang(3s);

  auto io = kj::setupAsyncIo();
  auto& ws = io.waitScope;
  Session view(io, daemon.connect());
  // Twice the timeout after the stall: the live peer is there, the hung one gone.
  io.provider->getTimer().afterDelay(800 * kj::MILLISECONDS).wait(ws);
  const auto ids = view.list(ws);
  EXPECT_EQ(ids.count("live"), 1u);
  EXPECT_EQ(ids.count("hung"), 0u);
}

// Pings that land while connections close: with a heartbeat that pings every
// peer at once and owners that hang up all the time, some ping always comes
// after a connection's RPC state has begun to go away. It must find no
// connection to ask, rather than start a new one on the closing transport
// (which ends the process).
TEST(Concurrency, PingsWhileConnectionsCloseEndNothing) {
  InProcessDaemon daemon(Heartbeat(2 * kj::MILLISECONDS, 60 * kj::SECONDS, 1 * kj::MILLISECONDS));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto io = kj::setupAsyncIo();
      for (int round = 0; round < 300; ++round) {
        kj::AutoCloseFd fd = daemon.connect();
        const int raw = fd.get();
        Session session(io, kj::mv(fd));
        session.registerObject(io.waitScope, "x" + std::to_string(t), kj::heap<Object>());
        io.provider->getTimer().afterDelay((round % 6) * kj::MILLISECONDS).wait(io.waitScope);
        // Half hang up at the socket, half through their RPC system.
        if (round % 2 == 0) ::shutdown(raw, SHUT_RDWR);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  auto io = kj::setupAsyncIo();
  Session last(io, daemon.connect());
  EXPECT_TRUE(Eventually(io.waitScope, io.provider->getTimer(), [&] { return last.list(io.waitScope).empty(); }));
}

}  // namespace
