/*
 * Gives the benchmark its sample statistics, its two output channels and a watchdog over child
 * processes. The statistics answer NaN for no samples, which callers can print without a special
 * case. The watchdog is a thread that sleeps on a condition variable, and either the destructor
 * wakes it in time or it kills the direct children found in /proc and exits.
 */
#include "BenchSupport.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace bench {

double Percentile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  // Adding 0.5 before the cut to an integer rounds to the nearest index. Four samples at q 0.5
  // give 1.5 + 0.5 = 2, the upper of the two middle ones.
  const auto index = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

double Max(const std::vector<double>& values) {
  return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

void Progress(const std::string& text) { std::fprintf(stderr, "monregd_bench: %s\n", text.c_str()); }

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string SelfPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find /proc/self/exe");
  // readlink writes no terminating zero, so the length has to come from its result.
  return std::string(path, static_cast<std::size_t>(n));
}

monregd_testing::ChildOptions Commanded() { return {.input = true, .captureErrors = false, .ownGroup = false}; }

Deadline::Deadline(std::chrono::seconds bound) {
  // A bound of zero means no limit: no thread starts, and the destructor returns at its joinable
  // test.
  if (bound.count() == 0) return;
  thread_ = std::thread([this, bound] {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers spurious wakeups and a finish set before the wait began.
    if (done_.wait_for(lock, bound, [this] { return finished_; })) return;
    std::fprintf(stderr, "%s: still running after %lld s; ending it\n", program_invocation_short_name,
                 static_cast<long long>(bound.count()));
    // The children are looked up while this process still lives, since after its exit they would
    // have another parent.
    for (pid_t child : Children()) ::kill(child, SIGKILL);
    std::_Exit(1);
  });
}

std::vector<pid_t> Deadline::Children() {
  std::vector<pid_t> children;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // A process can end between the listing and this read; it is then skipped.
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    // From "412 (my prog) S 77" the rest is " S 77", so the state is S and the parent 77.
    if (rest >> state >> parent && parent == ::getpid()) children.push_back(std::stoi(name));
  }
  return children;
}

}  // namespace bench
