// monregd_soak: a daemon under churning clients for --seconds N (default
// 300). Owner processes start, register an id each, are looked up and
// listed, and die by SIGKILL or end normally on SIGTERM, while a checker
// compares every list with the owners alive at that moment: an id whose
// owner lives must be listed (else it is lost); an id whose owner died more
// than the detection bound ago must not be (else it is stale). At the end the
// daemon's descriptors and memory must be back at their baseline. Prints the
// figures; exit status 0 when every check held.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;
using Clock = std::chrono::steady_clock;

constexpr int kClientsTarget = 1000;  // clients started over the run, at least
constexpr std::size_t kLive = 150;    // owners alive at once, at most
constexpr auto kDetectionBound = 3s;  // an owner's entry goes within this of its death
// What the daemon's RSS may stay above its baseline at the end: allocators
// keep some freed memory, AddressSanitizer's keeps up to 256 MiB of it and
// more in its own caches, so under it the check only catches gross growth.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kResidentSlack = 512L << 20;
#else
constexpr long kResidentSlack = 16L << 20;
#endif

struct Owner {
  std::unique_ptr<Child> process;
  bool normalExit;  // a monreg that ends on SIGTERM, rather than a peer killed
  bool seen;        // listed once: from then on it must stay listed
};

struct Figures {
  long started = 0, killed = 0, exited = 0, lists = 0, gets = 0, lost = 0, stale = 0;
  double slowestRemovalMs = 0;
};

class Soak {
 public:
  Soak() : random_(12345) {}

  int run(double seconds) {
    const pid_t pid = daemon_.process().pid();
    View view(daemon_);
    view.list();
    const long baseFds = OpenDescriptors(pid);
    const long baseRss = ResidentBytes(pid);
    long peakRss = baseRss;

    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < end || figures_.started < kClientsTarget) {
      if (Clock::now() > end + 10min) break;  // bounded, whatever the machine
      while (owners_.size() < kLive) start();
      for (int i = 0; i < 10; ++i) killOne();
      check(view);
      peakRss = std::max(peakRss, ResidentBytes(pid));
    }
    while (!owners_.empty()) killOne();
    const bool emptied = Eventually([&] {
      check(view);
      return view.list().empty();
    }, 10s);

    // The daemon's descriptors and memory back where they were.
    const bool fdsBack = Eventually([&] { return OpenDescriptors(pid) <= baseFds; }, 10s);
    const long endRss = ResidentBytes(pid);
    const bool rssBack = endRss - baseRss <= kResidentSlack;

    std::printf("monregd_soak: %.0f s, %ld clients (%ld killed, %ld ended normally), %ld lists, %ld gets\n",
                seconds, figures_.started, figures_.killed, figures_.exited, figures_.lists, figures_.gets);
    std::printf("  entries lost %ld, stale %ld (bound %lld ms; slowest removal seen %.0f ms)\n", figures_.lost,
                figures_.stale, static_cast<long long>(std::chrono::milliseconds(kDetectionBound).count()),
                figures_.slowestRemovalMs);
    std::printf("  daemon descriptors %ld at start, %ld at end; RSS %ld KiB at start, %ld KiB peak, %ld KiB at end\n",
                baseFds, OpenDescriptors(pid), baseRss >> 10, peakRss >> 10, endRss >> 10);
    const bool ok = figures_.lost == 0 && figures_.stale == 0 && emptied && fdsBack && rssBack;
    std::printf("monregd_soak: %s\n", ok ? "passed" : "FAILED");
    return ok ? 0 : 1;
  }

 private:
  void start() {
    const std::string id = "soak" + std::to_string(next_++);
    const bool normal = random_() % 3 == 0;
    Owner owner{nullptr, normal, false};
    if (normal) {
      owner.process = std::make_unique<Child>(std::vector<std::string>{CliPath(), "register", id}, daemon_.env());
    } else {
      owner.process = StartPeer(daemon_, {"register", id});
      owner.seen = true;  // it said "ready" once registered
    }
    owners_.emplace(id, std::move(owner));
    ++figures_.started;
  }

  void killOne() {
    if (owners_.empty()) return;
    auto it = std::next(owners_.begin(), static_cast<long>(random_() % owners_.size()));
    Owner& owner = it->second;
    owner.process->signal(owner.normalExit ? SIGTERM : SIGKILL);
    owner.process->wait(5s);
    ++(owner.normalExit ? figures_.exited : figures_.killed);
    dead_[it->first] = Clock::now();
    owners_.erase(it);
  }

  // One list, compared with the owners alive now; one get of a live id.
  void check(View& view) {
    const auto ids = view.list();
    ++figures_.lists;
    const std::set<std::string> listed(ids.begin(), ids.end());
    const auto now = Clock::now();
    for (auto& [id, owner] : owners_) {
      if (listed.count(id) != 0) {
        owner.seen = true;
      } else if (owner.seen) {
        ++figures_.lost;
        std::fprintf(stderr, "monregd_soak: %s lost\n", id.c_str());
      }
    }
    for (auto it = dead_.begin(); it != dead_.end();) {
      const double ms = std::chrono::duration<double, std::milli>(now - it->second).count();
      if (listed.count(it->first) == 0) {
        it = dead_.erase(it);
        continue;
      }
      figures_.slowestRemovalMs = std::max(figures_.slowestRemovalMs, ms);
      if (now - it->second > kDetectionBound) {
        ++figures_.stale;
        std::fprintf(stderr, "monregd_soak: %s stale\n", it->first.c_str());
        it = dead_.erase(it);
        continue;
      }
      ++it;
    }
    for (const auto& [id, owner] : owners_) {
      if (!owner.seen) continue;
      if (!view.holdsObject(id)) {
        ++figures_.lost;
        std::fprintf(stderr, "monregd_soak: get %s found nothing\n", id.c_str());
      }
      ++figures_.gets;
      break;
    }
  }

  Daemon daemon_;
  std::mt19937 random_;
  long next_ = 0;
  std::map<std::string, Owner> owners_;
  std::map<std::string, Clock::time_point> dead_;  // killed, still listed when last looked
  Figures figures_;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 300;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: monregd_soak [--seconds N]\n");
      return 2;
    }
  }
  try {
    return Soak().run(seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "monregd_soak: %s\n", e.what());
    return 1;
  }
}
