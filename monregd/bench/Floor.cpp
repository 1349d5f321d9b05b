// monregd_bench_floor: the two servers the benchmark compares the daemon
// with. Prints "ready PORT" once it serves on 127.0.0.1:PORT, then serves
// until killed.
//   tcp      echoes whatever each connection sends, with plain blocking
//            read/write on one thread: the physical limit of a round trip
//   capnp    one empty call (floor.Ping) published by the same runtime that
//            serves the registry, under bench::kFloorName
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bench/Floor.capnp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Clients.h"
#include "runtime/Process.h"
#include "runtime/rpc/Server.h"

namespace {

class PingImpl final : public monbench::Ping::Server {
 public:
  kj::Promise<void> ping(PingContext) override { return kj::READY_NOW; }
};

void SayReady(int port) {
  std::printf("ready %d\n", port);
  std::fflush(stdout);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One thread, poll() to find the readable socket, then a blocking read and
// write of whatever arrived: the least a server can do per message.
int ServeEcho() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("tcp floor");
    return 1;
  }
  SayReady(ntohs(addr.sin_port));
  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  char buffer[65536];
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    for (size_t i = fds.size(); i-- > 1;) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0 || !WriteAll(fds[i].fd, buffer, static_cast<size_t>(n))) {
        ::close(fds[i].fd);
        fds.erase(fds.begin() + static_cast<long>(i));
      }
    }
    if (fds[0].revents != 0) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) continue;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      fds.push_back({fd, POLLIN, 0});
    }
  }
}

int ServeCapnp(int port) {
  rpc::Server server;
  server.listen(rpc::Endpoint{rpc::Endpoint::Kind::Tcp, "127.0.0.1", static_cast<std::uint16_t>(port), {}});
  server.publish(bench::kFloorName, [](rpc::DeathNotifier&) -> capnp::Capability::Client {
    return monbench::Ping::Client(kj::heap<PingImpl>());
  });
  SayReady(port);
  for (;;) runtime::Pause(5.0);
}

}  // namespace

int main(int argc, char** argv) {
  runtime::RaiseDescriptorLimit();
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "tcp") return ServeEcho();
  if (mode == "capnp" && argc > 2) return ServeCapnp(std::stoi(argv[2]));
  std::fprintf(stderr, "usage: %s tcp | capnp PORT\n", argv[0]);
  return 2;
}
