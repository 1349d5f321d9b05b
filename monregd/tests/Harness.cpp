/*
 * Starts the real programs as child processes and looks at the daemon's registry from the test's
 * own process. A Daemon is polled until it answers at its address, and that address then travels
 * through env() to peers and by address() to a View. Peers are held back until they print "ready",
 * so a test acts only on processes that are up. Failed starts throw with the child's error output,
 * while RunCli reports failure in its result.
 */
#include "Harness.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "Reachable.h"

namespace harness {

std::string DaemonPath() { return MONREGD_PATH; }
std::string PeerPath() { return PEER_PATH; }
std::string CliPath() { return MONREG_PATH; }

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so it needs this writable copy.
  std::string pattern = (std::filesystem::temp_directory_path() / "monregd-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ignored);
}

bool Reachable(const std::string& address) {
  // kj allows one event loop per thread, so a Daemon must be started before a View exists on the
  // same thread.
  auto io = kj::setupAsyncIo();
  return monregd_testing::Reachable(io, address);
}

Daemon::Daemon(std::string address, std::vector<std::string> launcher,
               const std::map<std::string, std::string>& settings)
    : address_(address.empty() ? "unix:" + dir_.path() + "/monregd.sock" : std::move(address)) {
  launcher.push_back(DaemonPath());
  auto daemonEnv = env();
  // insert keeps keys already present, so settings cannot move the daemon off the address polled
  // below.
  daemonEnv.insert(settings.begin(), settings.end());
  child_.emplace(std::move(launcher), daemonEnv);
  const bool up = Eventually([&] {
    // Checked before connecting, so an early exit is reported with its errors at once instead of
    // as a timeout.
    if (child_->wait(0ms)) throw std::runtime_error("monregd exited at start: " + child_->errors());
    return Reachable(address_);
  });
  if (!up) throw std::runtime_error("monregd did not start at " + address_);
}

void Daemon::openToEveryone() const {
  namespace fs = std::filesystem;
  // "unix:/tmp/x/monregd.sock" gives "/tmp/x/monregd.sock"; only a Unix address makes sense here.
  const fs::path socket = address_.substr(address_.find(':') + 1);
  // mkdtemp leaves the directory to its owner alone, and connecting needs search permission on it
  // as well as write permission on the socket.
  fs::permissions(socket.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(socket, fs::perms::all);
}

std::unique_ptr<Child> StartPeer(const Daemon& daemon, std::vector<std::string> args) {
  args.insert(args.begin(), PeerPath());
  auto peer = std::make_unique<Child>(std::move(args), daemon.env());
  auto line = peer->readLine();
  if (line != "ready") {
    peer->wait(2s);
    throw std::runtime_error("peer not ready: " + line.value_or("(nothing)") + " " + peer->errors());
  }
  return peer;
}

User::User(const Daemon& daemon, int uid, const std::string& address) {
  std::vector<std::string> argv;
  if (uid != 0) {
    const std::string id = std::to_string(uid);
    // Without --clear-groups the peer would keep root's supplementary groups.
    argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  argv.insert(argv.end(), {PeerPath(), "serve"});
  ChildOptions options;
  options.input = true;
  auto env = daemon.env();
  if (!address.empty()) env["MONREGD_ADDRESS"] = address;
  child_ = std::make_unique<Child>(argv, env, options);
  if (child_->readLine() != "ready") throw std::runtime_error("peer not ready: " + child_->errors());
}

std::string User::operator()(const std::string& command, std::chrono::milliseconds timeout) {
  child_->writeLine(command);
  return child_->readLine(timeout).value_or("(no answer) " + child_->errors());
}

CliRun RunCli(std::vector<std::string> args, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout) {
  args.insert(args.begin(), CliPath());
  Child cli(std::move(args), env);
  const auto status = cli.wait(timeout);
  // Both a timeout and death by a signal end up as -1.
  if (!status || !WIFEXITED(*status)) return {-1, cli.output(), cli.errors()};
  return {WEXITSTATUS(*status), cli.output(), cli.errors()};
}

std::map<std::string, std::string> NoDaemon() { return {{"MONREGD_ADDRESS", kNoDaemonAddress}}; }

View::View(const Daemon& daemon) : io_(kj::setupAsyncIo()), client_(io_, daemon.address()) {}

View::~View() noexcept = default;

std::vector<std::string> SortedIds(monreg::Client& client, kj::WaitScope& waitScope) {
  auto response = client.registry().listRequest().send().wait(waitScope);
  std::vector<std::string> ids;
  for (auto id : response.getIds()) ids.emplace_back(id.cStr());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> View::list() { return SortedIds(client_, io_.waitScope); }

bool View::has(const std::string& id) {
  auto ids = list();
  // Relies on the order SortedIds gives.
  return std::binary_search(ids.begin(), ids.end(), id);
}

bool View::holdsObject(const std::string& id) {
  auto request = client_.registry().getRequest();
  request.setId(id);
  return request.send().wait(io_.waitScope).hasObj();
}

bool View::pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  kj::Timer& timer = io_.provider->getTimer();
  const kj::TimePoint deadline = timer.now() + timeout.count() * kj::MILLISECONDS;
  while (!condition()) {
    // The condition gets a last look at the deadline.
    if (timer.now() >= deadline) return condition();
    // Waiting on the timer is what lets the loop deliver incoming calls between checks.
    timer.afterDelay(2 * kj::MILLISECONDS).wait(io_.waitScope);
  }
  return true;
}

void View::registerNone(const std::string& id) {
  auto request = client_.registry().registerRequest();
  request.setId(id);
  request.send().wait(io_.waitScope);
}

}  // namespace harness
