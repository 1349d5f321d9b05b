/*
 * Starts child processes with pipes on their standard input and output, talks to them a line at a
 * time, and reads or sets what the kernel keeps about a process. A Process owns its child and the
 * two pipe ends: the constructor spawns, writeLine and readLine carry the conversation, and the
 * destructor kills and reaps before closing the pipes. Text read past a newline stays in the
 * object for the next readLine. The free functions take a pid and work through /proc and the
 * scheduler calls, so they also serve processes not started here.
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

extern char** environ;

namespace bench {
namespace {

// Clamped at zero because poll takes a negative timeout as "wait forever", which a deadline
// already past would otherwise produce.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

// This process's environment with `env` laid over it.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& env) {
  std::vector<std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // An inherited variable that `env` also names is dropped here, so the child sees one value for
    // it, the one appended below.
    if (env.count(entry.substr(0, entry.find('='))) == 0) merged.push_back(entry);
  }
  for (const auto& [name, value] : env) merged.push_back(name + "=" + value);
  return merged;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
  int in[2], out[2];
  // Close-on-exec keeps these ends out of other children; one that inherited a write end would
  // hold off end of file for its reader. The dup2 actions below give the child copies without the
  // flag.
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> envStrings = MergedEnvironment(env);
  std::vector<char*> envp, args;
  // envp and args point into these strings, so both vectors of strings must stay unchanged until
  // the spawn has returned.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = argv;
  for (auto& s : argStrings) args.push_back(s.data());
  args.push_back(nullptr);

  // The child starts with no blocked signals and default dispositions, whatever
  // the event loop of this process has set up.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // posix_spawn does no PATH search, so argv[0] must be a path to the program. It returns the
  // error number itself instead of setting errno.
  const int failed = ::posix_spawn(&pid_, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (failed != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(failed));
  }
  in_ = in[1];
  out_ = out[0];
}

Process::~Process() {
  kill();
  ::close(in_);
  ::close(out_);
}

void Process::kill() {
  // Once reaped, the pid may belong to another process, so a second call must not signal it.
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  ::kill(pid_, SIGCONT);
  ::waitpid(pid_, nullptr, 0);
  reaped_ = true;
}

// Returns the next line without its newline. If one read brings "ready\n12 3", this call returns
// "ready" and "12 3" waits in buffered_ for its newline. A timeout, end of file or error gives
// nullopt and leaves a partial line buffered.
std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    buffered_.append(buffer, static_cast<size_t>(n));
  }
}

void Process::expectLine(const std::string& expected, std::chrono::milliseconds timeout) {
  const auto line = readLine(timeout);
  // An empty optional equals no string, so a timeout or end of file throws as well.
  if (line != expected) {
    throw std::runtime_error("process " + std::to_string(pid_) + " said \"" + line.value_or("(nothing)") +
                             "\", not \"" + expected + "\"");
  }
}

void Process::writeLine(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot write to process " + std::to_string(pid_));
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces: count fields after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
  // Skipping ") " makes the first field read number 3, the state; 14 and 15 are user and system
  // time in clock ticks. At 100 ticks a second, 250 and 50 give 3.0 seconds.
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/statm");
  std::size_t size = 0, resident = 0;
  if (!(in >> size >> resident)) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/statm");
  // statm counts in pages: 1000 resident pages of 4096 bytes make 4096000.
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<int> UsableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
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
  // Thread id 0 means the calling thread, so with pid 0 only that one is confined; threads it
  // starts later inherit the mask.
  std::vector<pid_t> threads{0};
  if (pid != 0) {
    // Threads are tasks of their own: each one is confined.
    threads.clear();
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
      threads.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
  }
  for (pid_t thread : threads) {
    if (::sched_setaffinity(thread, sizeof set, &set) != 0) {
      throw std::runtime_error("cannot confine thread " + std::to_string(thread) + ": " + std::strerror(errno));
    }
  }
}

// Binding to port 0 lets the kernel choose, and getsockname tells which it chose. The socket is
// closed before returning, so nothing reserves the port for the caller.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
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

}  // namespace bench
