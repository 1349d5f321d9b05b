/*
 * Times calls made by separate processes and reports rate, server CPU per call and latency for
 * each kind of call at each load shape. A phase starts its servers, describes what to measure as a
 * list of Kind, and MeasureAll reduces repeated Measure calls to one row of medians per kind.
 * Callers and echo services are this program started again in worker mode; they are steered by
 * lines on their pipes: a greeting, "go", "stop", then the figures. A Kind holds only the server's
 * pid, so the phase must keep the server handles until MeasureAll returns.
 */
#include "Routed.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "BenchSupport.h"
#include "Clients.h"
#include "Daemon.h"
#include "Dbus.h"
#include "Processes.h"
#include "Workers.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using monregd_testing::Child;
using monregd_testing::Clock;
using monregd_testing::CpuSeconds;
using Shape = std::pair<int, int>;

// A kind of call: the worker arguments its callers run with (the window is
// appended), and the process whose CPU is counted against it.
struct Kind {
  std::string transport;
  std::string name;
  // A label for the table only; the CPU figures come from `serverPid`.
  std::string server;
  // With {"load", "echo", address} and shape {8, 25}, eight processes each get those three
  // arguments followed by "25".
  std::vector<std::string> args;
  pid_t serverPid;
};

// One run of one kind at one shape: calls per second, server CPU in microseconds per call, and the
// medians of the callers' own percentiles.
struct Measured {
  double rate, cpu, p50, p99;
};

// Returns only after "connected", which keeps process start and connection setup out of the
// measured interval.
std::unique_ptr<Child> StartCaller(std::vector<std::string> args) {
  args.insert(args.begin(), {SelfPath(), kWorkerFlag});
  auto caller = std::make_unique<Child>(std::move(args), std::map<std::string, std::string>{}, Commanded());
  caller->expectLine("connected", 60s);
  return caller;
}

// `shape.first` callers with `shape.second` calls in flight each, for `time`.
Measured Measure(const Kind& kind, Shape shape, std::chrono::milliseconds time) {
  std::vector<std::unique_ptr<Child>> callers;
  std::vector<std::string> args = kind.args;
  args.push_back(std::to_string(shape.second));
  for (int i = 0; i < shape.first; ++i) callers.push_back(StartCaller(args));
  // Read once all callers are connected and before any is told to go, so the server's work of
  // accepting them is not charged to the calls.
  const double cpu0 = CpuSeconds(kind.serverPid);
  const auto start = Clock::now();
  for (auto& c : callers) c->writeLine("go");
  std::this_thread::sleep_for(time);
  for (auto& c : callers) c->writeLine("stop");
  // Both the CPU and the clock are read before any caller's answer, so the time spent collecting
  // figures does not count.
  const double cpu1 = CpuSeconds(kind.serverPid);
  // The real interval rather than `time`, since the sleep may overrun and writing to many callers
  // takes time too.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  double calls = 0;
  std::vector<double> p50, p99;
  for (auto& c : callers) {
    const auto line = c->readLine(10s);
    // A caller that stays silent yields an empty line, which fails to parse below and ends the
    // measurement with the kind's name.
    std::istringstream fields(line.value_or(""));
    double count = 0, a = NAN, b = NAN;
    if (!(fields >> count >> a >> b)) throw std::runtime_error(kind.name + ": a caller gave no figures");
    calls += count;
    p50.push_back(a);
    p99.push_back(b);
  }
  // Also guards the division by `calls` below.
  if (calls == 0) throw std::runtime_error(kind.name + ": no call completed");
  // For example, 50,000 calls in 1 s that cost the server 0.5 s of CPU give a rate of 50,000 and
  // 10 us per call. Each caller weighs the same in the latency medians, however many calls it
  // made.
  return {calls / elapsed, (cpu1 - cpu0) / calls * 1e6, Median(p50), Median(p99)};
}

// Every kind at every shape, the kinds taking turns within each run so that
// all meet the same moods of a shared machine; medians over the runs.
std::vector<RoutedRow> MeasureAll(const std::vector<Kind>& kinds, const std::vector<Shape>& shapes,
                                  const RoutedSizes& sizes) {
  std::vector<RoutedRow> rows;
  for (const Kind& k : kinds) rows.push_back({k.transport, k.name, k.server, shapes, {}, {}, {}, {}});
  // Indexed as runs[kind][shape], with one entry appended per run.
  std::vector<std::vector<std::vector<Measured>>> runs(kinds.size(), std::vector<std::vector<Measured>>(shapes.size()));
  for (int run = 0; run < sizes.runs; ++run) {
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      Progress("routed: " + std::to_string(shapes[s].first) + " x " + std::to_string(shapes[s].second) + ", run " +
               std::to_string(run + 1));
      for (std::size_t k = 0; k < kinds.size(); ++k) runs[k][s].push_back(Measure(kinds[k], shapes[s], sizes.time));
    }
  }
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      // Each figure gets its own median, so the rate and the p50 shown for a shape may stem from
      // different runs.
      std::vector<double> rate, cpu, p50, p99;
      for (const Measured& m : runs[k][s]) {
        rate.push_back(m.rate);
        cpu.push_back(m.cpu);
        p50.push_back(m.p50);
        p99.push_back(m.p99);
      }
      // Appended in the order of `shapes`, so that index i in each figure belongs to shapes[i];
      // PrintBlock relies on this.
      rows[k].rate.push_back(Median(rate));
      rows[k].cpu.push_back(Median(cpu));
      rows[k].p50.push_back(Median(p50));
      rows[k].p99.push_back(Median(p99));
    }
  }
  return rows;
}

// A process of this program in a worker mode that says `ready` once it serves.
std::unique_ptr<Child> StartServer(std::vector<std::string> args) {
  args.insert(args.begin(), {SelfPath(), kWorkerFlag});
  auto server = std::make_unique<Child>(std::move(args), std::map<std::string, std::string>{}, Commanded());
  // Callers started after this find the server already serving.
  server->expectLine("ready", 30s);
  return server;
}

// Formats one figure; NaN becomes a dash.
std::string Cell(double v, const char* format) {
  if (std::isnan(v)) return "-";
  char text[32];
  std::snprintf(text, sizeof text, format, v);
  return text;
}

// One column per distinct shape, in order of first appearance over the rows. Rows with {1, 1} and
// {2, 5} beside rows with {1, 1} alone give two columns, the second left blank for the latter.
void PrintBlock(const std::vector<RoutedRow>& rows, const std::string& title,
                const std::function<std::string(const RoutedRow&, std::size_t)>& cell) {
  std::vector<Shape> shapes;
  for (const RoutedRow& r : rows) {
    for (const Shape& s : r.shapes) {
      if (std::find(shapes.begin(), shapes.end(), s) == shapes.end()) shapes.push_back(s);
    }
  }
  std::printf("\n%s\n%-42s", title.c_str(), "");
  for (const Shape& s : shapes) std::printf(" %13s", (std::to_string(s.first) + " x " + std::to_string(s.second)).c_str());
  std::printf("\n");
  for (const RoutedRow& r : rows) {
    std::printf("%-42s", (r.transport + ": " + r.kind + " (" + r.server + ")").c_str());
    for (const Shape& s : shapes) {
      // The column's position need not be the row's, so the shape is looked up in the row itself
      // and that index is handed to `cell`.
      const auto at = std::find(r.shapes.begin(), r.shapes.end(), s);
      std::printf(" %13s", at == r.shapes.end() ? "" : cell(r, static_cast<std::size_t>(at - r.shapes.begin())).c_str());
    }
    std::printf("\n");
  }
}

}  // namespace

// With the six kinds of RoutedPhase, four shapes, three runs and 1 s each, this comes to 72 s of
// load, plus the starting of callers.
RoutedSizes FullRoutedSizes() { return {{{1, 1}, {8, 1}, {8, 25}, {32, 25}}, {{1, 1}, {8, 1}, {8, 25}, {32, 25}}, 1s, 3, true}; }

// Enough to show that every kind runs; the D-Bus part at one small shape over
// Unix sockets only.
RoutedSizes ShortRoutedSizes() { return {{{1, 1}, {2, 5}}, {{1, 1}}, 150ms, 1, false}; }

std::vector<RoutedRow> RoutedPhase(kj::AsyncIoContext& io, const RoutedSizes& sizes) {
  // Declared first and so destroyed last, after the daemon and owner whose sockets lie in it.
  const TempDir dir;
  // Per transport a daemon and an owner that registers its Echo there and
  // listens for straight calls.
  const Daemon local(io, "unix:" + dir.path() + "/monregd.sock");
  const Daemon tcp(io);
  const std::string straightUnix = "unix:" + dir.path() + "/owner.sock";
  const std::string straightTcp = LoopbackAddress(monregd_testing::FreePort());
  const auto localOwner = StartServer({"echo-owner", local.address(), straightUnix});
  const auto tcpOwner = StartServer({"echo-owner", tcp.address(), straightTcp});
  std::vector<Kind> kinds;
  // The owner's pid goes along because straight calls bypass the daemon; their CPU is counted
  // against the owner.
  for (const auto& [transport, daemon, straight, owner] :
       {std::tuple{"unix", &local, straightUnix, localOwner->pid()}, std::tuple{"tcp", &tcp, straightTcp, tcpOwner->pid()}}) {
    kinds.push_back({transport, "monregd routed call", "daemon", {"load", "echo", daemon->address()}, daemon->pid()});
    kinds.push_back({transport, "straight to the owner", "owner", {"load", "straight", straight}, owner});
    kinds.push_back({transport, "monregd lookup (get)", "daemon", {"load", "get", daemon->address()}, daemon->pid()});
  }
  return MeasureAll(kinds, sizes.shapes, sizes);
}

std::vector<RoutedRow> DbusPhase(const RoutedSizes& sizes) {
  const TempDir dir;
  std::vector<std::unique_ptr<Bus>> buses;
  // Each bus is tried on its own, so one that fails to start does not keep the other from being
  // measured.
  for (const auto& start : {StartDbusDaemon, StartDbusBroker}) {
    try {
      buses.push_back(start(dir.path()));
    } catch (const std::exception& e) {
      Progress(std::string("dbus: left out: ") + e.what());
    }
  }
  // Holds the services until the measurement is over; the kinds refer to them by bus name only.
  std::vector<std::unique_ptr<Child>> services;
  std::vector<Kind> kinds;
  for (const auto& bus : buses) {
    for (const std::string transport : {"unix", "tcp"}) {
      const std::string& address = transport == "unix" ? bus->unixAddress() : bus->tcpAddress();
      if (address.empty() || (transport == "tcp" && !sizes.dbusTcp)) continue;
      // A service of its own per transport, so that it too is reached over it.
      const std::string name = "org.bench.Echo." + transport;
      services.push_back(StartServer({"dbus-service", address, name}));
      kinds.push_back({transport, bus->name() + " routed call", "bus", {"dbus-load", "call", address, name}, bus->pid()});
      kinds.push_back({transport, bus->name() + " GetNameOwner", "bus", {"dbus-load", "lookup", address, name}, bus->pid()});
    }
  }
  // Without a bus there are no rows, and PrintRoutedTable then prints nothing.
  if (kinds.empty()) return {};
  return MeasureAll(kinds, sizes.dbusShapes, sizes);
}

void PrintRoutedTable(const std::vector<RoutedRow>& rows) {
  if (rows.empty()) return;
  std::printf("\nrouted calls and lookups: medians of the runs; each caller a process with one connection\n");
  PrintBlock(rows, "calls/s, thousands (connections x in flight)",
             [](const RoutedRow& r, std::size_t i) { return Cell(r.rate[i] / 1000, "%.1f"); });
  PrintBlock(rows, "CPU of the server named per call, us",
             [](const RoutedRow& r, std::size_t i) { return Cell(r.cpu[i], "%.1f"); });
  PrintBlock(rows, "one call p50 / p99, us (median over the callers)", [](const RoutedRow& r, std::size_t i) {
    return Cell(r.p50[i], "%.0f") + " / " + Cell(r.p99[i], "%.0f");
  });
  // Pushes the table out of stdio's buffer now, before whatever the program does next.
  std::fflush(stdout);
}

}  // namespace bench
