// Child processes of the benchmark and what /proc says about them.
//
// A Process speaks lines: the child reads commands on its standard input and
// answers on its standard output. It is killed and reaped when its handle
// goes, stopped or not; every wait for it is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Process final {
 public:
  // Starts argv[0] with `env` added to this process's environment. Its
  // standard error is this process's.
  explicit Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The next line of output, without its newline; nullopt on EOF or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 30s);
  // readLine(), which must say `expected`; throws otherwise.
  void expectLine(const std::string& expected, std::chrono::milliseconds timeout = 30s);
  void writeLine(const std::string& line);
  void signal(int sig) const;
  // Kills and reaps it now.
  void kill();

 private:
  pid_t pid_ = -1;
  int in_ = -1;   // its standard input
  int out_ = -1;  // its standard output
  std::string buffered_;
  bool reaped_ = false;
};

// User plus system CPU time of a process, all its threads, in seconds.
double CpuSeconds(pid_t pid);

// Resident set size of a process, in bytes.
std::size_t ResidentBytes(pid_t pid);

// The CPUs this process may run on.
std::vector<int> UsableCpus();

// Confines every thread of process `pid` (0: the calling thread only) to `cpus`.
void Confine(pid_t pid, const std::vector<int>& cpus);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace bench
