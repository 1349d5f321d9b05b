// The daemon's watch hub in one process, with local watchers: how a watch
// ends for each way its watcher answers its first batch.
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/debug.h>

#include <map>
#include <string>
#include <vector>

#include "Watchers.h"

namespace {

using TMonRegistrySvr::PresentEntry;

// A registry of a few entries without object.
class FewEntries final : public TMonRegistrySvr::SnapshotSource {
 public:
  void present(std::string_view prefix, std::optional<std::string_view> after, std::size_t most, std::uint64_t,
               const Take& take) override {
    std::vector<PresentEntry> entries;
    for (const std::string& id : ids_) {
      if (id.compare(0, prefix.size(), prefix) != 0 || (after && id <= *after)) continue;
      if (entries.size() == most) return take(entries, true);
      entries.push_back({id, false});
    }
    take(entries, false);
  }
  std::size_t size() override { return ids_.size(); }

 private:
  std::vector<std::string> ids_ = {"a", "b"};
};

// How a watcher answers its batches: at once, only after a while (stopped,
// then running again), or with an exception.
enum class Answer { Returns, Late, Throws };

class Watcher final : public monreg::Watcher::Server {
 public:
  Watcher(Answer answer, kj::Timer& timer, std::vector<std::string>& reasons)
      : answer_(answer), timer_(timer), reasons_(reasons) {}

  kj::Promise<void> changed(ChangedContext) override {
    if (answer_ == Answer::Throws) return KJ_EXCEPTION(FAILED, "the watcher's own failure");
    if (answer_ == Answer::Returns) return kj::READY_NOW;
    return timer_.afterDelay(150 * kj::MILLISECONDS);
  }
  kj::Promise<void> ended(EndedContext context) override {
    reasons_.emplace_back(context.getParams().getReason().cStr());
    return kj::READY_NOW;
  }

 private:
  const Answer answer_;
  kj::Timer& timer_;
  std::vector<std::string>& reasons_;
};

// A watcher that takes its batches keeps its watch; one that does not take
// a batch in time loses it and hears why once it has; one that throws loses
// it and hears nothing, since it asked for that.
TEST(WatchHub, AWatchEndsByItsWatchersAnswer) {
  const struct {
    Answer answer;
    bool open;
    const char* reason;  // nullptr: none heard
  } cases[] = {
      {Answer::Returns, true, nullptr},
      {Answer::Late, false,
       "watch of \"\" ended: its watcher took no batch within 50 ms; watch again for a fresh snapshot"},
      {Answer::Throws, false, nullptr},
  };
  auto io = kj::setupAsyncIo();
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    FewEntries source;
    TMonRegistrySvr::WatchLimits limits;
    limits.callTimeout = 50 * kj::MILLISECONDS;
    TMonRegistrySvr::WatchHub hub(source, limits, &io.provider->getTimer());
    std::vector<std::string> reasons;
    auto subscription = hub.watch("", kj::heap<Watcher>(c.answer, io.provider->getTimer(), reasons), nullptr);
    io.provider->getTimer().afterDelay(300 * kj::MILLISECONDS).wait(io.waitScope);
    EXPECT_EQ(hub.size(), c.open ? 1u : 0u);
    if (c.reason == nullptr) {
      EXPECT_TRUE(reasons.empty()) << reasons.front();
    } else {
      EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
    }
  }
}

}  // namespace
