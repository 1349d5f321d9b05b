// A client that opens many connections to a daemon and holds them, for the
// tests of the connection limits:
//   connection_flood ADDRESS COUNT
// ADDRESS is "unix:PATH" or "HOST:PORT" with an IPv4 HOST.
// It connects COUNT times (raising its descriptor limit as far as it may),
// waits a moment, closes the connections the daemon has closed, prints
// "open N closed M" and holds the rest until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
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
  const std::string address = argv[1];
  const int count = std::atoi(argv[2]);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  sockaddr_storage addr{};
  socklen_t length = 0;
  if (address.rfind("unix:", 0) == 0) {
    auto& un = reinterpret_cast<sockaddr_un&>(addr);
    un.sun_family = AF_UNIX;
    std::strncpy(un.sun_path, address.c_str() + 5, sizeof un.sun_path - 1);
    length = sizeof un;
  } else {
    auto& in = reinterpret_cast<sockaddr_in&>(addr);
    const auto colon = address.rfind(':');
    in.sin_family = AF_INET;
    in.sin_port = htons(static_cast<std::uint16_t>(std::atoi(address.c_str() + colon + 1)));
    if (::inet_pton(AF_INET, address.substr(0, colon).c_str(), &in.sin_addr) != 1) return 2;
    length = sizeof in;
  }
  std::vector<pollfd> fds;
  fds.reserve(count);
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0) {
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
