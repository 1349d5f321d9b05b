// Real processes for the daemon's tests: the daemon, owner processes, and an
// in-process client to look at the registry. Every process a test starts is
// killed and reaped when its handle goes; every wait is bounded.
#pragma once

#include <kj/async-io.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "monregd/Client.h"

namespace harness {

using namespace std::chrono_literals;

// Paths of the programs under test, from the build.
std::string DaemonPath();
std::string PeerPath();
std::string CliPath();

// A child process with its standard output and error captured.
class Child {
 public:
  // Starts `argv` (argv[0] is the path run) with `env` added to this
  // process's environment, in `cwd` when given.
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
        std::string cwd = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // The next line on standard output, without its newline; nullopt on EOF or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  void signal(int sig) const;
  // The wait status once the child ends within `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout = 10s);
  // All of standard output and error; call after wait().
  std::string output();
  std::string errors();

 private:
  void drain(int fd, std::string& into, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBuffer_;
  std::string errBuffer_;
  bool reaped_ = false;
};

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What /proc says of a process: its resident memory in bytes (-1 when it is
// gone), and how many descriptors it holds open.
long ResidentBytes(pid_t pid);
long OpenDescriptors(pid_t pid);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// True when a daemon serves the registry at `address` now.
bool Reachable(const std::string& address);

// A daemon at its own endpoint (a Unix socket in a private directory unless
// an address is given), ready to serve when the constructor returns.
class Daemon {
 public:
  explicit Daemon(std::string address = {});
  const std::string& address() const { return address_; }
  std::map<std::string, std::string> env() const { return {{"MONREGD_ADDRESS", address_}}; }
  Child& process() { return *child_; }

 private:
  TempDir dir_;
  std::string address_;
  std::optional<Child> child_;
};

// An owner process that registers objects and holds them until it is killed
// (tests/RegistryPeer.cpp). Returns once the peer says it is ready.
std::unique_ptr<Child> StartPeer(const Daemon& daemon, std::vector<std::string> args);

// The registry as seen from this process.
class View {
 public:
  explicit View(const Daemon& daemon);
  ~View() noexcept;  // kj's own destructors may throw; a test fixture's may not
  std::vector<std::string> list();           // sorted
  bool has(const std::string& id);           // listed
  bool holdsObject(const std::string& id);   // get() gives an object
  void registerNone(const std::string& id);
  kj::WaitScope& waitScope() { return io_.waitScope; }
  monreg::Client& client() { return client_; }

 private:
  kj::AsyncIoContext io_;
  monreg::Client client_;
};

// Polls `condition` until it holds or `timeout` passes; returns its last value.
bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

}  // namespace harness
