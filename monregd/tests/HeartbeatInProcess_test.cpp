// The heartbeat on a test's own time scale, in one process: owners that are
// alive however they look (a bootstrap that never resolves, calls that hold
// their messages back) keep their entries, and a stopped owner goes within
// twice the timeout however busy the loop.
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InProcess.h"

namespace {

using namespace in_process;
using Clock = std::chrono::steady_clock;

// A name service whose every look-up takes `delay`, answered from a thread
// of its own while the loop goes on; or, with `hold`, one that holds the
// loop itself that long.
class SlowNames final : public rpc::NameService::Server {
 public:
  SlowNames(std::chrono::milliseconds delay, bool hold) : delay_(delay), hold_(hold) {}
  ~SlowNames() {
    for (auto& thread : threads_) thread.join();
  }

  kj::Promise<void> get(GetContext) override {
    if (hold_) {
      std::this_thread::sleep_for(delay_);
      return kj::READY_NOW;
    }
    auto answer = kj::newPromiseAndCrossThreadFulfiller<void>();
    threads_.emplace_back([delay = delay_, fulfiller = answer.fulfiller.get()] {
      std::this_thread::sleep_for(delay);
      fulfiller->fulfill();
    });
    fulfillers_.add(kj::mv(answer.fulfiller));
    return kj::mv(answer.promise);
  }

 private:
  const std::chrono::milliseconds delay_;
  const bool hold_;
  kj::Vector<kj::Own<kj::CrossThreadPromiseFulfiller<void>>> fulfillers_;  // outlive their threads
  std::vector<std::thread> threads_;
};

void PublishSlow(InProcessDaemon& daemon, std::chrono::milliseconds delay, bool hold) {
  daemon.server().publish("slow", [delay, hold](rpc::DeathNotifier&) -> capnp::Capability::Client {
    return kj::heap<SlowNames>(delay, hold);
  });
}

capnp::Request<rpc::NameService::GetParams, rpc::NameService::GetResults> SlowCall(Session& session) {
  auto request = session.lookUp("slow").castAs<rpc::NameService>().getRequest();
  request.setName("x");
  return request;
}

// Its own bootstrap is a promise that never resolves: the answer to a
// bootstrap request is a promise too, which proves the peer alive all the same.
capnp::Capability::Client NeverResolved() {
  auto never = kj::newPromiseAndFulfiller<capnp::Capability::Client>();
  return capnp::Capability::Client(never.promise.attach(kj::mv(never.fulfiller)));
}

TEST(HeartbeatInProcess, PeerWhoseBootstrapNeverResolvesIsPingedAndStays) {
  InProcessDaemon daemon(Heartbeat(100 * kj::MILLISECONDS, 300 * kj::MILLISECONDS, 20 * kj::MILLISECONDS));
  PeerThread peer(daemon, "promised", NeverResolved);
  auto io = kj::setupAsyncIo();
  Session view(io, daemon.connect());
  // Many times the timeout, idle: every ping is answered.
  io.provider->getTimer().afterDelay(2 * kj::SECONDS).wait(io.waitScope);
  EXPECT_EQ(view.list(io.waitScope).count("promised"), 1u);
}

// Calls that each take longer than the timeout, past a flow limit of about
// one call: the daemon reads nothing from the peer between two returns. The
// peer's silence meanwhile is the daemon's doing; every call returns.
TEST(HeartbeatInProcess, PeerHeldBackByItsOwnSlowCallsIsNotSilent) {
  auto options = Heartbeat(100 * kj::MILLISECONDS, 300 * kj::MILLISECONDS, 20 * kj::MILLISECONDS);
  options.maxCallWords = 16;
  InProcessDaemon daemon(options);
  PublishSlow(daemon, 500ms, false);

  auto io = kj::setupAsyncIo();
  auto& ws = io.waitScope;
  Session session(io, daemon.connect());
  session.registerObject(ws, "held", kj::heap<Object>());  // watched: pinged and judged
  kj::Vector<kj::Promise<void>> calls;
  for (int i = 0; i < 4; ++i) calls.add(SlowCall(session).send().ignoreResult());
  kj::joinPromises(calls.releaseAsArray()).wait(ws);
  EXPECT_EQ(session.list(ws).count("held"), 1u);
}

// Calls that each hold the loop for eight ticks, back to back: every tick is
// late. A stopped owner goes within twice the timeout all the same.
TEST(HeartbeatInProcess, StoppedOwnerGoesWithinTwiceTheTimeoutUnderLoad) {
  constexpr auto kDeadAfter = 1s;
  constexpr auto kHold = 400ms;
  InProcessDaemon daemon(Heartbeat(250 * kj::MILLISECONDS, 1 * kj::SECONDS, 50 * kj::MILLISECONDS));
  PublishSlow(daemon, kHold, true);
  PeerThread live(daemon, "live");
  PeerThread stopped(daemon, "stopped");

  std::atomic<bool> done{false};
  std::thread load([&] {
    auto io = kj::setupAsyncIo();
    Session session(io, daemon.connect());
    while (!done) {
      // Two at a time, so that the loop never waits for the next.
      auto first = SlowCall(session).send();
      auto second = SlowCall(session).send();
      first.wait(io.waitScope);
      second.wait(io.waitScope);
    }
  });

  auto io = kj::setupAsyncIo();
  auto& ws = io.waitScope;
  Session view(io, daemon.connect());
  const auto start = Clock::now();
  stopped.hang(20s);
  const bool gone = Eventually(ws, io.provider->getTimer(), [&] { return view.list(ws).count("stopped") == 0; }, 15s);
  const auto took = Clock::now() - start;
  done = true;
  load.join();
  ASSERT_TRUE(gone);
  // Twice the timeout, and slack for the tick that notices and the list that
  // tells, each behind two calls; without the bound it takes about six times
  // the timeout.
  EXPECT_LE(took, 2 * kDeadAfter + 4 * kHold)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(view.list(ws).count("live"), 1u);
}

}  // namespace
