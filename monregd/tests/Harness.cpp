#include "Harness.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(0, left));
}

}  // namespace

std::string DaemonPath() { return MONREGD_PATH; }
std::string PeerPath() { return PEER_PATH; }
std::string CliPath() { return MONREG_PATH; }

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env, std::string cwd) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");

  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto& [k, v] : env) merged[k] = v;
  std::vector<std::string> envStrings;
  for (auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  // posix_spawn has no portable chdir; a shell-free fork does it.
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::setpgid(0, 0);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::kill(pid_, SIGCONT);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(out_);
  ::close(err_);
}

void Child::drain(int fd, std::string& into, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return;
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    into.append(buffer, static_cast<size_t>(n));
  }
}

std::optional<std::string> Child::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto newline = outBuffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = outBuffer_.substr(0, newline);
      outBuffer_.erase(0, newline + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, RemainingMs(deadline)) <= 0) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::read(out_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    outBuffer_.append(buffer, static_cast<size_t>(n));
  }
}

void Child::signal(int sig) const { ::kill(pid_, sig); }

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (reaped_) return std::nullopt;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      return status;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

std::string Child::output() {
  drain(out_, outBuffer_, 1s);
  return outBuffer_;
}

std::string Child::errors() {
  drain(err_, errBuffer_, 1s);
  return errBuffer_;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "monregd-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

long ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) * 1024;
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  std::error_code error;
  long n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Reachable(const std::string& address) {
  try {
    auto io = kj::setupAsyncIo();
    monreg::Client probe(io, address);
    return true;
  } catch (const monreg::Unreachable&) {
    return false;
  }
}

Daemon::Daemon(std::string address)
    : address_(address.empty() ? "unix:" + dir_.path() + "/monregd.sock" : std::move(address)) {
  child_.emplace(std::vector<std::string>{DaemonPath()}, env());
  const bool up = Eventually([&] {
    if (child_->wait(0ms)) throw std::runtime_error("monregd exited at start: " + child_->errors());
    return Reachable(address_);
  });
  if (!up) throw std::runtime_error("monregd did not start at " + address_);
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

View::View(const Daemon& daemon) : io_(kj::setupAsyncIo()), client_(io_, daemon.address()) {}

View::~View() noexcept = default;

std::vector<std::string> View::list() {
  auto response = client_.registry().listRequest().send().wait(io_.waitScope);
  std::vector<std::string> ids;
  for (auto id : response.getIds()) ids.emplace_back(id.cStr());
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool View::has(const std::string& id) {
  auto ids = list();
  return std::binary_search(ids.begin(), ids.end(), id);
}

bool View::holdsObject(const std::string& id) {
  auto request = client_.registry().getRequest();
  request.setId(id);
  return request.send().wait(io_.waitScope).hasObj();
}

void View::registerNone(const std::string& id) {
  auto request = client_.registry().registerRequest();
  request.setId(id);
  request.send().wait(io_.waitScope);
}

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace harness
