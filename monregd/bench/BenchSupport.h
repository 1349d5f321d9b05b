// What the benchmarks share: statistics over samples, progress lines, how
// their children are started and ended, and the object they register.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <monregd/TeleoMon.capnp.h>

#include "Processes.h"

namespace bench {

// The sample at quantile `q` (0 to 1) of `values`, nearest rank; NaN when empty.
double Percentile(std::vector<double> values, double q);
double Median(std::vector<double> values);
double Max(const std::vector<double>& values);  // NaN when empty

// A line on standard error, so that the table on standard output stays whole.
void Progress(const std::string& text);

// A worker's answer to the benchmark: one line on standard output, flushed.
void Say(const std::string& line);

// What owners register: an object with nothing to call.
class Object final : public TeleoMon::T::Server {};

// The path of this program, to start itself in a worker mode.
std::string SelfPath();

// The benchmark's children read their commands on a pipe, write their errors
// where the benchmark writes its own, and stay in its process group, so that
// a terminal's ^C ends them with it.
monregd_testing::ChildOptions Commanded();

// Ends this process and every process it started (all are its children)
// once `bound` has passed, unless destroyed first: a run that hangs must not
// leave daemons behind.
class Deadline final {
 public:
  explicit Deadline(std::chrono::seconds bound);
  ~Deadline() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  // The processes whose parent this one is, from /proc.
  static std::vector<pid_t> Children();

  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread thread_;
};

}  // namespace bench
