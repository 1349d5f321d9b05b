// The trace: its rate limit on made-up timelines, its level filter, the
// lines it writes, and that a destination that does not take records makes
// it drop them rather than wait. (Its journal entries are read back by the
// daemon's tests, which have a journal socket of their own.)
#include "runtime/rpc/Trace.h"

#include <gtest/gtest.h>

#include <mutex>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using rpc::Trace;
using rpc::TraceEvent;
using rpc::TraceLevel;
using rpc::TraceRateLimit;
using rpc::TraceRecord;

// Keeps every record written; a write may be held until released.
class Captured {
 public:
  class Sink final : public rpc::TraceSink {
   public:
    explicit Sink(Captured& into) : into_(into) {}
    bool write(const TraceRecord& record) override {
      std::unique_lock lock(into_.mutex_);
      ++into_.entered_;
      into_.changed_.notify_all();
      into_.changed_.wait(lock, [this] { return !into_.held_; });
      into_.records_.push_back(record);
      return true;
    }

   private:
    Captured& into_;
  };
  std::unique_ptr<rpc::TraceSink> sink() { return std::make_unique<Sink>(*this); }

  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits, bounded, until `writes` writes have begun.
  bool entered(int writes) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return entered_ >= writes; });
  }
  std::vector<TraceRecord> records() {
    std::lock_guard lock(mutex_);
    return records_;
  }
  std::vector<TraceEvent> events() {
    std::vector<TraceEvent> events;
    for (const TraceRecord& record : records()) events.push_back(record.event);
    return events;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  int entered_ = 0;
  std::vector<TraceRecord> records_;
};

TraceRecord Record(TraceEvent event, std::string user = "uid:1000") {
  TraceRecord record(event);
  record.user = std::move(user);
  record.message = "m";
  return record;
}

// The rate limit over one timeline, step by step: what passes, and the
// summaries due at each step, written "event user count".
TEST(TraceRateLimit, PassesOnePerWindowThenSaysHowManyWereLeftOut) {
  struct Step {
    int ms;
    TraceEvent event;
    const char* user;
    bool passes;
    std::vector<std::string> due;
  };
  const auto R = TraceEvent::Refused;
  const auto T = TraceEvent::TlsFailed;
  const std::vector<Step> steps = {
      {0, R, "uid:1", true, {}},
      {10, R, "uid:1", false, {}},
      {20, R, "uid:2", true, {}},  // another user
      {30, T, "uid:1", true, {}},  // another kind
      {500, R, "uid:1", false, {}},
      // uid:1's window ends with two left out: their summary takes the next
      // window, in which this one is left out; the quiet keys are forgotten.
      {1000, R, "uid:1", false, {"refused uid:1 2"}},
      {1500, R, "uid:2", true, {}},
      // A steady flood: one summary per window.
      {2000, R, "uid:1", false, {"refused uid:1 1"}},
      {3000, R, "uid:3", true, {"refused uid:1 1"}},
      {4001, R, "uid:1", true, {}},  // uid:1's last window passed quietly
  };
  TraceRateLimit limit(1s, 100);
  const auto start = TraceRateLimit::Clock::time_point{};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ms);
    std::vector<TraceRateLimit::LeftOut> due;
    EXPECT_EQ(limit.admit(step.event, step.user, start + std::chrono::milliseconds(step.ms), due), step.passes);
    std::vector<std::string> said;
    for (const auto& d : due) {
      said.push_back(std::string(rpc::TraceEventName(d.event)) + " " + d.user + " " + std::to_string(d.count));
    }
    EXPECT_EQ(said, step.due);
  }
}

// Past its bound on keys, further users share one key of their kind, so
// that a flood from many sources cannot grow the table.
TEST(TraceRateLimit, UsersPastTheBoundShareOneKey) {
  TraceRateLimit limit(1s, 2);
  const auto t = TraceRateLimit::Clock::time_point{};
  std::vector<TraceRateLimit::LeftOut> due;
  EXPECT_TRUE(limit.admit(TraceEvent::TlsFailed, "10.0.0.1", t, due));
  EXPECT_TRUE(limit.admit(TraceEvent::TlsFailed, "10.0.0.2", t, due));
  EXPECT_TRUE(limit.admit(TraceEvent::TlsFailed, "10.0.0.3", t, due));
  for (int i = 4; i < 100; ++i) EXPECT_FALSE(limit.admit(TraceEvent::TlsFailed, "10.0.0." + std::to_string(i), t, due));
  limit.expire(t + 1s, due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].user, "");
  EXPECT_EQ(due[0].count, 96u);
}

// Each level writes its own records and the more severe ones; every record
// is counted whatever the level.
TEST(Trace, LevelKeepsItsOwnAndMoreSevereRecords) {
  const std::vector<TraceEvent> all = {TraceEvent::Failed, TraceEvent::Refused, TraceEvent::Start,
                                       TraceEvent::Registered};
  const struct {
    TraceLevel level;
    std::vector<TraceEvent> written;
  } cases[] = {
      {TraceLevel::Error, {TraceEvent::Failed}},
      {TraceLevel::Warning, {TraceEvent::Failed, TraceEvent::Refused}},
      {TraceLevel::Info, {TraceEvent::Failed, TraceEvent::Refused, TraceEvent::Start}},
      {TraceLevel::Debug, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(rpc::TraceLevelName(c.level));
    Captured captured;
    Trace::Options options;
    options.level = c.level;
    Trace trace(captured.sink(), options);
    for (TraceEvent event : all) trace.record(Record(event));
    ASSERT_TRUE(trace.flush(5s));
    EXPECT_EQ(captured.events(), c.written);
    for (TraceEvent event : all) EXPECT_EQ(trace.count(event), 1u);
  }
}

// A trace without destination writes nothing and still counts.
TEST(Trace, WithoutDestinationCountsOnly) {
  Trace trace;
  EXPECT_FALSE(trace.wants(TraceEvent::Failed));
  for (int i = 0; i < 3; ++i) trace.record(Record(TraceEvent::Refused));
  EXPECT_EQ(trace.count(TraceEvent::Refused), 3u);
  EXPECT_EQ(trace.dropped(), 0u);
  EXPECT_TRUE(trace.flush(0ms));
}

// A flood of refusals of one user: one record at once, the rest counted as
// left out and said in one summary when the window ends.
TEST(Trace, FloodGivesOneRecordAndThenItsSummary) {
  Captured captured;
  Trace::Options options;
  options.window = 200ms;
  Trace trace(captured.sink(), options);
  for (int i = 0; i < 1000; ++i) trace.record(Record(TraceEvent::Refused));
  trace.record(Record(TraceEvent::Refused, "uid:2000"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (captured.records().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(400ms);  // two windows more: no further summary
  const auto records = captured.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].event, TraceEvent::Refused);
  EXPECT_EQ(records[1].user, "uid:2000");
  EXPECT_EQ(records[2].event, TraceEvent::LeftOut);
  EXPECT_EQ(records[2].user, "uid:1000");
  EXPECT_EQ(records[2].count, 999u);
  EXPECT_EQ(trace.leftOut(), 999u);
  EXPECT_EQ(trace.count(TraceEvent::Refused), 1001u);
}

// At the end (the daemon's stop), what was left out is said at once.
TEST(Trace, SummarizeSaysWhatWasLeftOutWithoutWaiting) {
  Captured captured;
  Trace trace(captured.sink(), {});  // a minute's window
  for (int i = 0; i < 5; ++i) trace.record(Record(TraceEvent::TlsFailed, "10.0.0.1"));
  trace.summarize();
  ASSERT_TRUE(trace.flush(5s));
  const auto records = captured.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].event, TraceEvent::LeftOut);
  EXPECT_EQ(records[1].count, 4u);
  EXPECT_EQ(records[1].more.at(0).value, "tls-failed");
}

// A destination that takes nothing: records queue up to the bound and the
// rest are dropped and counted; recording never waits for it.
TEST(Trace, StuckDestinationDropsPastTheQueue) {
  Captured captured;
  captured.hold();
  Trace::Options options;
  options.maxQueued = 4;
  Trace trace(captured.sink(), options);
  trace.record(Record(TraceEvent::Start));
  ASSERT_TRUE(captured.entered(1));  // the writer holds that one
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) trace.record(Record(TraceEvent::CutOff));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_EQ(trace.dropped(), 16u);
  EXPECT_FALSE(trace.flush(50ms));
  captured.release();
  EXPECT_TRUE(trace.flush(5s));
  EXPECT_EQ(captured.records().size(), 5u);
}

TEST(Trace, LineEscapesValuesAndQuotesThoseWithSpaces) {
  const struct {
    const char* what;
    TraceRecord record;
    std::string line;
  } cases[] = {
      {"plain", [] {
         TraceRecord r(TraceEvent::Refused);
         r.user = "uid:1000";
         r.limit = "user-max-entries";
         r.message = "quota exceeded";
         return r;
       }(),
       "monregd: warning: refused user=uid:1000 limit=user-max-entries: quota exceeded\n"},
      {"id with controls, quotes, spaces", [] {
         TraceRecord r(TraceEvent::Registered);
         r.id = "a \"b\"\n\\\x7f";
         r.count = 0;
         r.message = "registered \"a\nb\"";
         return r;
       }(),
       "monregd: debug: registered id=\"a \\\"b\\\"\\n\\\\\\x7f\" count=0: registered \"a\\nb\"\n"},
      {"empty field value", [] {
         TraceRecord r(TraceEvent::LeftOut);
         r.more.push_back({"KIND", ""});
         r.message = "x";
         return r;
       }(),
       "monregd: warning: left-out kind=\"\": x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rpc::TraceLine(c.record, "monregd"), c.line);
  }
}

TEST(Trace, AddressHostIsWhomARecordWithoutUserIsAbout) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.1:4000", "10.0.0.1"}, {"[::1]:4000", "::1"}, {"unix", "unix"}, {"unknown", "unknown"}};
  for (const auto& [address, host] : cases) EXPECT_EQ(rpc::AddressHost(address), host) << address;
}

}  // namespace
