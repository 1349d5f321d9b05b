// socket_activate FD PROGRAM [ARG...]: runs PROGRAM in this process with the
// listening socket FD passed in as systemd passes one (descriptor 3,
// LISTEN_FDS=1, LISTEN_PID this process), so that the caller keeps the
// socket across runs of PROGRAM as systemd does across restarts.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: socket_activate FD PROGRAM [ARG...]\n", stderr);
    return 2;
  }
  const int fd = std::atoi(argv[1]);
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
