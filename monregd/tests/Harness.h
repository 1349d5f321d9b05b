// Real processes for the daemon's tests: the daemon, owner processes, and an
// in-process client to look at the registry. Every process a test starts is
// killed and reaped when its handle goes; every wait is bounded.
#pragma once

#include <kj/async-io.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Processes.h"
#include "monregd/Client.h"

namespace harness {

using namespace std::chrono_literals;

// Child processes and what /proc says of them: Processes.h.
using monregd_testing::Child;
using monregd_testing::ChildOptions;
using monregd_testing::Eventually;
using monregd_testing::FreePort;
using monregd_testing::OpenDescriptors;
using monregd_testing::ResidentBytes;

// True in a build with AddressSanitizer. Its allocator keeps freed blocks and
// pads live ones, so memory bounds are wider in such a build; its checks also
// need descriptors of their own (UndefinedBehaviorSanitizer probes memory
// through a pipe).
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// Paths of the programs under test, from the build.
std::string DaemonPath();
std::string PeerPath();
std::string CliPath();

// A private directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// True when a daemon serves the registry at `address` now.
bool Reachable(const std::string& address);

// A daemon at its own endpoint (a Unix socket in a private directory unless
// an address is given), ready to serve when the constructor returns. A
// `launcher` (a program and its arguments, such as prlimit's) runs it when
// given; `settings` are laid over its environment (the limits' variables).
class Daemon {
 public:
  explicit Daemon(std::string address = {}, std::vector<std::string> launcher = {},
                  const std::map<std::string, std::string>& settings = {});
  // Lets every user connect to its Unix socket (the directory and the file).
  void openToEveryone() const;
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

// A peer that answers commands (RegistryPeer's `serve`) one line each, run as
// `uid` through setpriv (0: as this process, root). Returns once the peer
// says it is ready; throws otherwise. It reaches the daemon at `address`
// when given (another name of the daemon's endpoint), else at the daemon's own.
class User {
 public:
  User(const Daemon& daemon, int uid, const std::string& address = {});
  // The peer's answer to `command`, or "(no answer) " and its errors.
  std::string operator()(const std::string& command, std::chrono::milliseconds timeout = 30s);
  void kill() { child_->kill(); }

 private:
  std::unique_ptr<Child> child_;
};

// What a run of monreg gave: its exit status (-1 when it did not exit of itself
// within the time allowed), standard output and error.
struct CliRun {
  int status;
  std::string out, err;
};

// Runs monreg with `args` and `env` laid over this environment, until it
// exits or `timeout` passes.
CliRun RunCli(std::vector<std::string> args, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout = 10s);

// An address no daemon serves at, and the environment that points monreg at it.
inline constexpr const char* kNoDaemonAddress = "unix:/nonexistent/monregd.sock";
std::map<std::string, std::string> NoDaemon();

// The ids `client` lists, sorted.
std::vector<std::string> SortedIds(monreg::Client& client, kj::WaitScope& waitScope);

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
  kj::AsyncIoContext& io() { return io_; }
  monreg::Client& client() { return client_; }
  // Runs this process's loop (watchers' calls arrive on it) until `condition`
  // holds or `timeout` passes; returns its last value.
  bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s);

 private:
  kj::AsyncIoContext io_;
  monreg::Client client_;
};

}  // namespace harness
