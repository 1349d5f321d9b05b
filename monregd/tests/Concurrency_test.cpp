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

#include "InProcess.h"

namespace {

using namespace in_process;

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
