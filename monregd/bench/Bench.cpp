// monregd_bench: measures the daemon against two floors measured in the same
// run (a raw echo round trip and a bare Cap'n Proto call served by the same
// runtime, also in the shapes of a get and a register: a call that returns a
// capability and one that takes one), and prints one table. Every figure is the median over several
// runs. It starts its own daemons, floor servers and client processes (itself
// in a worker mode, Workers.h) on free loopback ports and Unix sockets of a
// directory of its own, and kills them all at the end. Targets are reported,
// not asserted: the exit status is 0 unless a phase failed to run.
//
//   monregd_bench [--runs N] [--only PHASE,...] [--short]
//   phases: latency throughput allocations list death stop memory connections idle watch
//           routed dbus
//
// --short runs every phase once with tiny sizes, in well under a minute (the
// SIGSTOP phase waits for the daemon's heartbeat, about 9 s); CTest runs it to
// show that the benchmark still works. Its figures mean nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AllocationCounter.h"
#include "BenchSupport.h"
#include "Clients.h"
#include "Daemon.h"
#include "Processes.h"
#include "Reachable.h"
#include "Routed.h"
#include "WatchBench.h"
#include "Workers.h"
#include "monregd/Client.h"
#include "runtime/Process.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using monregd_testing::Child;
using monregd_testing::Clock;
using monregd_testing::Confine;
using monregd_testing::CpuSeconds;
using monregd_testing::Eventually;
using monregd_testing::FreePort;
using monregd_testing::Reachable;
using monregd_testing::ResidentBytes;
using monregd_testing::UsableCpus;

constexpr int kWindow = 100;
// The daemon's documented heartbeat: dead after 9 s of silence, looked at every 250 ms.
constexpr double kHeartbeatBound = 9.25;

// How much each phase does.
struct Sizes {
  int latencyCalls;  // per kind of call and run, after warmupCalls
  int warmupCalls;
  int turnCalls;  // the kinds take turns of this many calls
  std::chrono::milliseconds throughputTime;
  std::vector<std::size_t> listSizes;  // increasing
  int deathTrials;                     // a multiple of deathBatch
  int deathBatch;                      // owners started at once
  int stopTrials;
  bool stopIdle;  // also the idle SIGSTOP phase (each one waits for the heartbeat)
  int loadWorkers;
  int sentinels;
  int memoryOwners;
  int memoryEntriesEach;
  int connectionProcesses;
  int connectionsEach;
  std::chrono::milliseconds holdTime;
  int idleProcesses;
  int idleEach;
  std::chrono::milliseconds idleHold;
  std::chrono::seconds deadline;  // the whole run, after which it is ended; 0: none
};

constexpr int kFullRuns = 5;

Sizes FullSizes() {
  return {20000, 1000, 500, 1s, {1000, 10000, 100000}, 50, 10, 5, true, 4, 20, 100, 1000, 10, 1000, 10s,
          10, 1000, 20s, 0s};
}

// Every phase, just enough to show it runs.
Sizes ShortSizes() {
  return {300, 30, 100, 200ms, {10, 100, 1000}, 4, 2, 1, false, 2, 2, 4, 100, 2, 50, 500ms,
          2, 50, 500ms, 100s};
}

std::string Count(int n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
  return digits;
}

// ---------------------------------------------------------------- statistics

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- the table

struct Row {
  std::string figure;
  std::string unit;
  double value = NAN;
  double tcp = NAN;    // the raw echo floor's figure (over the same transport), when there is one
  double capnp = NAN;  // the bare Cap'n Proto floor's figure, when there is one
  std::string target;
  std::optional<bool> met;
  // The Cap'n Proto floor's call of the same shape (returning or taking a
  // capability, as get and register do), when there is one.
  double shaped = NAN;
};

std::string Format(double v) {
  if (std::isnan(v)) return "-";
  char text[32];
  const double a = std::fabs(v);
  std::snprintf(text, sizeof text, a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : a >= 10 ? "%.2f" : "%.3f", v);
  return text;
}

std::string Ratio(double value, double floor) {
  if (std::isnan(value) || std::isnan(floor) || floor == 0) return "";
  char text[32];
  std::snprintf(text, sizeof text, "%.2fx", value / floor);
  return text;
}

void PrintTable(const std::vector<Row>& rows, int runs) {
  std::printf("\nmonregd benchmark: medians of %d runs; floors measured in the same runs\n\n", runs);
  std::printf("%-44s %-6s %10s %10s %7s %10s %7s %10s %7s  %-30s %s\n", "figure", "unit", "monregd", "raw echo",
              "ratio", "bare capnp", "ratio", "same shape", "ratio", "target", "");
  for (const Row& r : rows) {
    std::printf("%-44s %-6s %10s %10s %7s %10s %7s %10s %7s  %-30s %s\n", r.figure.c_str(), r.unit.c_str(),
                Format(r.value).c_str(), Format(r.tcp).c_str(), Ratio(r.value, r.tcp).c_str(),
                Format(r.capnp).c_str(), Ratio(r.value, r.capnp).c_str(), Format(r.shaped).c_str(),
                Ratio(r.value, r.shaped).c_str(), r.target.c_str(), !r.met ? "" : *r.met ? "met" : "MISSED");
  }
  std::printf("\n\"bare capnp\" is an empty call; \"same shape\" a call of the runtime that returns a capability (as\n"
              "get does) or takes one (as register does), with no table behind it.\n");
  std::fflush(stdout);
}

// ---------------------------------------------------------------- processes

// A floor server; its address is the one it reports.
class FloorServer final {
 public:
  explicit FloorServer(const std::vector<std::string>& args) : process_(Args(args), {}, Commanded()) {
    const auto line = process_.readLine(10s);
    if (!line || line->rfind("ready ", 0) != 0) throw std::runtime_error("floor server did not start");
    address_ = line->substr(6);
  }
  const std::string& address() const { return address_; }
  pid_t pid() const { return process_.pid(); }

 private:
  static std::vector<std::string> Args(std::vector<std::string> args) {
    args.insert(args.begin(), FLOOR_PATH);
    return args;
  }
  Child process_;
  std::string address_;
};

using Processes = std::vector<std::unique_ptr<Child>>;

std::unique_ptr<Child> StartWorker(std::vector<std::string> args) {
  args.insert(args.begin(), {SelfPath(), kWorkerFlag});
  auto worker = std::make_unique<Child>(std::move(args), std::map<std::string, std::string>{}, Commanded());
  worker->expectLine("connected", 120s);
  return worker;
}

// Owner processes, each with `connections` connections and `entries` objects
// registered on each, under ids Id16(prefix + index + ".", n). Returns once
// all are connected; Go() makes them register.
Processes StartOwners(const std::string& address, const std::string& prefix, int processes, int connections,
                      int entries) {
  Processes owners;
  for (int i = 0; i < processes; ++i) {
    owners.push_back(StartWorker({"owner", address, prefix + std::to_string(i) + ".", std::to_string(connections),
                                  std::to_string(entries)}));
  }
  return owners;
}

void Go(Processes& owners) {
  for (auto& owner : owners) owner->writeLine("go");
  for (auto& owner : owners) owner->expectLine("ready", 120s);
}

std::string OwnerId(const std::string& prefix, int index) { return Id16(prefix + std::to_string(index) + ".", 0); }

// The registry as this process sees it.
class View final {
 public:
  View(kj::AsyncIoContext& io, const std::string& address) : io_(io), client_(io, address) {}

  bool holdsObject(const std::string& id) {
    auto request = client_.registry().getRequest();
    request.setId(id);
    return request.send().wait(io_.waitScope).hasObj();
  }
  std::size_t size() { return client_.registry().listRequest().send().wait(io_.waitScope).getIds().size(); }
  monreg::Client& client() { return client_; }
  kj::AsyncIoContext& io() { return io_; }

 private:
  kj::AsyncIoContext& io_;
  monreg::Client client_;
};

// Load clients running `kind` with a window of calls each, started at once.
class Load final {
 public:
  Load(const std::string& kind, const std::string& address, int clients, int window = kWindow) {
    for (int i = 0; i < clients; ++i) workers_.push_back(StartWorker({"load", kind, address, std::to_string(window)}));
  }
  void go() {
    for (auto& w : workers_) w->writeLine("go");
  }
  void stop() {
    for (auto& w : workers_) w->writeLine("stop");
  }
  // After stop(): the calls completed in all.
  double completed() {
    double sum = 0;
    for (auto& w : workers_) {
      const auto line = w->readLine(10s);
      if (!line) throw std::runtime_error("a load client gave no count");
      sum += std::stod(*line);
    }
    return sum;
  }

 private:
  Processes workers_;
};

// ---------------------------------------------------------------- phases

// A daemon and the two floors over one transport, with the entry every get
// asks for, held by an owner process of its own.
struct Site {
  // "tcp": free loopback ports; "unix": sockets in `dir`.
  Site(kj::AsyncIoContext& io, const std::string& transport, const std::string& dir)
      : name(transport),
        daemon(io, transport == "unix" ? "unix:" + dir + "/monregd.sock" : ""),
        echo(transport == "unix" ? std::vector<std::string>{"unix", dir + "/echo.sock"}
                                 : std::vector<std::string>{"tcp"}),
        capnp({"capnp", transport == "unix" ? "unix:" + dir + "/capnp.sock" : LoopbackAddress(FreePort())}),
        target(StartOwners(daemon.address(), "target", 1, 1, 1)) {
    Go(target);
  }

  const std::string name;
  const Daemon daemon;
  const FloorServer echo;
  const FloorServer capnp;
  Processes target;
};

// Where the latency phase runs the client and the servers. A round trip's
// cost depends mostly on it: across CPUs each message wakes a sleeping CPU,
// which on these virtual machines costs tens of microseconds; on one CPU a
// round trip costs only the work of both ends. Left to itself the scheduler
// moves processes between the two cases at will, so each set of figures is
// measured under one placement, the floors included.
class Placement final {
 public:
  // "apart": the client on one CPU, every server on another one. "together":
  // all on one CPU. Null when this process may use too few CPUs.
  static std::unique_ptr<Placement> Make(const std::string& name, const Site& at) {
    const std::vector<int> cpus = UsableCpus();
    const bool apart = name == "apart";
    if (cpus.size() < (apart ? 2u : 1u)) return nullptr;
    return std::unique_ptr<Placement>(new Placement(name, at, cpus[0], cpus[apart ? 1 : 0], cpus));
  }
  // Everything may run anywhere again.
  ~Placement() {
    Confine(0, all_);
    for (pid_t pid : servers_) Confine(pid, all_);
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

  const std::string& name() const { return name_; }

 private:
  Placement(std::string name, const Site& at, int clientCpu, int serverCpu, std::vector<int> all)
      : name_(std::move(name)), servers_{at.daemon.pid(), at.echo.pid(), at.capnp.pid()}, all_(std::move(all)) {
    Confine(0, {clientCpu});
    for (pid_t pid : servers_) Confine(pid, {serverCpu});
  }

  std::string name_;
  std::vector<pid_t> servers_;
  std::vector<int> all_;
};

// Times each of `calls` latencyCalls times, after a warm-up, taking turns of
// turnCalls calls each so that all of them meet the same moods of a shared
// machine; microseconds, one vector per call.
std::vector<std::vector<double>> TimeInTurns(const std::vector<std::function<void()>>& calls, const Sizes& sizes) {
  for (const auto& call : calls) {
    for (int i = 0; i < sizes.warmupCalls; ++i) call();
  }
  std::vector<std::vector<double>> us(calls.size());
  for (auto& samples : us) samples.reserve(static_cast<std::size_t>(sizes.latencyCalls));
  for (int done = 0; done < sizes.latencyCalls; done += sizes.turnCalls) {
    for (std::size_t c = 0; c < calls.size(); ++c) {
      for (int i = 0; i < sizes.turnCalls; ++i) {
        const auto start = Clock::now();
        calls[c]();
        us[c].push_back(Seconds(Clock::now() - start) * 1e6);
      }
    }
  }
  return us;
}

void Latency(kj::AsyncIoContext& io, const Site& at, const std::string& placementName, int runs, const Sizes& sizes,
             std::vector<Row>& rows) {
  const auto placement = Placement::Make(placementName, at);
  if (!placement) {
    Progress("latency " + placementName + ": skipped, too few CPUs");
    return;
  }
  Progress("latency over " + at.name + ", client and servers " + placementName);
  RawClient tcp(at.echo.address());
  FloorClient floor(io, at.capnp.address());
  monreg::Client client(io, at.daemon.address());
  auto& ws = io.waitScope;
  enum Kind { kTcp, kBare, kGive, kTake, kGet, kRegister };
  const std::vector<std::function<void()>> calls = {
      [&] { tcp.roundTrip(8); },
      [&] { floor.ping().pingRequest().send().wait(ws); },
      // The floor's calls of the same shapes as the get and the register
      // below: the capability returned is dropped at once, and each call
      // passes a new object.
      [&] {
        auto request = floor.ping().giveRequest();
        request.setId(kTargetId);
        if (!request.send().wait(ws).hasObj()) throw std::runtime_error("the floor gave no object");
      },
      [&] {
        auto request = floor.ping().takeRequest();
        request.setId("bench.register");
        request.setObj(kj::heap<Object>());
        request.send().wait(ws);
      },
      [&] {
        auto request = client.registry().getRequest();
        request.setId(kTargetId);
        if (!request.send().wait(ws).hasObj()) throw std::runtime_error("get found no object");
      },
      [&] {
        auto request = client.registry().registerRequest();
        request.setId("bench.register");
        request.setObj(kj::heap<Object>());
        request.send().wait(ws);
      },
  };
  // Per kind, the p50 and the p99 of each run.
  std::vector<std::vector<double>> p50(calls.size()), p99(calls.size());
  for (int run = 0; run < runs; ++run) {
    const auto us = TimeInTurns(calls, sizes);
    for (std::size_t k = 0; k < calls.size(); ++k) {
      p50[k].push_back(Percentile(us[k], 0.5));
      p99[k].push_back(Percentile(us[k], 0.99));
    }
  }
  const double tcp50 = Median(p50[kTcp]), bare50 = Median(p50[kBare]);
  const double give50 = Median(p50[kGive]), take50 = Median(p50[kTake]);
  const double get50 = Median(p50[kGet]), reg50 = Median(p50[kRegister]);
  const double tcp99 = Median(p99[kTcp]), bare99 = Median(p99[kBare]);
  const double give99 = Median(p99[kGive]), take99 = Median(p99[kTake]);
  const std::string where = ", " + at.name + ", " + placement->name();
  // The targets are against the empty call; the same-shape floor shows how
  // much of the difference any server returning or taking a capability pays.
  rows.push_back({"get latency p50" + where, "us", get50, tcp50, bare50, "<= 2x TCP, <= 1.1x bare capnp",
                  get50 <= 2 * tcp50 && get50 <= 1.1 * bare50, give50});
  rows.push_back({"get latency p99" + where, "us", Median(p99[kGet]), tcp99, bare99, "", {}, give99});
  rows.push_back({"register latency p50" + where, "us", reg50, tcp50, bare50, "<= 1.1x bare capnp",
                  reg50 <= 1.1 * bare50, take50});
  rows.push_back({"register latency p99" + where, "us", Median(p99[kRegister]), tcp99, bare99, "", {}, take99});
  rows.push_back({"capnp returning a cap p50" + where, "us", give50, tcp50, bare50, "", {}});
  rows.push_back({"capnp taking a cap p50" + where, "us", take50, tcp50, bare50, "", {}});
}

struct Rate {
  double callsPerSecond;
  double cpuPerCallUs;  // of the serving process
};

Rate MeasureRate(const std::string& kind, const std::string& address, pid_t server, int clients,
                 const Sizes& sizes) {
  Load load(kind, address, clients);
  const double cpu0 = CpuSeconds(server);
  const auto start = Clock::now();
  load.go();
  std::this_thread::sleep_for(sizes.throughputTime);
  load.stop();
  const double cpu1 = CpuSeconds(server);
  const double elapsed = Seconds(Clock::now() - start);
  const double calls = load.completed();
  if (calls == 0) throw std::runtime_error("no " + kind + " call completed");
  return {calls / elapsed, (cpu1 - cpu0) / calls * 1e6};
}

void Throughput(const Site& at, int runs, const Sizes& sizes, std::vector<Row>& rows) {
  for (int clients : {1, 8}) {
    Progress("throughput on " + std::to_string(clients) + " connection(s)");
    enum Kind { kTcp, kBare, kGive, kGet, kKinds };
    std::vector<double> rate[kKinds], cpu[kKinds];
    for (int run = 0; run < runs; ++run) {
      const Rate measured[kKinds] = {
          MeasureRate("tcp", at.echo.address(), at.echo.pid(), clients, sizes),
          MeasureRate("bare", at.capnp.address(), at.capnp.pid(), clients, sizes),
          MeasureRate("give", at.capnp.address(), at.capnp.pid(), clients, sizes),
          MeasureRate("get", at.daemon.address(), at.daemon.pid(), clients, sizes),
      };
      for (int k = 0; k < kKinds; ++k) {
        rate[k].push_back(measured[k].callsPerSecond / 1000);
        cpu[k].push_back(measured[k].cpuPerCallUs);
      }
    }
    const std::string on = " (" + std::to_string(clients) + " conn x " + std::to_string(kWindow) + " in flight)";
    const double getCpu = Median(cpu[kGet]);
    rows.push_back({"get throughput" + on, "k/s", Median(rate[kGet]), Median(rate[kTcp]), Median(rate[kBare]),
                    clients == 8 ? ">= 50 k/s" : "",
                    clients == 8 ? std::optional<bool>(Median(rate[kGet]) >= 50) : std::nullopt, Median(rate[kGive])});
    rows.push_back({"daemon CPU per get" + on, "us", getCpu, Median(cpu[kTcp]), Median(cpu[kBare]), "<= 20 us",
                    getCpu <= 20, Median(cpu[kGive])});
  }
}

// The counters of a daemon run with the allocation counter preloaded.
class AllocationCounters final {
 public:
  explicit AllocationCounters(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("the allocation counter made no file at " + path);
    void* mapped = ::mmap(nullptr, sizeof(AllocationCounts), PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mapped == MAP_FAILED) throw std::runtime_error("cannot map the allocation counts");
    counts_ = static_cast<const AllocationCounts*>(mapped);
  }
  ~AllocationCounters() { ::munmap(const_cast<AllocationCounts*>(counts_), sizeof(AllocationCounts)); }
  AllocationCounters(const AllocationCounters&) = delete;
  AllocationCounters& operator=(const AllocationCounters&) = delete;

  double all() const { return static_cast<double>(counts_->all.load()); }
  double own() const { return static_cast<double>(counts_->own.load()); }

 private:
  const AllocationCounts* counts_ = nullptr;
};

// Heap allocations per get in a daemon of its own, with the allocation
// counter preloaded: all of them, and the daemon's own (the rest are the RPC
// library's), with one call in flight and with a window of them. The calls
// still in flight when the load stops are a window's worth of error.
void Allocations(kj::AsyncIoContext& io, int runs, const Sizes& sizes, std::vector<Row>& rows) {
  Progress("allocations per get");
  const TempDir dir;
  const std::string file = dir.path() + "/allocations";
  const Daemon daemon(io, "", {{"LD_PRELOAD", ALLOCATIONS_PATH}, {kAllocationsFileVariable, file}});
  Processes target = StartOwners(daemon.address(), "target", 1, 1, 1);
  Go(target);
  const AllocationCounters counters(file);
  for (int window : {1, kWindow}) {
    std::vector<double> all, own;
    for (int run = 0; run < runs; ++run) {
      Load load("get", daemon.address(), 1, window);
      const double all0 = counters.all(), own0 = counters.own();
      load.go();
      std::this_thread::sleep_for(sizes.throughputTime);
      load.stop();
      const double calls = load.completed();
      std::this_thread::sleep_for(100ms);  // the last calls' Finish messages
      if (calls == 0) throw std::runtime_error("no get completed under the allocation counter");
      all.push_back((counters.all() - all0) / calls);
      own.push_back((counters.own() - own0) / calls);
    }
    const std::string in = " (" + std::to_string(window) + " in flight)";
    rows.push_back({"daemon allocations per get" + in, "", Median(all), NAN, NAN, "", {}});
    rows.push_back({"  of them the daemon's own" + in, "", Median(own), NAN, NAN, "<= 3", Median(own) <= 3});
  }
}

void List(kj::AsyncIoContext& io, int runs, const Sizes& sizes, std::vector<Row>& rows) {
  Progress("list");
  Daemon daemon(io);
  View view(io, daemon.address());
  auto& registry = view.client().registry();
  std::size_t filled = 0;
  std::vector<double> perEntry;
  for (std::size_t size : sizes.listSizes) {
    // Entries without objects: they stay, whoever registered them.
    std::vector<kj::Promise<void>> inFlight;
    for (; filled < size; ++filled) {
      auto request = registry.registerRequest();
      request.setId(Id16("l.", filled));
      inFlight.push_back(request.send().ignoreResult());
      if (inFlight.size() == kWindow) {
        for (auto& p : inFlight) p.wait(io.waitScope);
        inFlight.clear();
      }
    }
    for (auto& p : inFlight) p.wait(io.waitScope);
    if (view.size() != size) throw std::runtime_error("list gave the wrong number of ids");
    std::vector<double> ms;
    for (int i = 0; i < 5 * runs; ++i) {
      const auto start = Clock::now();
      auto response = registry.listRequest().send().wait(io.waitScope);
      if (response.getIds().size() != size) throw std::runtime_error("list gave the wrong number of ids");
      ms.push_back(Seconds(Clock::now() - start) * 1e3);
    }
    const double p50 = Median(ms);
    perEntry.push_back(p50 * 1e6 / static_cast<double>(size));
    const bool largest = size == 100000;
    rows.push_back({"list of " + Count(static_cast<int>(size)) + " entries p50", "ms", p50, NAN, NAN,
                    largest ? "<= 50 ms" : "", largest ? std::optional<bool>(p50 <= 50) : std::nullopt});
  }
  // Linear growth: the cost per entry at the largest size within twice that
  // at the one before.
  std::string counts, costs;
  for (std::size_t i = 0; i < perEntry.size(); ++i) {
    counts += (i == 0 ? "" : " / ") + Count(static_cast<int>(sizes.listSizes[i]));
    costs += (i == 0 ? "" : " / ") + Format(perEntry[i]);
  }
  const std::size_t last = perEntry.size() - 1;
  rows.push_back({"list cost per entry at " + counts, "ns", perEntry[last], NAN, NAN, "linear: " + costs,
                  perEntry[last] <= 2 * perEntry[last - 1]});
}

// Signals each owner (of one entry each, from StartOwners) with `sig` and
// times until its entry is gone, in seconds; infinity when it stays. SIGKILL
// goes to one owner at a time, SIGSTOP to all at once.
std::vector<double> TimeRemovals(View& view, Processes& owners, const std::string& prefix, int sig,
                                 Clock::duration timeout) {
  std::vector<double> times;
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const std::string id = OwnerId(prefix, static_cast<int>(i));
    if (!view.holdsObject(id)) throw std::runtime_error("owner entry " + id + " is missing before the kill");
  }
  if (sig == SIGSTOP) {
    // The heartbeat path takes seconds: stop them all, then wait for all.
    std::vector<Clock::time_point> stopped;
    for (auto& owner : owners) {
      stopped.push_back(Clock::now());
      owner->signal(SIGSTOP);
    }
    std::vector<std::optional<double>> found(owners.size());
    const auto deadline = Clock::now() + timeout;
    std::size_t left = owners.size();
    while (left > 0 && Clock::now() < deadline) {
      for (std::size_t i = 0; i < owners.size(); ++i) {
        if (found[i] || view.holdsObject(OwnerId(prefix, static_cast<int>(i)))) continue;
        found[i] = Seconds(Clock::now() - stopped[i]);
        --left;
      }
      std::this_thread::sleep_for(5ms);
    }
    for (auto& f : found) times.push_back(f.value_or(INFINITY));
    return times;
  }
  for (std::size_t i = 0; i < owners.size(); ++i) {
    const std::string id = OwnerId(prefix, static_cast<int>(i));
    const auto start = Clock::now();
    owners[i]->signal(sig);
    const bool gone = Eventually([&] { return !view.holdsObject(id); }, timeout, 0ms);
    times.push_back(gone ? Seconds(Clock::now() - start) : INFINITY);
  }
  return times;
}

// Idle owners that must outlive a loaded phase untouched.
class Sentinels final {
 public:
  Sentinels(View& view, const std::string& address, int count) : view_(view) {
    owners_ = StartOwners(address, "s", count, 1, 1);
    Go(owners_);
  }
  // How many were declared dead although alive.
  int lost() {
    int lost = 0;
    for (std::size_t i = 0; i < owners_.size(); ++i) lost += view_.holdsObject(OwnerId("s", static_cast<int>(i))) ? 0 : 1;
    return lost;
  }

 private:
  View& view_;
  Processes owners_;
};

// A death-detection phase, idle or loaded: loaded, it runs the get load and
// keeps sentinels that must survive it.
class LoadedPhase final {
 public:
  LoadedPhase(View& view, const std::string& address, bool loaded, const Sizes& sizes) {
    if (!loaded) return;
    sentinels_.emplace(view, address, sizes.sentinels);
    load_.emplace("get", address, sizes.loadWorkers);
    load_->go();
  }
  // Stops the load; returns how many live sentinels were declared dead.
  int finish() {
    if (!load_) return 0;
    load_->stop();
    return sentinels_->lost();
  }

 private:
  std::optional<Sentinels> sentinels_;
  std::optional<Load> load_;
};

void Death(kj::AsyncIoContext& io, const Daemon& daemon, const Sizes& sizes, std::vector<Row>& rows) {
  View view(io, daemon.address());
  int lostUnderLoad = 0;
  for (bool loaded : {false, true}) {
    Progress(std::string("death detection (SIGKILL), ") + (loaded ? "loaded" : "idle"));
    LoadedPhase phase(view, daemon.address(), loaded, sizes);
    std::vector<double> ms;
    const std::string prefix = loaded ? "K" : "k";
    for (int first = 0; first < sizes.deathTrials; first += sizes.deathBatch) {
      auto owners = StartOwners(daemon.address(), prefix, sizes.deathBatch, 1, 1);
      Go(owners);
      for (double s : TimeRemovals(view, owners, prefix, SIGKILL, 5s)) ms.push_back(s * 1e3);
    }
    lostUnderLoad += phase.finish();
    const std::string how = loaded ? " (loaded)" : " (idle)";
    rows.push_back({"SIGKILL to removal p50" + how, "ms", Median(ms), NAN, NAN, "<= 5 ms", Median(ms) <= 5});
    rows.push_back({"SIGKILL to removal max" + how, "ms", Max(ms), NAN, NAN, "<= 50 ms", Max(ms) <= 50});
  }
  rows.push_back({"live owners declared dead under load", "", static_cast<double>(lostUnderLoad), NAN, NAN, "0",
                  lostUnderLoad == 0});
}

void Stop(kj::AsyncIoContext& io, const Daemon& daemon, const Sizes& sizes, std::vector<Row>& rows) {
  View view(io, daemon.address());
  int lost = 0;
  for (bool loaded : {false, true}) {
    if (!loaded && !sizes.stopIdle) continue;
    Progress(std::string("death detection (SIGSTOP), ") + (loaded ? "loaded" : "idle") + ": about 10 s");
    LoadedPhase phase(view, daemon.address(), loaded, sizes);
    const std::string prefix = loaded ? "T" : "t";
    auto owners = StartOwners(daemon.address(), prefix, sizes.stopTrials, 1, 1);
    Go(owners);
    std::vector<double> s = TimeRemovals(view, owners, prefix, SIGSTOP, 20s);
    lost += phase.finish();
    const std::string how = loaded ? " (loaded)" : " (idle)";
    char bound[64];
    std::snprintf(bound, sizeof bound, "<= %.2f s (heartbeat)", kHeartbeatBound);
    rows.push_back({"SIGSTOP to removal p50" + how, "s", Median(s), NAN, NAN, bound, Median(s) <= kHeartbeatBound});
    rows.push_back({"SIGSTOP to removal max" + how, "s", Max(s), NAN, NAN, bound, Max(s) <= kHeartbeatBound});
  }
  rows.push_back({"live owners declared dead under load (SIGSTOP)", "", static_cast<double>(lost), NAN, NAN, "0",
                  lost == 0});
}

void Memory(kj::AsyncIoContext& io, int runs, const Sizes& sizes, std::vector<Row>& rows) {
  Progress("memory");
  std::vector<double> perEntry;
  const int entries = sizes.memoryOwners * sizes.memoryEntriesEach;
  for (int run = 0; run < runs; ++run) {
    Daemon daemon(io);
    // The first round leaves the daemon's heap holding what registering
    // takes in passing (messages, calls in flight); the second one's growth
    // is what the entries themselves take.
    auto owners = StartOwners(daemon.address(), "m", sizes.memoryOwners, 1, sizes.memoryEntriesEach);
    Go(owners);
    const double before = static_cast<double>(ResidentBytes(daemon.pid()));
    Go(owners);
    const double after = static_cast<double>(ResidentBytes(daemon.pid()));
    // Every registration returned; one id of the last round stands for them
    // (a list of 200,000 ids is larger than a reply may be).
    if (!View(io, daemon.address()).holdsObject(Id16("m0.", 2 * static_cast<std::size_t>(sizes.memoryEntriesEach) - 1))) {
      throw std::runtime_error("memory: entries are missing");
    }
    perEntry.push_back((after - before) / entries - 16);
  }
  const double bytes = Median(perEntry);
  rows.push_back({"daemon RSS per entry beyond its 16-byte id", "B", bytes, NAN, NAN, "<= 300 B", bytes <= 300});
}

// Idle connections: the daemon's resident memory with none (but the view's),
// and with `total` connections each holding one entry.
void Connections(kj::AsyncIoContext& io, int runs, const Sizes& sizes, std::vector<Row>& rows) {
  const int total = sizes.connectionProcesses * sizes.connectionsEach;
  const std::string many = Count(total);
  std::vector<double> emptied, rss, perConnection;
  int held = 0;
  for (int run = 0; run < runs; ++run) {
    Progress(many + " connections, run " + std::to_string(run + 1));
    Daemon daemon(io);
    const double base = static_cast<double>(ResidentBytes(daemon.pid()));
    auto owners = StartOwners(daemon.address(), "c", sizes.connectionProcesses, sizes.connectionsEach, 1);
    Go(owners);
    // Connected only now: while this thread waits for the owners it runs no
    // event loop, and a view silent for longer than the heartbeat's 9 s would
    // be cut off.
    View view(io, daemon.address());
    if (view.size() != static_cast<std::size_t>(total)) throw std::runtime_error("connections: entries are missing");
    // On the event loop: the view must answer the daemon's heartbeat meanwhile.
    io.provider->getTimer().afterDelay(sizes.holdTime / 1ms * kj::MILLISECONDS).wait(io.waitScope);
    const bool allHeld = view.size() == static_cast<std::size_t>(total);
    held += allHeld ? 1 : 0;
    const double resident = static_cast<double>(ResidentBytes(daemon.pid()));
    rss.push_back(resident / (1 << 20));
    perConnection.push_back((resident - base) / total / 1024);
    const auto start = Clock::now();
    for (auto& owner : owners) owner->signal(SIGKILL);
    const bool empty = Eventually([&] { return view.size() == 0; }, 10s, 1ms);
    emptied.push_back(empty ? Seconds(Clock::now() - start) : INFINITY);
  }
  const bool full = total == 10000;
  char holdTime[32];
  std::snprintf(holdTime, sizeof holdTime, "%g s", static_cast<double>(sizes.holdTime.count()) / 1000);
  rows.push_back({many + " connections held " + holdTime + " (runs held)", "", static_cast<double>(held), NAN, NAN,
                  "all " + std::to_string(runs), held == runs});
  rows.push_back({"daemon RSS holding " + many + " connections", "MiB", Median(rss), NAN, NAN,
                  full ? "<= 100 MiB" : "", full ? std::optional<bool>(Median(rss) <= 100) : std::nullopt});
  rows.push_back({"daemon RSS per idle connection, one entry", "KiB", Median(perConnection), NAN, NAN, "<= 8 KiB",
                  Median(perConnection) <= 8});
  rows.push_back({"all " + many + " owners killed: registry empty in", "s", Median(emptied), NAN, NAN, "<= 2 s",
                  Max(emptied) <= 2});
}

// The daemon's CPU time over `hold`, as a percentage of one CPU; the event
// loop runs meanwhile, for whatever this process has connected.
double CpuPercent(kj::AsyncIoContext& io, pid_t daemon, std::chrono::milliseconds hold) {
  const double before = CpuSeconds(daemon);
  io.provider->getTimer().afterDelay(hold / 1ms * kj::MILLISECONDS).wait(io.waitScope);
  return (CpuSeconds(daemon) - before) / Seconds(hold) * 100;
}

std::uint64_t DaemonConnections(View& view) {
  return view.client().directory().statusRequest().send().wait(view.io().waitScope).getStatus().getConnections();
}

// Idle peers: the daemon's CPU over a hold with `total` connections of
// clients that connected and hold nothing (they export no object an entry
// holds), beside its CPU over the same hold with only the view connected, the
// floor: what its own timers cost.
void Idle(kj::AsyncIoContext& io, int runs, const Sizes& sizes, std::vector<Row>& rows) {
  const int total = sizes.idleProcesses * sizes.idleEach;
  const std::string many = Count(total);
  std::vector<double> floor, idle;
  for (int run = 0; run < runs; ++run) {
    Progress(many + " idle connections, run " + std::to_string(run + 1));
    Daemon daemon(io);
    View view(io, daemon.address());
    floor.push_back(CpuPercent(io, daemon.pid(), sizes.idleHold));
    auto peers = StartOwners(daemon.address(), "i", sizes.idleProcesses, sizes.idleEach, 0);
    const auto expected = static_cast<std::uint64_t>(total) + 1;
    if (!Eventually([&] { return DaemonConnections(view) == expected; }, 60s, 10ms)) {
      throw std::runtime_error("idle: the daemon does not count every connection");
    }
    // The ticks right after the burst of accepts look at every new connection once.
    io.provider->getTimer().afterDelay(sizes.idleHold / 10 / 1ms * kj::MILLISECONDS).wait(io.waitScope);
    idle.push_back(CpuPercent(io, daemon.pid(), sizes.idleHold));
    if (DaemonConnections(view) != expected) throw std::runtime_error("idle: connections were lost");
  }
  const bool full = total == 10000;
  rows.push_back({"daemon CPU, only the view connected (floor)", "% CPU", Median(floor), NAN, NAN, "", std::nullopt});
  rows.push_back({"daemon CPU, " + many + " idle connections", "% CPU", Median(idle), NAN, NAN, full ? "<= 0.5 %" : "",
                  full ? std::optional<bool>(Median(idle) <= 0.5) : std::nullopt});
}

std::set<std::string> Split(const std::string& list) {
  std::set<std::string> names;
  std::stringstream in(list);
  for (std::string name; std::getline(in, name, ',');) names.insert(name);
  return names;
}

// Runs one phase; a phase that fails is reported and the others still run.
void RunPhase(const std::string& name, const std::function<void()>& phase, std::vector<std::string>& failed) {
  std::string problem;
  try {
    phase();
    return;
  } catch (const std::exception& e) {
    problem = e.what();
  } catch (const kj::Exception& e) {
    problem = e.getDescription().cStr();
  }
  std::fprintf(stderr, "monregd_bench: phase %s failed: %s\n", name.c_str(), problem.c_str());
  failed.push_back(name);
}

int Main(int argc, char** argv) {
  int runs = kFullRuns;
  bool runsGiven = false;
  bool shortRun = false;
  Sizes sizes = FullSizes();
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      runsGiven = true;
    } else if (arg == "--only" && i + 1 < argc) {
      only = Split(argv[++i]);
    } else if (arg == "--short") {
      sizes = ShortSizes();
      shortRun = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s [--runs N] [--only latency,throughput,allocations,list,death,stop,memory,connections,idle,"
                   "watch,routed,dbus] [--short]\n",
                   argv[0]);
      return 2;
    }
  }
  if (shortRun && !runsGiven) runs = 1;
  const auto wanted = [&](const char* phase) { return only.empty() || only.count(phase) > 0; };
  // Ten thousand connections, and the owner processes' pipes.
  runtime::RaiseDescriptorLimit();
  ::signal(SIGPIPE, SIG_IGN);
  const Deadline deadline(sizes.deadline);
  const int fewer = std::min(runs, 3);

  auto io = kj::setupAsyncIo();
  const TempDir dir;
  std::vector<Row> rows;
  std::vector<std::string> failed;
  {
    // The daemon and floors over loopback TCP, for every phase that takes
    // them; over Unix sockets for latency only.
    const Site tcp(io, "tcp", dir.path());
    if (wanted("latency")) {
      RunPhase("latency", [&] {
        const Site local(io, "unix", dir.path());
        for (const Site* site : {&tcp, &local}) {
          for (const char* placement : {"apart", "together"}) Latency(io, *site, placement, runs, sizes, rows);
        }
      }, failed);
    }
    if (wanted("throughput")) RunPhase("throughput", [&] { Throughput(tcp, runs, sizes, rows); }, failed);
    if (wanted("death")) RunPhase("death", [&] { Death(io, tcp.daemon, sizes, rows); }, failed);
    if (wanted("stop")) RunPhase("stop", [&] { Stop(io, tcp.daemon, sizes, rows); }, failed);
  }
  if (wanted("allocations")) RunPhase("allocations", [&] { Allocations(io, fewer, sizes, rows); }, failed);
  if (wanted("list")) RunPhase("list", [&] { List(io, runs, sizes, rows); }, failed);
  if (wanted("memory")) RunPhase("memory", [&] { Memory(io, fewer, sizes, rows); }, failed);
  if (wanted("connections")) RunPhase("connections", [&] { Connections(io, fewer, sizes, rows); }, failed);
  if (wanted("idle")) RunPhase("idle", [&] { Idle(io, fewer, sizes, rows); }, failed);
  if (wanted("watch")) {
    RunPhase("watch", [&] {
      for (auto& f : WatchPhase(io)) rows.push_back({f.figure, f.unit, f.value, NAN, NAN, f.target, f.met});
    }, failed);
  }
  // Routed calls, with the D-Bus buses beside them, in a table of their own.
  std::vector<RoutedRow> routed;
  RoutedSizes routedSizes = shortRun ? ShortRoutedSizes() : FullRoutedSizes();
  if (runsGiven) routedSizes.runs = fewer;
  if (wanted("routed")) RunPhase("routed", [&] { routed = RoutedPhase(io, routedSizes); }, failed);
  if (wanted("dbus")) {
    RunPhase("dbus", [&] {
      for (auto& row : DbusPhase(routedSizes)) routed.push_back(std::move(row));
    }, failed);
  }
  if (!rows.empty()) PrintTable(rows, runs);
  PrintRoutedTable(routed);
  if (failed.empty()) return 0;
  std::string names;
  for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "monregd_bench: failed to run: %s\n", names.c_str());
  return 1;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) {
  try {
    if (argc > 1 && std::strcmp(argv[1], bench::kWorkerFlag) == 0) {
      return bench::RunWorker(std::vector<std::string>(argv + 2, argv + argc));
    }
    if (argc > 1 && std::strcmp(argv[1], bench::kWatchWorkerFlag) == 0) {
      return bench::RunWatchWorker(std::vector<std::string>(argv + 2, argv + argc));
    }
    return bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "monregd_bench: %s\n", e.what());
  } catch (const kj::Exception& e) {
    std::fprintf(stderr, "monregd_bench: %s\n", e.getDescription().cStr());
  }
  return 1;
}
