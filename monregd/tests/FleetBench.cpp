// monregd_fleet_bench: the fleet's catalogue measured on three hosts
// (FleetLab.h), one table of medians and spreads against the targets:
//   owner killed on A -> its key gone from etcd, and -> C's fleet watch hears it
//   register on A -> C's fleet watch shows it
//   daemon killed -> its host's keys gone; mirror killed -> gone
//   a full re-mirror of ENTRIES entries once the host's lease is lost; etcd's bytes per key
// --short: a few samples and 2,000 entries (make test); else 30 samples and
// 100,000 entries (make bench). Exits 77 where namespaces or etcd are missing.
#include <signal.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <unistd.h>

#include "FleetLab.h"

namespace {

using namespace fleetlab;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

struct Row {
  std::string what;
  std::vector<double> ms;
  std::string target;
};

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// Reads lines from `a` and `b` until each has given one that `done` takes;
// returns when each arrived.
std::pair<Clock::time_point, Clock::time_point> Both(Child& a, Child& b,
                                                     const std::function<bool(const std::string&)>& doneA,
                                                     const std::function<bool(const std::string&)>& doneB) {
  std::optional<Clock::time_point> atA, atB;
  const auto deadline = Clock::now() + 20s;
  while ((!atA || !atB) && Clock::now() < deadline) {
    if (!atA) {
      if (auto line = a.readLine(1ms); line && doneA(*line)) atA = Clock::now();
    }
    if (!atB) {
      if (auto line = b.readLine(1ms); line && doneB(*line)) atB = Clock::now();
    }
  }
  if (!atA || !atB) throw std::runtime_error("a change was never heard");
  return {*atA, *atB};
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = argc > 1 && std::strcmp(argv[1], "--short") == 0;
  std::string why;
  if (!Namespaces::Available(why) || Which("etcd").empty()) {
    std::cerr << "monregd_fleet_bench: skipped: " << (why.empty() ? "no etcd on PATH" : why) << "\n";
    return 77;
  }
  const int samples = quick ? 5 : 30;
  const int entries = quick ? 2000 : 100000;
  try {
    Fleet fleet;
    Fleet::Host& a = fleet["A"];
    Fleet::Host& c = fleet["C"];
    std::vector<Row> rows;

    // etcd's own watch on C, and monreg's fleet watch there.
    Child etcdWatch(Plus(fleet.in(c), {Which("etcdctl"), "--endpoints=https://" + c.ip + ":2379",
                                       "--cacert=" + c.files.authority, "--cert=" + c.files.certificate,
                                       "--key=" + c.files.key, "watch", "--prefix", "/monreg/v1/ids/"}),
                    {{"ETCDCTL_API", "3"}});
    Child fleetWatch(Plus(fleet.in(c), {harness::CliPath(), "fleet", "watch"}), fleet.env(c));
    std::this_thread::sleep_for(1s);

    // Register on A, seen by C's fleet watch.
    Child owner(Plus(fleet.in(a), {harness::PeerPath(), "serve"}), {{"MONREGD_ADDRESS", a.unixAddress}},
                monregd_testing::ChildOptions{.input = true});
    if (owner.readLine() != "ready") throw std::runtime_error("the owner did not start");
    Row registered{"register on A -> C's fleet watch", {}, "p50 <= 20 ms"};
    for (int i = 0; i < samples; ++i) {
      const std::string id = "reg." + std::to_string(i);
      const auto start = Clock::now();
      owner.writeLine("register " + id);
      const auto [etcdAt, watchAt] = Both(
          etcdWatch, fleetWatch, [&](const std::string& l) { return l.find(id + "/A") != std::string::npos; },
          [&](const std::string& l) { return l.rfind(id + "\tA\tregistered", 0) == 0; });

      registered.ms.push_back(Ms(watchAt - start).count());
      owner.readLine();  // "ok"
      std::this_thread::sleep_for(20ms);
    }
    rows.push_back(registered);

    // kill -9 of an owner on A.
    Row goneEtcd{"owner killed on A -> key gone from etcd", {}, "p50 <= 10 ms"};
    Row goneWatch{"owner killed on A -> C's fleet watch hears it", {}, "p50 <= 20 ms"};
    for (int i = 0; i < samples; ++i) {
      const std::string id = "kill." + std::to_string(i);
      auto peer = StartPeer(a.unixAddress, a.files, {"register", id}, fleet.in(a));
      Both(etcdWatch, fleetWatch, [&](const std::string& l) { return l.find(id + "/A") != std::string::npos; },
           [&](const std::string& l) { return l.rfind(id + "\tA\tregistered", 0) == 0; });
      std::this_thread::sleep_for(50ms);
      const auto start = Clock::now();
      peer->signal(SIGKILL);
      bool deleteSeen = false;
      const auto [etcdAt, watchAt] = Both(
          etcdWatch, fleetWatch,
          [&](const std::string& l) {
            // etcdctl prints the event's type, then its key.
            if (l == "DELETE") deleteSeen = true;
            return deleteSeen && l.find(id + "/A") != std::string::npos;
          },
          [&](const std::string& l) { return l == id + "\tA\tremoved"; });
      goneEtcd.ms.push_back(Ms(etcdAt - start).count());
      goneWatch.ms.push_back(Ms(watchAt - start).count());
      peer->wait(1s);
    }
    rows.push_back(goneEtcd);
    rows.push_back(goneWatch);

    // A steady rate of registrations on every host: each in etcd, in order;
    // etcd transactions per registration; the mirrors' CPU.
    {
      const int rate = quick ? 100 : 1000, seconds = quick ? 2 : 30, chunk = rate / 10;
      const auto txns = [&] {
        long total = 0;
        for (const char* name : {"A", "B", "C"}) {
          Fleet::Host& h = fleet[name];
          // Only the lines wanted: the whole page is some 200 KB.
          const Ran metrics = RunToEnd(
              Plus(fleet.in(h), {"/bin/sh", "-c", "\"$@\" | grep 'grpc_method=\"Txn\"'", "curl", Which("curl"), "-s",
                                 "--cacert", h.files.authority, "--cert", h.files.certificate, "--key", h.files.key,
                                 "https://" + h.ip + ":2379/metrics"}));
          const std::string series = "grpc_server_handled_total{grpc_code=\"OK\",grpc_method=\"Txn\"";
          const size_t at = metrics.out.find(series);
          if (at == std::string::npos) {
            std::fprintf(stderr, "no Txn count from etcd on %s: %s\n", name, metrics.err.c_str());
            continue;
          }
          total += std::strtol(metrics.out.c_str() + metrics.out.find(' ', at) + 1, nullptr, 10);
        }
        return total;
      };
      const auto cpuMs = [&] {
        double ms = 0;
        for (const char* name : {"A", "B", "C"}) {
          std::ifstream stat("/proc/" + std::to_string(fleet[name].mirror->pid()) + "/stat");
          std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
          std::istringstream fields(text.substr(text.rfind(')') + 2));
          std::string field;
          long ticks = 0;
          for (int i = 3; fields >> field; ++i) {
            if (i == 14 || i == 15) ticks += std::stol(field);
          }
          ms += 1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        }
        return ms;
      };
      Child steadyWatch(Plus(fleet.in(c), {harness::CliPath(), "fleet", "watch", "s."}), fleet.env(c));
      std::this_thread::sleep_for(1s);
      std::vector<std::unique_ptr<Child>> owners;
      for (const char* name : {"A", "B", "C"}) {
        owners.push_back(std::make_unique<Child>(Plus(fleet.in(fleet[name]), {harness::PeerPath(), "serve"}),
                                                 std::map<std::string, std::string>{{"MONREGD_ADDRESS", fleet[name].unixAddress}},
                                                 monregd_testing::ChildOptions{.input = true}));
        if (owners.back()->readLine() != "ready") throw std::runtime_error("an owner did not start");
      }
      const long txnsBefore = txns();
      const double cpuBefore = cpuMs();
      const int chunks = seconds * 10;
      // Read on a thread of its own, so that the watch never waits for a full pipe.
      std::vector<std::string> heard;
      std::thread reader([&] {
        const size_t expected = static_cast<size_t>(3 * chunks * chunk);
        while (heard.size() < expected) {
          auto line = steadyWatch.readLine(20s);
          if (!line) break;
          heard.push_back(*line);
        }
      });
      const auto start = Clock::now();
      for (int k = 0; k < chunks; ++k) {
        char prefix[32];
        for (size_t h = 0; h < owners.size(); ++h) {
          std::snprintf(prefix, sizeof prefix, "s.%04d.", k);
          owners[h]->writeLine("fill " + std::to_string(chunk) + " " + prefix + " 12 object");
        }
        for (auto& o : owners) {
          const auto ok = o->readLine(10s);
          if (!ok || ok->rfind("ok", 0) != 0) throw std::runtime_error("fill failed: " + ok.value_or("nothing"));
        }
        std::this_thread::sleep_until(start + (k + 1) * 100ms);
      }
      reader.join();
      const double cpu = cpuMs() - cpuBefore;
      const long used = txns() - txnsBefore;
      // In order: per host, no chunk heard before one registered earlier (a
      // chunk's own ids may share one transaction, at one revision, where
      // they are in key order).
      std::map<std::string, std::string> last;
      size_t registeredLines = 0, outOfOrder = 0;
      for (const std::string& line : heard) {
        const size_t tab = line.find('\t'), tab2 = line.find('\t', tab + 1);
        const std::string id = line.substr(0, 7), host = line.substr(tab + 1, tab2 - tab - 1);  // "s.NNNN."
        if (line.find("\tregistered\t") == std::string::npos) continue;
        ++registeredLines;
        if (!last[host].empty() && id < last[host]) ++outOfOrder;
        last[host] = id;
      }
      const size_t total = static_cast<size_t>(3 * chunks * chunk);
      std::printf("steady registrations: %d/s on each of 3 hosts for %d s: %zu of %zu heard by C's fleet watch, %zu out "
                  "of order; %.3f etcd transactions per registration (target <= 1); the mirrors' CPU %.1f%% of one "
                  "CPU each (%.1f us per registration)\n",
                  rate, seconds, registeredLines, total, outOfOrder, static_cast<double>(used) / static_cast<double>(total),
                  100.0 * cpu / 3 / (seconds * 1000.0), 1000.0 * cpu / static_cast<double>(total));
      std::fflush(stdout);
    }

    // A full re-mirror after an etcd outage, and etcd's bytes per key.
    Child many(Plus(fleet.in(a), {harness::PeerPath(), "many", std::to_string(entries), "m."}),
               {{"MONREGD_ADDRESS", a.unixAddress}});
    if (many.readLine(120s) != "ready") throw std::runtime_error("the entries were not registered");
    const auto count = [&] {
      const Ran ran = fleet.etcdctl(c, {"get", "--prefix", "/monreg/v1/ids/m.", "--limit=1", "-w", "fields"});
      const size_t at = ran.out.find("\"Count\" : ");
      return at == std::string::npos ? -1L : std::strtol(ran.out.c_str() + at + 10, nullptr, 10);
    };
    if (!Eventually([&] { return count() == entries; }, 120s, 500ms)) throw std::runtime_error("never mirrored");
    const Ran one = fleet.etcdctl(c, {"get", "/monreg/v1/ids/m.0/A", "-w", "fields"});
    // The host's lease revoked behind its back, as when it expires in a
    // partition: the mirror finds out at its next keep-alive (within a third
    // of the time to live) and puts everything again under a new lease.
    const Ran host = fleet.etcdctl(c, {"get", "/monreg/v1/hosts/A", "-w", "fields"});
    const size_t leaseAt = host.out.find("\"Lease\" : ");
    if (leaseAt == std::string::npos) throw std::runtime_error("no lease on A's record: " + host.out);
    char leaseHex[32];
    std::snprintf(leaseHex, sizeof leaseHex, "%llx", std::strtoull(host.out.c_str() + leaseAt + 10, nullptr, 10));
    const auto back = Clock::now();
    if (fleet.etcdctl(c, {"lease", "revoke", leaseHex}).status != 0) throw std::runtime_error("cannot revoke");
    Row remirror{"full re-mirror of " + std::to_string(entries) + " entries, lease lost (incl. <= TTL/3 to notice)", {},
                 "<= 10 s (100,000)"};
    if (!Eventually([&] { return count() == entries; }, 120s, 100ms)) throw std::runtime_error("never re-mirrored");
    remirror.ms.push_back(Ms(Clock::now() - back).count());
    rows.push_back(remirror);

    // Daemon killed: its host's keys gone.
    Row daemonGone{"daemon killed -> its keys gone from etcd", {}, "<= 100 ms"};
    {
      auto marker = StartPeer(a.unixAddress, a.files, {"register", "dmark"}, fleet.in(a));
      Both(etcdWatch, fleetWatch, [&](const std::string& l) { return l.find("dmark/A") != std::string::npos; },
           [&](const std::string& l) { return l.rfind("dmark\tA\tregistered", 0) == 0; });
      many.kill();
      // Once the removals of the many are through: a mirror that is writing
      // a burst revokes after its transaction in flight, later.
      if (!Eventually([&] { return count() == 0; }, 120s, 100ms)) throw std::runtime_error("never removed");
      const auto start = Clock::now();
      a.daemon->signal(SIGKILL);
      bool deleteSeen = false;
      const auto [etcdAt, watchAt] = Both(
          etcdWatch, fleetWatch,
          [&](const std::string& l) {
            if (l == "DELETE") deleteSeen = true;
            return deleteSeen && l.find("dmark/A") != std::string::npos;
          },
          [&](const std::string& l) { return l == "dmark\tA\tremoved"; });
      daemonGone.ms.push_back(Ms(etcdAt - start).count());
    }
    rows.push_back(daemonGone);

    // Mirror killed: its keys gone after the lease's time to live.
    Row mirrorGone{"mirror killed -> its keys gone (TTL " + std::to_string(kTtl.count()) + " s)", {},
                   "<= TTL + 1 s"};
    {
      Fleet::Host& b = fleet["B"];
      auto marker = StartPeer(b.unixAddress, b.files, {"register", "mmark"}, fleet.in(b));
      Both(etcdWatch, fleetWatch, [&](const std::string& l) { return l.find("mmark/B") != std::string::npos; },
           [&](const std::string& l) { return l.rfind("mmark\tB\tregistered", 0) == 0; });
      const auto start = Clock::now();
      b.mirror->kill();
      bool deleteSeen = false;
      const auto [etcdAt, watchAt] = Both(
          etcdWatch, fleetWatch,
          [&](const std::string& l) {
            if (l == "DELETE") deleteSeen = true;
            return deleteSeen && l.find("mmark/B") != std::string::npos;
          },
          [&](const std::string& l) { return l == "mmark\tB\tremoved"; });
      mirrorGone.ms.push_back(Ms(etcdAt - start).count());
    }
    rows.push_back(mirrorGone);

    std::printf("%-58s %5s %10s %10s %10s  %s\n", "fleet catalogue", "n", "p50 ms", "p10 ms", "p90 ms", "target");
    for (const Row& row : rows) {
      std::printf("%-58s %5zu %10.2f %10.2f %10.2f  %s\n", row.what.c_str(), row.ms.size(), Quantile(row.ms, 0.5),
                  Quantile(row.ms, 0.1), Quantile(row.ms, 0.9), row.target.c_str());
    }
    // etcd's bytes per key: the key and value it stores for one entry.
    const size_t keyAt = one.out.find("\"Key\" : \""), valueAt = one.out.find("\"Value\" : \"");
    if (keyAt != std::string::npos && valueAt != std::string::npos) {
      const size_t keyEnd = one.out.find('"', keyAt + 9), valueEnd = one.out.find("\"\n", valueAt + 11);
      std::printf("etcd's bytes per entry (key + value, id \"m.0\", host \"A\"): %zu\n",
                  (keyEnd - keyAt - 9) + (valueEnd - valueAt - 11));
    }
    std::fflush(stdout);
  } catch (const std::exception& e) {
    std::cerr << "monregd_fleet_bench: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
