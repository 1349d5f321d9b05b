// Registrations that survive daemon restarts (monreg::Registration), held by
// real processes: tests/RegistrationPeer.cpp and `monreg register`.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "Harness.h"

namespace {

using namespace harness;
using Clock = std::chrono::steady_clock;

// One line of the peer's output.
struct Event {
  std::string id, state;
  long pauseMs = 0;
  std::string reason;
};

Event ParseEvent(const std::string& line) {
  std::istringstream in(line);
  Event e;
  in >> e.id >> e.state;
  if (e.state == "waiting") {
    in >> e.pauseMs;
    in.get();
    std::getline(in, e.reason);
  }
  return e;
}

// A registration_peer holding a Registration per id, with all it has said.
class Peer {
 public:
  Peer(const std::string& address, std::vector<std::string> ids)
      : child_(Args(std::move(ids)), {{"MONREGD_ADDRESS", address}}) {}

  // The index in log() of the first event of `id` in `state` at or after
  // `from`, reading more output as needed; nullopt on timeout.
  std::optional<size_t> find(const std::string& id, const std::string& state, size_t from = 0,
                             std::chrono::milliseconds timeout = 10s) {
    const auto deadline = Clock::now() + timeout;
    for (size_t i = from;; ++i) {
      while (i >= log_.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = left.count() > 0 ? child_.readLine(left) : std::nullopt;
        if (!line) return std::nullopt;
        log_.push_back(ParseEvent(*line));
      }
      if (log_[i].id == id && log_[i].state == state) return i;
    }
  }

  // The events of `id` in log()[from, to].
  std::vector<Event> of(const std::string& id, size_t from, size_t to) const {
    std::vector<Event> events;
    for (size_t i = from; i <= to && i < log_.size(); ++i) {
      if (log_[i].id == id) events.push_back(log_[i]);
    }
    return events;
  }

  const std::vector<Event>& log() const { return log_; }
  void signal(int sig) { child_.signal(sig); }

 private:
  static std::vector<std::string> Args(std::vector<std::string> ids) {
    ids.insert(ids.begin(), REGISTRATION_PEER_PATH);
    return ids;
  }

  Child child_;
  std::vector<Event> log_;
};

bool ListsAll(View& view, const std::vector<std::string>& ids) {
  const auto listed = view.list();
  for (const auto& id : ids) {
    if (!std::binary_search(listed.begin(), listed.end(), id)) return false;
  }
  return true;
}

// kill -9 the daemon under a set of registrations held by two kinds of
// process, leave it dead long enough for the pauses to reach their bound,
// start a new one at the same address: every entry is back, and each
// registration reported the loss and the pauses it took.
TEST(Registration, EveryRegistrationIsBackSoonAfterTheDaemonRestarts) {
  TempDir dir;
  const std::string address = "unix:" + dir.path() + "/monregd.sock";
  const std::vector<std::string> peerIds = {"p0", "p1", "p2", "p3", "p4"};
  const std::vector<std::string> allIds = {"c0", "c1", "p0", "p1", "p2", "p3", "p4"};

  std::optional<Daemon> daemon(std::in_place, address);
  Peer peer(address, peerIds);
  for (const auto& id : peerIds) ASSERT_TRUE(peer.find(id, "registered"));
  const size_t beforeKill = peer.log().size();
  Child cli0({CliPath(), "register", "c0"}, daemon->env());
  Child cli1({CliPath(), "register", "c1"}, daemon->env());
  {
    View view(*daemon);
    ASSERT_TRUE(Eventually([&] { return ListsAll(view, allIds); }));
  }

  daemon->process().signal(SIGKILL);
  ASSERT_TRUE(daemon->process().wait().has_value());
  daemon.reset();
  std::this_thread::sleep_for(1500ms);

  const auto starting = Clock::now();
  daemon.emplace(address);
  const auto listening = Clock::now();
  View view(*daemon);
  // The figure that matters is printed below; the bound only catches a
  // registration that never comes back, with room for a loaded machine.
  ASSERT_TRUE(Eventually([&] { return ListsAll(view, allIds); }, 20s));
  const auto back = Clock::now();

  using ms = std::chrono::milliseconds;
  const auto sinceListening = std::chrono::duration_cast<ms>(back - listening).count();
  const auto sinceStart = std::chrono::duration_cast<ms>(back - starting).count();
  std::printf("all %zu registrations back %lld ms after the new daemon listened (%lld ms after it was started)\n",
              allIds.size(), static_cast<long long>(sinceListening), static_cast<long long>(sinceStart));
  RecordProperty("back_after_listening_ms", static_cast<int>(sinceListening));

  // Each peer registration: lost, then failed attempts with bounded pauses,
  // then registered again.
  for (const auto& id : peerIds) {
    SCOPED_TRACE(id);
    const auto again = peer.find(id, "registered", beforeKill);
    ASSERT_TRUE(again);
    const auto mine = peer.of(id, beforeKill, *again);
    ASSERT_GE(mine.size(), 4u);
    EXPECT_EQ(mine.front().state, "waiting");
    EXPECT_EQ(mine.front().reason, "lost the connection to monregd at " + address);
    long largest = 0;
    for (const auto& e : mine) {
      if (e.state != "waiting") continue;
      EXPECT_LE(e.pauseMs, 500);
      largest = std::max(largest, e.pauseMs);
      if (&e != &mine.front()) {
        EXPECT_EQ(e.reason.rfind("cannot reach monregd at " + address + ": ", 0), 0u) << e.reason;
      }
    }
    // 1.5 s of failures take the pause to its bound: drawn from 250 to 500 ms.
    EXPECT_GE(largest, 250);
  }
}

TEST(Registration, PausesDoubleFromTheFirstUpToTheBoundWhileNoDaemonAnswers) {
  TempDir dir;
  const std::string address = "unix:" + dir.path() + "/monregd.sock";
  Peer peer(address, {"early"});
  std::this_thread::sleep_for(1200ms);
  Daemon daemon(address);
  const auto registered = peer.find("early", "registered");
  ASSERT_TRUE(registered);
  const auto events = peer.of("early", 0, *registered);

  // Attempt k (from 0) pauses between half and all of min(50 ms * 2^k, 500 ms).
  int attempt = 0;
  for (const auto& e : events) {
    if (e.state != "waiting") continue;
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const long step = std::min(50L << std::min(attempt, 10), 500L);
    EXPECT_GE(e.pauseMs, step / 2 - 1);
    EXPECT_LE(e.pauseMs, step);
    EXPECT_EQ(e.reason.rfind("cannot reach monregd at " + address + ": ", 0), 0u) << e.reason;
    ++attempt;
  }
  EXPECT_GE(attempt, 4);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().state, "connecting");
  View view(daemon);
  EXPECT_TRUE(view.holdsObject("early"));
}

// Dropping a Registration ends its own entry; the others of the same process
// stay.
TEST(Registration, DroppingOneEndsOnlyItsEntry) {
  Daemon daemon;
  Peer peer(daemon.address(), {"kept", "dropped"});
  ASSERT_TRUE(peer.find("kept", "registered"));
  ASSERT_TRUE(peer.find("dropped", "registered"));

  View view(daemon);
  ASSERT_TRUE(Eventually([&] { return ListsAll(view, {"dropped", "kept"}); }));
  peer.signal(SIGUSR2);
  EXPECT_TRUE(peer.find("dropped", "dropped"));
  EXPECT_TRUE(Eventually([&] { return !view.has("dropped"); }));
  EXPECT_TRUE(view.has("kept"));
  EXPECT_TRUE(view.holdsObject("kept"));
}

}  // namespace

// Another process of the same user takes the id: the Registration says it was
// replaced, and takes the id back the moment that process's entry goes, over
// a Unix socket and over TCP alike.
class RegistrationReplaced : public ::testing::TestWithParam<bool> {};

TEST_P(RegistrationReplaced, ReportsTheReplacementAndRegistersAgainOnceTheIdIsFree) {
  std::optional<Daemon> daemon;
  if (GetParam()) {
    daemon.emplace("127.0.0.1:" + std::to_string(FreePort()));
  } else {
    daemon.emplace();
  }
  Peer peer(daemon->address(), {"svc", "svc-other"});
  ASSERT_TRUE(peer.find("svc", "registered"));
  ASSERT_TRUE(peer.find("svc-other", "registered"));
  View view(*daemon);
  const auto exporter = [&] { return view.client().lookup("svc").wait(view.waitScope()).exporter; };

  auto intruder = StartPeer(*daemon, {"register", "svc"});
  const auto replaced = peer.find("svc", "replaced");
  ASSERT_TRUE(replaced);
  ASSERT_TRUE(exporter().has_value());
  if (!GetParam()) {
    EXPECT_EQ(exporter()->pid, static_cast<std::uint32_t>(intruder->pid()));
  }

  intruder->signal(SIGKILL);
  intruder->wait();
  const auto back = peer.find("svc", "registered", *replaced);
  ASSERT_TRUE(back);
  EXPECT_TRUE(Eventually([&] { return view.client().lookup("svc").wait(view.waitScope()).present; }));
  // Only the replaced id changed state.
  for (const Event& event : peer.of("svc-other", *replaced, *back)) ADD_FAILURE() << "svc-other " << event.state;
  EXPECT_EQ(peer.of("svc", *replaced, *back).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(UnixAndTcp, RegistrationReplaced, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tcp" : "Unix"; });
