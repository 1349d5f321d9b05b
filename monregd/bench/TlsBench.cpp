// monregd_tls_bench: the daemon over TLS against the same daemon over plain
// TCP, measured in one run: `get` latency (p50, p99), throughput with 100
// calls in flight on one connection (and the daemon's CPU time per call), and
// new connections per second (connect, handshake, registry look-up, close).
// Latency is measured twice, pinned as in monregd_bench: "apart" (this client
// on one CPU, the daemons on another) and "together" (all on one CPU).
// It starts its own two daemons on free loopback ports, with certificates
// made by openssl (P-256 keys), and kills them at the end. The two kinds take
// turns in every phase, so that they meet the same state of the machine; each
// figure is the median over the runs. Targets are reported, not asserted:
// the exit status is 0 unless something failed to run.
//
//   monregd_tls_bench [--runs N] [--short]
//
// --short runs every phase once with tiny sizes, in a few seconds, and ends
// itself and its daemons if it still runs after a minute; CTest runs it to
// show that the benchmark still works. Its figures mean nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <capnp/rpc-twoparty.h>
#include <monregd/NameService.capnp.h>

#include "BenchSupport.h"
#include "Certificates.h"
#include "Processes.h"
#include "Reachable.h"
#include "monregd/Client.h"
#include "runtime/rpc/Tls.h"

namespace {

using namespace std::chrono_literals;
using bench::Median;
using bench::Object;
using bench::Percentile;
using monregd_testing::Child;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "target0.00000000";
constexpr int kInFlight = 100;

// How much each phase does.
struct Sizes {
  int turnCalls;  // latency: the kinds take turns of this many gets
  int turns;      // per run and placement
  std::chrono::milliseconds rateTime;  // each rate phase, per kind and run
  std::chrono::seconds deadline;       // the whole run, after which it is ended; 0: none
};

constexpr Sizes kFullSizes = {500, 4, 1s, 0s};
constexpr Sizes kShortSizes = {50, 1, 200ms, 60s};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One daemon under test, and how its clients reach it.
struct Kind {
  std::string name;
  std::string address;
  monreg::TlsFiles files;
  pid_t pid = 0;
};

void Get(monreg::Client& client, kj::WaitScope& ws) {
  auto request = client.registry().getRequest();
  request.setId(kTarget);
  request.send().wait(ws);
}

// Completed gets per second with kInFlight in flight, for `time`.
double Throughput(kj::AsyncIoContext& io, monreg::Client& client, std::chrono::milliseconds time, double& cpuPerCall,
                  pid_t daemon) {
  std::uint64_t done = 0;
  const auto end = Clock::now() + time;
  std::function<kj::Promise<void>()> one = [&]() -> kj::Promise<void> {
    auto request = client.registry().getRequest();
    request.setId(kTarget);
    return request.send().then([&](auto&&) -> kj::Promise<void> {
      ++done;
      if (Clock::now() >= end) return kj::READY_NOW;
      return one();
    });
  };
  const double cpuBefore = monregd_testing::CpuSeconds(daemon);
  const auto start = Clock::now();
  kj::Vector<kj::Promise<void>> all;
  for (int i = 0; i < kInFlight; ++i) all.add(one());
  kj::joinPromises(all.releaseAsArray()).wait(io.waitScope);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  cpuPerCall = (monregd_testing::CpuSeconds(daemon) - cpuBefore) / static_cast<double>(done) * 1e6;
  return static_cast<double>(done) / seconds;
}

// New connections per second, one after another, each used for its look-up
// and closed.
double Connections(kj::AsyncIoContext& io, const Kind& kind, std::chrono::milliseconds time) {
  std::uint64_t done = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < time) {
    monreg::Client fresh(io, kind.address, kind.files);
    ++done;
  }
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The same with one TLS client context for all: what the daemon's side of a
// handshake costs, without the client's loading of its files and context.
double Handshakes(kj::AsyncIoContext& io, const Kind& kind, kj::TlsContext& context, int port,
                  std::chrono::milliseconds time, double& cpuEach) {
  std::uint64_t done = 0;
  const double cpuBefore = monregd_testing::CpuSeconds(kind.pid);
  const auto start = Clock::now();
  auto& network = io.provider->getNetwork();
  while (Clock::now() - start < time) {
    auto remote = network.parseAddress("localhost", static_cast<unsigned>(port)).wait(io.waitScope);
    auto stream = context.wrapClient(remote->connect().wait(io.waitScope), "localhost").wait(io.waitScope);
    capnp::TwoPartyClient rpc(*stream);
    auto request = rpc.bootstrap().castAs<rpc::NameService>().getRequest();
    request.setName(monreg::kRegistryName);
    request.send().wait(io.waitScope);
    ++done;
  }
  cpuEach = (monregd_testing::CpuSeconds(kind.pid) - cpuBefore) / static_cast<double>(done) * 1e6;
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The whole measurement; throws when something fails to run.
int Run(const Sizes& sizes, int runs) {
  monregd_testing::Certificates certificates;
  const monreg::TlsFiles daemonFiles = certificates.issue("monregd", "DNS:localhost");
  const monreg::TlsFiles clientFiles = certificates.issue("bench", "DNS:bench");
  const int tlsPort = monregd_testing::FreePort();
  std::vector<Kind> kinds = {
      {"plain", "127.0.0.1:" + std::to_string(monregd_testing::FreePort()), {}},
      {"tls", "tls:localhost:" + std::to_string(tlsPort), clientFiles},
  };
  auto clientContext = rpc::TlsSettings::Load({clientFiles.certificate, clientFiles.key, clientFiles.authority})
                           .clientContext();
  Child plain({MONREGD_PATH}, {{"MONREGD_ADDRESS", kinds[0].address}});
  Child tls({MONREGD_PATH}, monregd_testing::TlsEnv(kinds[1].address, daemonFiles));
  kinds[0].pid = plain.pid();
  kinds[1].pid = tls.pid();

  auto io = kj::setupAsyncIo();
  for (const Kind& kind : kinds) {
    const bool up = monregd_testing::Eventually([&] {
      try {
        monreg::Client probe(io, kind.address, kind.files);
        return true;
      } catch (const monreg::Unreachable&) {
        return false;
      }
    }, 10s, 50ms);
    if (!up) {
      std::fprintf(stderr, "monregd_tls_bench: the %s daemon did not start\n", kind.name.c_str());
      return 1;
    }
  }
  // An owner per daemon holds the target; the measuring client is another
  // connection.
  std::vector<std::unique_ptr<monreg::Client>> owners, clients;
  for (const Kind& kind : kinds) {
    owners.push_back(std::make_unique<monreg::Client>(io, kind.address, kind.files));
    auto request = owners.back()->registry().registerRequest();
    request.setId(kTarget);
    request.setObj(kj::heap<Object>());
    request.send().wait(io.waitScope);
    clients.push_back(std::make_unique<monreg::Client>(io, kind.address, kind.files));
  }

  struct Figures {
    std::vector<double> p50[2], p99[2], rate, cpu, connections, handshakes, handshakeCpu;
  };
  const std::vector<int> all = monregd_testing::UsableCpus();
  const char* placements[2] = {"apart", "together"};
  const auto place = [&](int placement) {
    const int client = all.front();
    const int daemons = placement == 0 && all.size() > 1 ? all[1] : all.front();
    monregd_testing::Confine(0, {client});
    for (const Kind& kind : kinds) monregd_testing::Confine(kind.pid, {daemons});
  };
  const auto unpin = [&] {
    monregd_testing::Confine(0, all);
    for (const Kind& kind : kinds) monregd_testing::Confine(kind.pid, all);
  };
  std::vector<Figures> figures(kinds.size());
  for (int run = 0; run < runs; ++run) {
    for (int placement = 0; placement < 2; ++placement) {
      place(placement);
      std::vector<std::vector<double>> samples(kinds.size());
      for (int turn = 0; turn < sizes.turns; ++turn) {
        for (size_t k = 0; k < kinds.size(); ++k) {
          const size_t i = (k + static_cast<size_t>(turn)) % kinds.size();
          for (int c = 0; c < sizes.turnCalls; ++c) {
            const auto start = Clock::now();
            Get(*clients[i], io.waitScope);
            samples[i].push_back(Micros(Clock::now() - start));
          }
        }
      }
      for (size_t i = 0; i < kinds.size(); ++i) {
        figures[i].p50[placement].push_back(Percentile(samples[i], 0.5));
        figures[i].p99[placement].push_back(Percentile(samples[i], 0.99));
      }
    }
    unpin();
    for (size_t k = 0; k < kinds.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(run)) % kinds.size();
      double cpu = 0;
      figures[i].rate.push_back(Throughput(io, *clients[i], sizes.rateTime, cpu, kinds[i].pid));
      figures[i].cpu.push_back(cpu);
    }
    for (size_t k = 0; k < kinds.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(run)) % kinds.size();
      figures[i].connections.push_back(Connections(io, kinds[i], sizes.rateTime));
    }
    double cpuEach = 0;
    figures[1].handshakes.push_back(Handshakes(io, kinds[1], *clientContext, tlsPort, sizes.rateTime, cpuEach));
    figures[1].handshakeCpu.push_back(cpuEach);
  }

  const Figures& p = figures[0];
  const Figures& t = figures[1];
  const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
  const double rateRatio = Median(t.rate) / Median(p.rate);
  std::printf("monregd over TLS against plain TCP, loopback, median of %d runs\n", runs);
  std::printf("%-34s %12s %12s %8s  %s\n", "figure", "plain TCP", "TLS", "ratio", "target");
  for (int placement = 0; placement < 2; ++placement) {
    const double ratio = Median(t.p50[placement]) / Median(p.p50[placement]);
    const std::string p50 = std::string("get p50 (us), ") + placements[placement];
    const std::string p99 = std::string("get p99 (us), ") + placements[placement];
    std::printf("%-34s %12.1f %12.1f %8.2f  <= 1.30 %s\n", p50.c_str(), Median(p.p50[placement]),
                Median(t.p50[placement]), ratio, verdict(ratio <= 1.3));
    std::printf("%-34s %12.1f %12.1f %8.2f\n", p99.c_str(), Median(p.p99[placement]), Median(t.p99[placement]),
                Median(t.p99[placement]) / Median(p.p99[placement]));
  }
  std::printf("%-34s %12.0f %12.0f %8.2f  >= 0.70 %s\n", "gets/s, 100 in flight, 1 connection", Median(p.rate),
              Median(t.rate), rateRatio, verdict(rateRatio >= 0.7));
  std::printf("%-34s %12.1f %12.1f %8.2f\n", "daemon CPU per get (us)", Median(p.cpu), Median(t.cpu),
              Median(t.cpu) / Median(p.cpu));
  std::printf("%-34s %12.0f %12.0f %8.2f\n", "new monreg::Client/s", Median(p.connections),
              Median(t.connections), Median(t.connections) / Median(p.connections));
  std::printf("%-34s %12s %12.0f %8.2f\n", "TLS handshakes/s, one client context", "",
              Median(t.handshakes), Median(t.handshakes) / Median(p.connections));
  std::printf("%-34s %12s %12.0f\n", "daemon CPU per handshake (us)", "", Median(t.handshakeCpu));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  bool runsGiven = false;
  Sizes sizes = kFullSizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
      runsGiven = true;
    } else if (arg == "--short") {
      sizes = kShortSizes;
      if (!runsGiven) runs = 1;
    } else {
      std::fprintf(stderr, "usage: %s [--runs N] [--short]\n", argv[0]);
      return 2;
    }
  }
  const bench::Deadline deadline(sizes.deadline);
  // Caught here, so that the daemons' owners end them on the way out.
  try {
    return Run(sizes, runs);
  } catch (const kj::Exception& e) {
    std::fprintf(stderr, "monregd_tls_bench: %s\n", e.getDescription().cStr());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "monregd_tls_bench: %s\n", e.what());
  }
  return 1;
}
