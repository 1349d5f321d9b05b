// A client that opens many connections to a daemon at a Unix address and
// holds them, for the tests of the connection limits:
//   connection_flood ADDRESS COUNT
// It connects COUNT times (raising its descriptor limit as far as it may),
// waits a moment, closes the connections the daemon has closed, prints
// "open N closed M" and holds the rest until it is killed.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string path = std::string(argv[1]).substr(5);  // after "unix:"
  const int count = std::atoi(argv[2]);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  std::vector<pollfd> fds;
  fds.reserve(count);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    fds.push_back({fd, POLLIN, 0});
  }
  // The daemon closes what it refuses at once; a second is plenty.
  ::usleep(1000 * 1000);
  std::size_t closed = 0;
  for (std::size_t begin = 0; begin < fds.size(); begin += 4096) {
    const std::size_t n = std::min<std::size_t>(4096, fds.size() - begin);
    ::poll(fds.data() + begin, n, 0);
  }
  for (auto& p : fds) {
    if ((p.revents & (POLLIN | POLLHUP)) == 0) continue;
    char byte;
    if (::recv(p.fd, &byte, 1, MSG_DONTWAIT) == 0) {
      ::close(p.fd);
      p.fd = -1;
      ++closed;
    }
  }
  std::printf("open %zu closed %zu\n", fds.size(), closed);
  std::fflush(stdout);
  for (;;) ::pause();
}
