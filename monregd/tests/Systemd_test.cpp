// The daemon as a service manager runs it: the mode of its Unix socket, the
// removal of that socket at the end, readiness notification, and a listening
// socket passed in that outlives the daemon's restarts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "Harness.h"
#include "runtime/rpc/ListenSocket.h"

namespace {

using namespace harness;

std::string SocketPath(const TempDir& dir) { return dir.path() + "/monregd.sock"; }

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Ends `daemon` by `signal` and expects it to die by that signal.
void Stop(Child& daemon, int signal) {
  daemon.signal(signal);
  const auto status = daemon.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == signal) << *status;
}

// The socket gets MONREGD_SOCKET_MODE, or 0666, whatever the umask; a bad
// setting is refused before anything starts.
TEST(SocketFile, ModeIsSetExplicitly) {
  const mode_t previous = ::umask(0077);
  const struct {
    const char* setting;
    mode_t mode;
  } cases[] = {{nullptr, 0666}, {"", 0666}, {"0600", 0600}, {"660", 0660}, {"0000", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? c.setting : "(unset)");
    TempDir dir;
    std::map<std::string, std::string> env = {{"MONREGD_ADDRESS", "unix:" + SocketPath(dir)}};
    if (c.setting) env["MONREGD_SOCKET_MODE"] = c.setting;
    Child daemon({DaemonPath()}, env);
    // Serving: the mode was set between bind and listen.
    ASSERT_TRUE(Eventually([&] { return Reachable("unix:" + SocketPath(dir)); }));
    EXPECT_EQ(ModeOf(SocketPath(dir)), c.mode);
    Stop(daemon, SIGTERM);
  }
  ::umask(previous);

  for (const char* bad : {"999", "66", "07777", "1777", "rw", "0x1ff", "-644"}) {
    SCOPED_TRACE(bad);
    TempDir dir;
    Child daemon({DaemonPath()}, {{"MONREGD_ADDRESS", "unix:" + SocketPath(dir)}, {"MONREGD_SOCKET_MODE", bad}});
    const auto status = daemon.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    EXPECT_EQ(daemon.errors(), DaemonPath() + ": MONREGD_SOCKET_MODE: invalid mode \"" + bad +
                                   "\": expected permissions in octal, 000 to 777\n");
    EXPECT_FALSE(std::filesystem::exists(SocketPath(dir)));
  }
}

// SIGTERM and SIGINT remove the socket file the daemon bound, and only that
// one: a file another daemon has bound at the path since stays.
TEST(SocketFile, RemovedAtTheEndWhenStillItsOwn) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    TempDir dir;
    Daemon daemon("unix:" + SocketPath(dir));
    ASSERT_TRUE(std::filesystem::exists(SocketPath(dir)));
    Stop(daemon.process(), signal);
    EXPECT_FALSE(std::filesystem::exists(SocketPath(dir)));
  }

  TempDir dir;
  const std::string address = "unix:" + SocketPath(dir);
  Daemon first(address);
  std::filesystem::rename(SocketPath(dir), dir.path() + "/moved.sock");
  Daemon second(address);
  Stop(first.process(), SIGTERM);
  EXPECT_TRUE(Reachable(address));
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/moved.sock"));
  Stop(second.process(), SIGTERM);
  EXPECT_FALSE(std::filesystem::exists(SocketPath(dir)));
}

// A datagram socket standing for the service manager's notification socket.
class NotifySocket {
 public:
  explicit NotifySocket(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("notify socket: " + std::string(std::strerror(errno)));
    }
  }
  ~NotifySocket() { ::close(fd_); }
  const std::string& path() const { return path_; }

  // The next message, or nothing within `timeout`.
  std::optional<std::string> receive(std::chrono::milliseconds timeout = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
  }

 private:
  std::string path_;
  int fd_ = -1;
};

// A listening socket held by the test, inherited by the daemons it starts
// through socket_activate, as systemd holds one across restarts.
class PassedSocket {
 public:
  explicit PassedSocket(const std::string& address) : fd_(rpc::OpenListenSocket(rpc::Endpoint::Parse(address))) {
    ::fcntl(fd_, F_SETFD, 0);
  }
  std::vector<std::string> launcher() const { return {SOCKET_ACTIVATE_PATH, std::to_string(fd_.get())}; }

 private:
  kj::AutoCloseFd fd_;
};

// READY=1 comes once the daemon serves: whoever gets it can connect at once.
TEST(Systemd, ReadinessIsSentOnceListening) {
  for (bool activated : {false, true}) {
    SCOPED_TRACE(activated ? "passed socket" : "own socket");
    TempDir dir;
    const std::string address = "unix:" + SocketPath(dir);
    NotifySocket notify(dir.path() + "/notify");
    std::optional<PassedSocket> passed;
    std::vector<std::string> argv = {DaemonPath()};
    if (activated) {
      passed.emplace(address);
      auto launcher = passed->launcher();
      argv.insert(argv.begin(), launcher.begin(), launcher.end());
    }
    Child daemon(argv, {{"MONREGD_ADDRESS", address}, {"NOTIFY_SOCKET", notify.path()}});
    EXPECT_EQ(notify.receive(), "READY=1");
    EXPECT_TRUE(Reachable(address));
    daemon.signal(SIGTERM);
    EXPECT_EQ(notify.receive(), "STOPPING=1");
    ASSERT_TRUE(daemon.wait().has_value());
    // The passed socket's file belongs to whoever passed it.
    EXPECT_EQ(std::filesystem::exists(SocketPath(dir)), activated);
  }
}

// With the listening socket passed in and held outside the daemon, a client
// that connects while the daemon is down waits and is served by the next
// one, instead of being refused.
TEST(Systemd, ClientsConnectingDuringARestartWait) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "unix");
    TempDir dir;
    const std::string address = tcp ? "127.0.0.1:" + std::to_string(FreePort()) : "unix:" + SocketPath(dir);
    PassedSocket passed(address);
    std::optional<Daemon> daemon(std::in_place, address, passed.launcher());
    {
      View view(*daemon);
      view.registerNone("before");
      EXPECT_EQ(view.list(), std::vector<std::string>{"before"});
    }
    daemon->process().signal(SIGKILL);
    ASSERT_TRUE(daemon->process().wait().has_value());
    daemon.reset();

    Child waiting({CliPath(), "list"}, {{"MONREGD_ADDRESS", address}});
    EXPECT_FALSE(waiting.wait(500ms).has_value()) << waiting.errors();
    Daemon next(address, passed.launcher());
    const auto status = waiting.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << waiting.errors();
    EXPECT_EQ(waiting.output(), "");  // a new daemon starts empty
  }
}

// What systemd passes must be a listening stream socket.
TEST(Systemd, PassedDescriptorThatIsNoListeningSocketIsRefused) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Child daemon({SOCKET_ACTIVATE_PATH, std::to_string(pair[0]), DaemonPath()});
  const auto status = daemon.wait();
  ::close(pair[0]);
  ::close(pair[1]);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1);
  EXPECT_EQ(daemon.errors(),
            DaemonPath() + ": descriptor 3 passed in (LISTEN_FDS) is not a listening stream socket\n");
}

}  // namespace
