// Child processes of the daemon's tests and benchmark, and what /proc says
// about them.
//
// A Child's standard output is read line by line or all at once; it may also
// read lines on its standard input. It is killed and reaped when its handle
// goes, stopped or not; every wait for it is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace monregd_testing {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How a Child starts, beyond its arguments and environment.
struct ChildOptions {
  std::string cwd = {};        // where it starts; empty: where this process is
  bool input = false;          // a pipe to its standard input (writeLine); else it shares this one's
  bool captureErrors = true;   // its standard error kept for errors(); else it is this process's
  bool ownGroup = true;        // a process group of its own, out of reach of this one's terminal signals
};

// Every Child starts with no blocked signals and default dispositions,
// whatever this process (its event loop, say) has set up.
class Child final {
 public:
  // Starts `argv` (argv[0] is the path run) with `env` laid over this
  // process's environment; throws when it cannot be started.
  explicit Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
                 const ChildOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line on standard output, without its newline; nullopt on EOF or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  // readLine(), which must say `expected`; throws otherwise.
  void expectLine(const std::string& expected, std::chrono::milliseconds timeout = 10s);
  // A line to its standard input (ChildOptions::input); throws when it cannot be written.
  void writeLine(const std::string& line);
  void signal(int sig) const;
  // The wait status once the child ends within `timeout`; nullopt if it
  // does not, or was reaped already.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  // Kills and reaps it now.
  void kill();
  // Standard output and error so far: all of it once wait() has reaped the
  // child, else what it has written until now. errors() is empty unless
  // captured.
  std::string output();
  std::string errors();

 private:
  void drain(int fd, std::string& into);

  pid_t pid_ = -1;
  int in_ = -1;   // its standard input, when piped
  int out_ = -1;  // its standard output
  int err_ = -1;  // its standard error, when captured
  std::string outBuffer_;
  std::string errBuffer_;
  bool reaped_ = false;
};

// Polls `condition` every `interval` until it holds or `timeout` passes;
// returns its last value.
bool Eventually(const std::function<bool()>& condition, Clock::duration timeout = 5s,
                Clock::duration interval = 10ms);

// Resident set size of a live process, in bytes; throws when it is gone.
long ResidentBytes(pid_t pid);

// How many descriptors a process holds open (0 when it is gone).
long OpenDescriptors(pid_t pid);

// User plus system CPU time of a process, all its threads, in seconds.
double CpuSeconds(pid_t pid);

// The CPUs this process may run on.
std::vector<int> UsableCpus();

// Confines every thread of process `pid` (0: the calling thread only) to `cpus`.
void Confine(pid_t pid, const std::vector<int>& cpus);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

}  // namespace monregd_testing
