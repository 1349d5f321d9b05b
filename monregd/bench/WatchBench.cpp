/*
 * Measures how fast and at what cost the daemon tells watchers about changes: removal after an
 * owner's sudden death, fan-out to many watchers, and memory use while a watcher does not read.
 * WatchPhase runs the three parts in turn, each against a fresh daemon, and each appends its
 * figures with a target and verdict where it has one. Load, owners and most watchers are this
 * program started again; RunWatchWorker picks their mode. A worker first says "ready", and only
 * then may its starter send "go" or "stop" and read the answer.
 */
#include "WatchBench.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kj/vector.h>

#include "BenchSupport.h"
#include "Clients.h"
#include "Daemon.h"
#include "Processes.h"
#include "Reachable.h"
#include "monregd/Client.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using monregd_testing::Child;
using monregd_testing::Clock;
using monregd_testing::CpuSeconds;
using monregd_testing::Eventually;
using monregd_testing::ResidentBytes;

// For the idle and the loaded round each.
constexpr int kRemovalTrials = 30;
constexpr int kLoadWorkers = 4;
// Gets in flight per load worker; the four workers together keep 400 going.
constexpr int kLoadWindow = 100;
constexpr int kWatcherProcesses = 10;
constexpr int kWatchersEach = 10;
constexpr int kChurnRate = 1000;    // registrations per second
// Serves as both the number of ids and the number of registrations, so in Fanout each id is
// registered once. At kChurnRate that lasts about 3 s.
constexpr int kChurnChanges = 3000;  // at that rate
constexpr int kStopWorkers = 4;
constexpr int kStopIdsEach = 1000;
// Four workers make 50,000 changes a round. Each goes over its 1,000 ids 12.5 times, so one round
// is enough to touch all 4,000 ids.
constexpr int kStopChangesEach = 12500;  // per worker and round; two rounds make 100,000
// Twenty turns of 500 calls, alternating, give 5,000 samples each of get and lookup.
constexpr int kTurnCalls = 500;
constexpr int kTurns = 20;

using Worker = std::unique_ptr<Child>;

// A worker in one of the modes below; returns once it says `ready`.
Worker StartWorker(std::vector<std::string> args) {
  args.insert(args.begin(), {SelfPath(), kWatchWorkerFlag});
  auto worker = std::make_unique<Child>(std::move(args), std::map<std::string, std::string>{}, Commanded());
  worker->expectLine("ready", 60s);
  return worker;
}

// Turns a timeout or the end of the worker's output into an exception, so that a dead worker ends
// the phase instead of passing for a result.
std::string ReadLine(Child& worker, std::chrono::milliseconds timeout = 60s) {
  auto line = worker.readLine(timeout);
  if (!line) throw std::runtime_error("a watch worker gave no answer");
  return *line;
}

// ---------------------------------------------------------------- workers

void Register(monreg::Client& client, kj::WaitScope& ws, const std::string& id, bool object) {
  // Waits for the reply, so the id is registered once this returns.
  auto request = client.registry().registerRequest();
  request.setId(id);
  if (object) request.setObj(kj::heap<Object>());
  request.send().wait(ws);
}

// owner ADDRESS ID: registers an object under ID and holds it.
int Owner(const std::vector<std::string>& args) {
  auto io = kj::setupAsyncIo();
  monreg::Client client(io, args.at(1));
  Register(client, io.waitScope, args.at(2), true);
  // Said after the registration is confirmed; whoever started this worker may rely on the id being
  // there.
  Say("ready");
  // Never returns: the process holds its connection and object until it is killed.
  kj::NEVER_DONE.wait(io.waitScope);
}

// watchers ADDRESS PREFIX COUNT: COUNT watches of PREFIX, each over its own
// connection; "ready" once each has its snapshot. On "stop": the fewest and
// the most changes one heard after its snapshot, and the ids present in the
// state the first one followed.
int Watchers(const std::vector<std::string>& args) {
  auto io = kj::setupAsyncIo();
  const int count = std::stoi(args.at(3));
  std::vector<std::unique_ptr<monreg::Client>> clients;
  std::vector<monreg::Client::Watch> watches;
  // Sized before the first watch starts, because the callbacks write into these vectors by
  // reference while the loop below is still adding watches.
  std::vector<long> heard(static_cast<std::size_t>(count), 0);
  std::vector<bool> initial(static_cast<std::size_t>(count), false);
  std::map<std::string, bool> state;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<monreg::Client>(io, args.at(1)));
    watches.push_back(clients.back()
                          ->watch(args.at(2),
                                  [&, i](const std::vector<monreg::Client::Change>& changes, bool isInitial) {
                                    if (isInitial) {
                                      initial[static_cast<std::size_t>(i)] = true;
                                    } else {
                                      // One callback may carry several changes, so changes are
                                      // counted, not callbacks.
                                      heard[static_cast<std::size_t>(i)] += static_cast<long>(changes.size());
                                    }
                                    // The first watcher alone follows the state; it is replayed
                                    // from snapshot and changes together, so its size is the
                                    // number of ids present.
                                    if (i != 0) return;
                                    for (const auto& change : changes) {
                                      if (change.kind == monreg::Client::Change::Kind::Removed) {
                                        state.erase(change.id);
                                      } else {
                                        state[change.id] = change.hasObject;
                                      }
                                    }
                                  })
                          .wait(io.waitScope));
  }
  kj::Timer& timer = io.provider->getTimer();
  while (!std::all_of(initial.begin(), initial.end(), [](bool b) { return b; })) {
    // The wait is what lets the event loop run and deliver the snapshots.
    timer.afterDelay(1 * kj::MILLISECONDS).wait(io.waitScope);
  }
  Say("ready");
  StdinLines lines(io);
  // Changes go on being counted while this waits for the line.
  if (lines.next().wait(io.waitScope) != "stop") return 1;
  // Three numbers separated by spaces. Fanout reads the first, Stopped the one after the last
  // space.
  Say(std::to_string(*std::min_element(heard.begin(), heard.end())) + " " +
      std::to_string(*std::max_element(heard.begin(), heard.end())) + " " + std::to_string(state.size()));
  // Stays connected after answering, until another line comes or the process is killed.
  lines.next().wait(io.waitScope);
  return 0;
}

// churn ADDRESS PREFIX IDS TOTAL RATE: on "go", TOTAL registrations without
// object over the ids PREFIX0 .. PREFIX(IDS-1) in turn, RATE per second (0:
// as fast as a window of 100 calls goes); then "done SECONDS".
int Churn(const std::vector<std::string>& args) {
  auto io = kj::setupAsyncIo();
  monreg::Client client(io, args.at(1));
  const std::string prefix = args.at(2);
  const int ids = std::stoi(args.at(3));
  const long total = std::stol(args.at(4));
  const int rate = std::stoi(args.at(5));
  Say("ready");
  StdinLines lines(io);
  if (lines.next().wait(io.waitScope) != "go") return 1;
  kj::Timer& timer = io.provider->getTimer();
  const auto start = Clock::now();
  const kj::TimePoint begin = timer.now();
  constexpr long kWindow = 100;
  for (long sent = 0; sent < total;) {
    // A paced step sends what 10 ms are worth: 10 calls at 1,000 a second. A rate other than 0
    // must therefore be at least 100 for a step to hold a call. The last step is cut to what
    // remains.
    const long batch = rate > 0 ? std::min<long>(rate / 100, total - sent) : std::min(kWindow, total - sent);
    auto calls = kj::heapArrayBuilder<kj::Promise<void>>(static_cast<std::size_t>(batch));
    for (long i = 0; i < batch; ++i, ++sent) {
      auto request = client.registry().registerRequest();
      request.setId(prefix + std::to_string(sent % ids));
      calls.add(request.send().ignoreResult());
    }
    // The next step starts only when this one's replies are in, so no more than one batch is ever
    // in flight.
    kj::joinPromises(calls.finish()).wait(io.waitScope);
    // Paced in steps of 10 ms, each step's calls sent together.
    if (rate > 0) timer.atTime(begin + (sent * 1000 / rate) * kj::MILLISECONDS).wait(io.waitScope);
  }
  Say("done " + std::to_string(std::chrono::duration<double>(Clock::now() - start).count()));
  // Keeps the connection open after the answer, so that its closing does not fall into the CPU
  // reading the parent takes next.
  lines.next().wait(io.waitScope);
  return 0;
}

// load ADDRESS ID: keeps a window of gets of ID in flight until "stop".
int Load(const std::vector<std::string>& args) {
  auto io = kj::setupAsyncIo();
  monreg::Client client(io, args.at(1));
  const std::string id = args.at(2);
  bool stopped = false;
  // Each reply starts the next get, which keeps the window full. The function captures itself and
  // `stopped` by reference, so both must outlive the last reply.
  std::function<kj::Promise<void>()> one = [&]() -> kj::Promise<void> {
    auto request = client.registry().getRequest();
    request.setId(id);
    return request.send().then([&](auto) -> kj::Promise<void> { return stopped ? kj::READY_NOW : one(); });
  };
  kj::Vector<kj::Promise<void>> window;
  for (int i = 0; i < kLoadWindow; ++i) window.add(one());
  auto all = kj::joinPromises(window.releaseAsArray());
  Say("ready");
  StdinLines lines(io);
  lines.next().wait(io.waitScope);
  // Each chain now ends at its next reply; waiting for all of them drains the window before the
  // locals they refer to go away.
  stopped = true;
  kj::mv(all).wait(io.waitScope);
  return 0;
}

// ---------------------------------------------------------------- phases

// Kill -9 of an owner to its watcher's `removed`, measured in this process,
// whose watch hears the change.
void Removals(kj::AsyncIoContext& io, const UnixDaemon& daemon, std::vector<WatchFigure>& figures) {
  monreg::Client client(io, daemon.address());
  // These three are shared with the watch's callback and declared before it, so that they outlive
  // it.
  std::map<std::string, Clock::time_point> removedAt;
  std::string awaited;
  kj::Own<kj::PromiseFulfiller<void>> heard;
  auto watch = client
                   .watch("k",
                          [&](const std::vector<monreg::Client::Change>& changes, bool) {
                            for (const auto& change : changes) {
                              if (change.kind != monreg::Client::Change::Kind::Removed) continue;
                              // Stamped in the callback, so the time the waiting code below needs
                              // to wake up is not measured.
                              removedAt[change.id] = Clock::now();
                              // The fulfiller is null before the first trial, and no longer waited
                              // for once a trial has timed out.
                              if (change.id == awaited && heard && heard->isWaiting()) heard->fulfill();
                            }
                          })
                   .wait(io.waitScope);
  // Held to the end of this function: the load workers and the get and lookup turns below all ask
  // for it.
  Worker target = StartWorker({"owner", daemon.address(), "target"});
  kj::Timer& timer = io.provider->getTimer();
  for (bool loaded : {false, true}) {
    Progress(std::string("watch: kill -9 to a watcher's removed, ") + (loaded ? "loaded" : "idle"));
    std::vector<Worker> load;
    if (loaded) {
      for (int i = 0; i < kLoadWorkers; ++i) load.push_back(StartWorker({"load", daemon.address(), "target"}));
    }
    std::vector<double> ms;
    for (int trial = 0; trial < kRemovalTrials; ++trial) {
      // A fresh id for each trial, so a late removal from an earlier one cannot be taken for this
      // one's.
      const std::string id = std::string(loaded ? "kl" : "ki") + std::to_string(trial);
      Worker owner = StartWorker({"owner", daemon.address(), id});
      auto paf = kj::newPromiseAndFulfiller<void>();
      // Both must be set before the event loop next runs, since the callback compares against
      // them.
      awaited = id;
      heard = kj::mv(paf.fulfiller);
      // Taken before the signal, so the figure includes the kernel's work of ending the process.
      const auto start = Clock::now();
      owner->signal(SIGKILL);
      const bool got = timer.timeoutAfter(5 * kj::SECONDS, kj::mv(paf.promise))
                           .then([] { return true; }, [](kj::Exception&&) { return false; })
                           .wait(io.waitScope);
      // A removal not heard within 5 s counts as infinite rather than being dropped, so the
      // maximum misses its target.
      ms.push_back(got ? std::chrono::duration<double, std::milli>(removedAt[id] - start).count() : INFINITY);
      owner->wait();
    }
    for (auto& worker : load) worker->writeLine("stop");
    const std::string how = loaded ? " (loaded)" : " (idle)";
    figures.push_back({"kill -9 to watcher's removed p50" + how, "ms", Median(ms), "<= 2 ms", Median(ms) <= 2});
    figures.push_back({"kill -9 to watcher's removed max" + how, "ms", Max(ms), "<= 20 ms", Max(ms) <= 20});
  }

  // lookup beside get, in turns, over one connection.
  Progress("watch: lookup beside get");
  std::vector<double> get, lookup;
  for (int turn = 0; turn < kTurns; ++turn) {
    for (int i = 0; i < kTurnCalls; ++i) {
      const auto start = Clock::now();
      // Even turns get and odd turns look up, one call at a time, so both meet the same state of
      // the machine and only the ratio needs a target.
      if (turn % 2 == 0) {
        auto request = client.registry().getRequest();
        request.setId("target");
        request.send().wait(io.waitScope);
        get.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      } else {
        auto request = client.directory().lookupRequest();
        request.setId("target");
        request.send().wait(io.waitScope);
        lookup.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
      }
    }
  }
  const double ratio = Median(lookup) / Median(get);
  figures.push_back({"get p50 (turns beside lookup)", "us", Median(get), "", {}});
  figures.push_back({"lookup p50", "us", Median(lookup), "", {}});
  figures.push_back({"lookup p50 / get p50", "x", ratio, "<= 1.05", ratio <= 1.05});
}

// 100 watchers of one prefix while 1,000 registrations a second change it;
// the daemon's CPU beside the same registrations of an unwatched prefix.
void Fanout(kj::AsyncIoContext& io, std::vector<WatchFigure>& figures) {
  Progress("watch: 100 watchers under 1,000 registrations/s: about 10 s");
  UnixDaemon daemon(io);
  std::vector<Worker> watchers;
  for (int i = 0; i < kWatcherProcesses; ++i) {
    watchers.push_back(StartWorker({"watchers", daemon.address(), "f", std::to_string(kWatchersEach)}));
  }
  // Registers the ids under `prefix` at the fixed rate and returns the daemon's CPU seconds for
  // it, including the deliveries that trail behind.
  auto churn = [&](const std::string& prefix) {
    Worker worker = StartWorker({"churn", daemon.address(), prefix, std::to_string(kChurnChanges),
                                 std::to_string(kChurnChanges), std::to_string(kChurnRate)});
    // Read after the worker's "ready", so its connecting is not counted.
    const double before = CpuSeconds(daemon.pid());
    worker->writeLine("go");
    const std::string done = ReadLine(*worker);
    const double during = CpuSeconds(daemon.pid()) - before;
    // What is still on its way to the watchers.
    std::this_thread::sleep_for(500ms);
    const double cpu = CpuSeconds(daemon.pid()) - before;
    Progress("watch: " + prefix + ": " + done + ", daemon CPU " + std::to_string(during) + " s during, " +
             std::to_string(cpu) + " s with the tail");
    return cpu;
  };
  // The baseline: no watcher has this prefix, so this is the cost of the registrations alone.
  const double unwatched = churn("u");
  const double watched = churn("f");
  long fewest = kChurnChanges;
  for (auto& worker : watchers) {
    worker->writeLine("stop");
    // The answer's first number is the fewest changes within that process, so the minimum over the
    // processes is the slowest of all 100 watchers.
    fewest = std::min(fewest, std::stol(ReadLine(*worker)));
  }
  // 10 x 10 watchers times 3,000 changes make 300,000 deliveries; the 5 us target thus allows 1.5
  // s of daemon CPU.
  const double delivered = static_cast<double>(kWatcherProcesses) * kWatchersEach * kChurnChanges;
  figures.push_back({"changes the slowest of 100 watchers heard", "", static_cast<double>(fewest),
                     "all " + std::to_string(kChurnChanges), fewest == kChurnChanges});
  figures.push_back({"daemon CPU per delivered change", "us", watched / delivered * 1e6, "<= 5 us",
                     watched / delivered * 1e6 <= 5});
  figures.push_back({"  of which beyond the unwatched registrations", "us", (watched - unwatched) / delivered * 1e6,
                     "", {}});
}

// A stopped watcher while 100,000 changes go by, over 4,000 ids: the daemon
// keeps one pending change per id, so its memory stops growing once every
// id has one.
void Stopped(kj::AsyncIoContext& io, std::vector<WatchFigure>& figures) {
  Progress("watch: a SIGSTOPped watcher under 100,000 changes");
  UnixDaemon daemon(io);
  Worker watcher = StartWorker({"watchers", daemon.address(), "z", "1"});
  // Stopped only after "ready", when its watch stands. From here on it reads nothing, and its
  // changes must wait.
  watcher->signal(SIGSTOP);
  // The baseline is taken with the watch already open, so growth is measured from there.
  const double start = static_cast<double>(ResidentBytes(daemon.pid()));
  std::vector<double> rss;
  const auto began = Clock::now();
  // Both rounds use the same ids, so the first brings each of them in and the second adds only
  // repeats. Growth in the second would therefore come from the number of changes, not of ids.
  for (int round = 0; round < 2; ++round) {
    std::vector<Worker> churn;
    for (int i = 0; i < kStopWorkers; ++i) {
      churn.push_back(StartWorker({"churn", daemon.address(), "z" + std::to_string(i) + "-", std::to_string(kStopIdsEach),
                                   std::to_string(kStopChangesEach), "0"}));
    }
    // Started together and only then waited for, so that the workers churn in parallel.
    for (auto& worker : churn) worker->writeLine("go");
    for (auto& worker : churn) ReadLine(*worker);
    // Read while this round's workers are still connected, in both rounds alike, so the two values
    // can be compared.
    rss.push_back(static_cast<double>(ResidentBytes(daemon.pid())));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  monreg::Client client(io, daemon.address());
  // The stopped worker holds the only watch on this daemon; a count of 1 means that it was not cut
  // off.
  const bool held = client.status().wait(io.waitScope).watches == 1;
  // Must come before "stop", as a stopped process cannot read its input; the second that follows
  // gives the pending changes time to arrive.
  watcher->signal(SIGCONT);
  std::this_thread::sleep_for(1s);
  watcher->writeLine("stop");
  const std::string answer = ReadLine(*watcher);
  // The answer's last number: the ids present in the state the watcher rebuilt.
  const long present = std::stol(answer.substr(answer.rfind(' ') + 1));
  constexpr int kIds = kStopWorkers * kStopIdsEach;
  // Bytes to KiB; negative if the daemon's memory shrank.
  const double secondHalf = (rss[1] - rss[0]) / 1024;
  figures.push_back({"stopped watcher: 100,000 changes took", "s", seconds,
                     held ? "< 9 s (watch still open)" : "watch cut off first", held});
  figures.push_back({"  daemon RSS growth, first 50,000 changes", "KiB", (rss[0] - start) / 1024, "", {}});
  figures.push_back({"  daemon RSS growth, second 50,000 changes", "KiB", secondHalf, "<= 1024 KiB", secondHalf <= 1024});
  figures.push_back({"  ids the watcher holds once resumed", "", static_cast<double>(present),
                     "all " + std::to_string(kIds), present == kIds});
}

}  // namespace

std::vector<WatchFigure> WatchPhase(kj::AsyncIoContext& io) {
  std::vector<WatchFigure> figures;
  {
    // The scope ends this daemon before the next part starts its own, so it takes no CPU from the
    // later measurements.
    UnixDaemon daemon(io);
    Removals(io, daemon, figures);
  }
  Fanout(io, figures);
  Stopped(io, figures);
  return figures;
}

// Returns the worker's exit status. args[0] is the mode, which is why the modes read their own
// arguments from index 1; a missing one makes at() throw.
int RunWatchWorker(const std::vector<std::string>& args) {
  const std::string mode = args.empty() ? "" : args[0];
  if (mode == "owner") return Owner(args);
  if (mode == "watchers") return Watchers(args);
  if (mode == "churn") return Churn(args);
  if (mode == "load") return Load(args);
  std::fprintf(stderr, "unknown watch worker mode \"%s\"\n", mode.c_str());
  return 2;
}

}  // namespace bench
