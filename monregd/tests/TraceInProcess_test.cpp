// What the server records of the peers it lets go: cut off by which bound,
// or found dead by the heartbeat with its entries' count. In one process,
// on a test's own time scale.
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "InProcess.h"
#include "runtime/rpc/Trace.h"

namespace {

using namespace in_process;

// Keeps every record the trace writes.
class Kept final : public rpc::TraceSink {
 public:
  bool write(const rpc::TraceRecord& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
    return true;
  }
  std::vector<rpc::TraceRecord> of(rpc::TraceEvent event) {
    std::lock_guard lock(mutex_);
    std::vector<rpc::TraceRecord> found;
    for (const auto& record : records_) {
      if (record.event == event) found.push_back(record);
    }
    return found;
  }

 private:
  std::mutex mutex_;
  std::vector<rpc::TraceRecord> records_;
};

// A peer that pipelines lists of about 40 KB each and reads none.
void Greedy(InProcessDaemon& daemon) {
  auto io = kj::setupAsyncIo();
  Session view(io, daemon.connect());
  for (int i = 0; i < 200; ++i) {
    view.registerObject(io.waitScope, std::string(200, 'a') + std::to_string(i), kj::heap<Object>());
  }
  Session session(io, daemon.connect());
  kj::Vector<kj::Promise<void>> lists;
  for (int i = 0; i < 50; ++i) lists.add(session.registry().listRequest().send().ignoreResult());
  io.provider->getTimer().afterDelay(1 * kj::MILLISECONDS).wait(io.waitScope);  // sent
  EventuallyHolds([&] { return Counters(daemon.server()).peersCutOff == 1; });
}

// A peer stuck at the flow limit of about one call.
void Stuck(InProcessDaemon& daemon) {
  auto io = kj::setupAsyncIo();
  Session session(io, daemon.connect());
  StuckCallsFail(io, session, 10 * kj::SECONDS);
}

// An owner of an entry that stops answering.
void Silent(InProcessDaemon& daemon) {
  PeerThread first(daemon, "first");
  first.hang(5s);
  EventuallyHolds([&] { return Counters(daemon.server()).removalsHeartbeat == 1; });
}

TEST(TraceInProcess, PeersLetGoSayWhy) {
  const struct {
    const char* what;
    std::function<void(rpc::ServerOptions&)> set;
    void (*provoke)(InProcessDaemon&);
    rpc::TraceEvent event;
    std::string limit;
  } cases[] = {
      {"replies nobody reads", [](rpc::ServerOptions& o) { o.maxQueuedBytes = 16 * 1024; }, Greedy,
       rpc::TraceEvent::CutOff, "queued-reply-bytes"},
      {"held back at the flow limit",
       [](rpc::ServerOptions& o) {
         o.maxCallWords = 16;
         o.maxHeldBack = 500 * kj::MILLISECONDS;
       },
       Stuck, rpc::TraceEvent::CutOff, "held-back"},
      {"silent owner", [](rpc::ServerOptions&) {}, Silent, rpc::TraceEvent::OwnerDead, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto options = Heartbeat(100 * kj::MILLISECONDS, 300 * kj::MILLISECONDS, 20 * kj::MILLISECONDS);
    c.set(options);
    auto kept = std::make_unique<Kept>();
    Kept& records = *kept;
    rpc::Trace trace(std::move(kept), {});
    {
      InProcessDaemon daemon(options, &trace);
      c.provoke(daemon);
    }
    ASSERT_TRUE(trace.flush(5s));
    const auto found = records.of(c.event);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].limit, c.limit);
    EXPECT_EQ(found[0].user, "uid:" + std::to_string(::getuid()));
    if (c.event == rpc::TraceEvent::OwnerDead) {
      EXPECT_EQ(found[0].count, 1u);
    }
    EXPECT_EQ(trace.count(rpc::TraceEvent::CutOff) + trace.count(rpc::TraceEvent::OwnerDead), 1u);
  }
}

}  // namespace
