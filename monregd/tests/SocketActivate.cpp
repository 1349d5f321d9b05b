// socket_activate FD[,FD...] PROGRAM [ARG...]: runs PROGRAM in this process
// with the listening sockets FD passed in as systemd passes them (descriptors
// 3 on, LISTEN_FDS their number, LISTEN_PID this process), so that the caller keeps the
// socket across runs of PROGRAM as systemd does across restarts.
// socket_activate --listen HOST:PORT PROGRAM [ARG...] binds and listens
// itself first (a numeric host, an IPv6 one in brackets), as systemd's
// ListenStream= does, in whatever network namespace it runs.
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <algorithm>

namespace {

// A socket bound to `address` and listening; -1 when that fails.
int ListenAt(const std::string& address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return -1;
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  const int fd = ::socket(found->ai_family, SOCK_STREAM, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const bool ok = fd >= 0 && ::bind(fd, found->ai_addr, found->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  ::freeaddrinfo(found);
  return ok ? fd : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: socket_activate FD[,FD...] PROGRAM [ARG...]\n"
               "       socket_activate --listen HOST:PORT PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  std::vector<int> fds;
  if (std::string(argv[1]) == "--listen") {
    if (argc < 4) return 2;
    const int fd = ListenAt(argv[2]);
    if (fd < 0) {
      std::perror("socket_activate: listen");
      return 1;
    }
    fds.push_back(fd);
    argv += 1;  // PROGRAM where it is without --listen
  } else {
    const std::string list = argv[1];
    for (size_t start = 0; start <= list.size();) {
      const size_t comma = std::min(list.find(',', start), list.size());
      fds.push_back(std::atoi(list.substr(start, comma - start).c_str()));
      start = comma + 1;
    }
  }
  // Out of the way first, so that moving one to 3 + i closes none still to move.
  constexpr int kFirst = 3, kAside = 100;
  for (int& fd : fds) {
    const int aside = ::fcntl(fd, F_DUPFD, kAside);
    if (aside < 0) {
      std::perror("socket_activate: dup");
      return 1;
    }
    ::close(fd);
    fd = aside;
  }
  for (size_t i = 0; i < fds.size(); ++i) {
    const int target = kFirst + static_cast<int>(i);
    if (::dup2(fds[i], target) < 0) {
      std::perror("socket_activate: dup2");
      return 1;
    }
    ::close(fds[i]);
    ::fcntl(target, F_SETFD, 0);
  }
  ::setenv("LISTEN_FDS", std::to_string(fds.size()).c_str(), 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::unsetenv("LISTEN_FDNAMES");
  ::execv(argv[2], argv + 2);
  std::perror("socket_activate: exec");
  return 127;
}
