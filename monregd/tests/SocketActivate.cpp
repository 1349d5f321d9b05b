// socket_activate FD PROGRAM [ARG...]: runs PROGRAM in this process with the
// listening socket FD passed in as systemd passes one (descriptor 3,
// LISTEN_FDS=1, LISTEN_PID this process), so that the caller keeps the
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

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: socket_activate FD PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  int fd = -1;
  if (std::string(argv[1]) == "--listen") {
    if (argc < 4) return 2;
    std::string address = argv[2];
    const size_t colon = address.rfind(':');
    std::string host = address.substr(0, colon), port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (colon == std::string::npos || ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
      std::fputs("socket_activate: bad address\n", stderr);
      return 2;
    }
    fd = ::socket(found->ai_family, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (fd < 0 || ::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      std::perror("socket_activate: listen");
      return 1;
    }
    ::freeaddrinfo(found);
    argv += 1;  // PROGRAM where it is without --listen
  } else {
    fd = std::atoi(argv[1]);
  }
  constexpr int kFirst = 3;
  if (fd != kFirst && ::dup2(fd, kFirst) < 0) {
    std::perror("socket_activate: dup2");
    return 1;
  }
  if (fd != kFirst) ::close(fd);
  ::fcntl(kFirst, F_SETFD, 0);
  ::setenv("LISTEN_FDS", "1", 1);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::unsetenv("LISTEN_FDNAMES");
  ::execv(argv[2], argv + 2);
  std::perror("socket_activate: exec");
  return 127;
}
