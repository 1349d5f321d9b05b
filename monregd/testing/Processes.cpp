/*
 * Starts child processes with their standard streams on pipes, and reads process facts from /proc
 * and the scheduler. A Child builds its pipes, environment and spawn attributes first, then keeps
 * only its own pipe ends. Reads collect in buffers that readLine() takes lines from and output()
 * and errors() return. The reaped_ flag ties the calls together: once wait() or kill() has set it,
 * the process is not waited for again, and draining may linger for the last output.
 */
#include "Processes.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace monregd_testing {
namespace {

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Clamped at zero because poll takes a negative timeout as waiting without end.
  return static_cast<int>(std::max<long long>(0, left));
}

// This process's environment with `env` laid over it.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // Names that env sets are left out here and added below, so the child does not see two entries
    // for one name.
    if (env.count(entry.substr(0, entry.find('='))) == 0) merged.push_back(entry);
  }
  for (const auto& [name, value] : env) merged.push_back(name + "=" + value);
  return merged;
}

// Pointers to `strings`, null-terminated, as exec takes them.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  // The pointers lead into the strings' own storage, so the vector must outlive them and stay
  // unchanged while they are in use.
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A pipe whose ends are closed with it, but for those taken.
class Pipe final {
 public:
  Pipe() {
    // Close-on-exec keeps both ends out of the programs this process starts. A stray copy of a
    // write end in another child would hold back end of file for the reader. The copies that dup2
    // makes in the child do not carry the flag and survive.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  ~Pipe() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int readEnd() const { return fds_[0]; }
  int writeEnd() const { return fds_[1]; }
  // Leaves -1 behind, which the destructor skips, so the caller now owns the descriptor and has to
  // close it.
  int takeReadEnd() { return std::exchange(fds_[0], -1); }
  int takeWriteEnd() { return std::exchange(fds_[1], -1); }

 private:
  int fds_[2] = {-1, -1};
};

// What posix_spawn is told beyond the program, released with it.
struct SpawnSetup {
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

Child::Child(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
             const ChildOptions& options) {
  std::optional<Pipe> in, err;
  Pipe out;
  if (options.input) in.emplace();
  if (options.captureErrors) err.emplace();

  std::vector<std::string> envStrings = MergedEnvironment(env);
  const std::vector<char*> envp = Pointers(envStrings), args = Pointers(argv);

  SpawnSetup setup;
  if (in) posix_spawn_file_actions_adddup2(&setup.actions, in->readEnd(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out.writeEnd(), STDOUT_FILENO);
  if (err) posix_spawn_file_actions_adddup2(&setup.actions, err->writeEnd(), STDERR_FILENO);
  // This runs in the child before the program is executed, so a relative argv[0] is looked up from
  // the new directory.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());
  // Blocked and ignored signals outlive an exec, so both are reset explicitly. SIGKILL and SIGSTOP
  // are taken out of the set because their dispositions cannot be changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.ownGroup) {
    // Group 0 stands for the child's own pid, which makes it the leader of a new group.
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&setup.attributes, flags);
  // argv[0] is used as a path and not searched for on PATH, which is why callers look programs up
  // with Which first. posix_spawn returns the error number itself, so the message uses that and
  // not errno.
  const int failed = ::posix_spawn(&pid_, args[0], &setup.actions, &setup.attributes, args.data(), envp.data());
  if (failed != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));

  // The child's ends close with the pipes; this process keeps its own.
  if (in) in_ = in->takeWriteEnd();
  // The write end stays with the pipe and closes on return. Were it kept open here, reads would
  // not reach end of file after the child exits.
  out_ = out.takeReadEnd();
  if (err) err_ = err->takeReadEnd();
}

Child::~Child() {
  kill();
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::kill() {
  // Once reaped, the pid may be given to an unrelated process, so it must not be signalled again.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

// A child that is gone has written all it will: its pipe is read to the end,
// or for a second at most should something else still hold it open. One
// still running gives what it has written so far, at once.
void Child::drain(int fd, std::string& into) {
  // The descriptor is -1 when the stream was not captured, which leaves the buffer empty.
  if (fd < 0) return;
  const auto deadline = Clock::now() + (reaped_ ? 1s : 0s);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return;
    char buffer[4096];
    // poll has just reported the descriptor ready, so this read does not block; 0 means end of
    // file.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    into.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // The buffer is searched before reading because one read may bring several lines. After
    // "a\nb\nc" arrives, two calls return a and b without another read, and c waits for its
    // newline. If end of file comes first, c stays in the buffer, where output() still finds it.
    const auto newline = outBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = outBuffer_.substr(0, newline);
      outBuffer_.erase(0, newline + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buffer, static_cast<size_t>(n));
  }
}

void Child::expectLine(const std::string& expected, std::chrono::milliseconds timeout) {
  const auto line = readLine(timeout);
  // An empty optional equals no string, so a timeout or end of file fails even when an empty line
  // is expected.
  if (line != expected) {
    throw std::runtime_error("process " + std::to_string(pid_) + " said \"" + line.value_or("(nothing)") +
                             "\", not \"" + expected + "\"");
  }
}

void Child::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  // Without ChildOptions::input the descriptor is -1, so the write fails and this throws. A
  // partial write counts as failure too.
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to process " + std::to_string(pid_));
  }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  // The status can be collected only once, so later calls have nothing to return.
  if (reaped_) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // The child is checked before the deadline, so even a zero timeout picks up one that has
    // already ended. The result is the raw wait status, to be read with WIFEXITED and its
    // relatives.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Child::output() {
  // The buffer is shared with readLine(): lines it has taken are gone from this result, while the
  // rest is kept and returned again by the next call.
  drain(out_, outBuffer_);
  return outBuffer_;
}

std::string Child::errors() {
  drain(err_, errBuffer_);
  return errBuffer_;
}

bool Eventually(const std::function<bool()>& condition, Clock::duration timeout, Clock::duration interval) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Tested before the deadline, so the condition runs at least once even with a zero timeout,
    // and once more after the last sleep.
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(interval);
  }
}

long ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  if (!(in >> size >> resident)) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/statm");
  // statm counts in pages and its second number is the resident part: 2500 pages of 4096 bytes
  // give 10,240,000.
  return resident * ::sysconf(_SC_PAGESIZE);
}

long OpenDescriptors(pid_t pid) {
  std::error_code error;
  long n = 0;
  // The error code overloads end the loop instead of throwing, so a process whose directory cannot
  // be opened counts as 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: count fields after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
  // Skips the parenthesis and the space after it, so the first field read is number 3 of the line.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  // Both times are in clock ticks: 150 user and 50 system ticks at 100 per second make 2.0
  // seconds.
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<int> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Pid 0 means the calling thread, so this gives that thread's mask.
  if (::sched_getaffinity(0, sizeof set, &set) != 0) throw std::runtime_error("sched_getaffinity failed");
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

void Confine(pid_t pid, const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  // A 0 here is the calling thread to sched_setaffinity. Threads it starts later inherit the mask.
  std::vector<pid_t> threads{0};
  if (pid != 0) {
    // Threads are tasks of their own: each one is confined.
    threads.clear();
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
  }
  for (pid_t thread : threads) {
    // The kernel refuses a mask without a usable CPU, so an empty cpus ends in the exception
    // below.
    if (::sched_setaffinity(thread, sizeof set, &set) != 0) {
      throw std::runtime_error("cannot confine thread " + std::to_string(thread) + ": " + std::strerror(errno));
    }
  }
}

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  // The port stays 0, which lets the kernel pick a free one at bind; getsockname then reads the
  // choice back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error("no free port");
  return ntohs(addr.sin_port);
}

}  // namespace monregd_testing
