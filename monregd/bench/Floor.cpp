// monregd_bench_floor: the servers the benchmark compares the daemon with.
// Prints "ready ADDRESS" once it serves, then serves until killed.
//   tcp            echoes whatever each connection sends, with plain blocking
//                  read/write on one thread, on a free port of 127.0.0.1:
//                  the physical limit of a round trip
//   unix PATH      the same echo on a Unix socket at PATH
//   capnp ADDRESS  one empty call (floor.Ping) published by the same runtime
//                  that serves the registry, under bench::kFloorName, at
//                  ADDRESS (127.0.0.1:PORT or unix:PATH), with a call that
//                  returns a capability and one that takes one
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <bench/Floor.capnp.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Clients.h"
#include "runtime/Process.h"
#include "runtime/rpc/Server.h"

namespace {

class Held final : public monbench::Ping::Server {};

// Shared by every connection, like the registry. `give` hands out one object
// it holds, sized as the registry sizes a get's result; `take` keeps the
// latest object it was given, dropping the one before.
class PingImpl final : public monbench::Ping::Server {
 public:
  kj::Promise<void> ping(PingContext) override { return kj::READY_NOW; }
  kj::Promise<void> give(GiveContext context) override {
    context.getResults(capnp::MessageSize{4, 1}).setObj(held_);
    return kj::READY_NOW;
  }
  kj::Promise<void> take(TakeContext context) override {
    taken_ = context.getParams().getObj();
    return kj::READY_NOW;
  }

 private:
  capnp::Capability::Client held_ = kj::heap<Held>();
  capnp::Capability::Client taken_ = nullptr;
};

void SayReady(const std::string& address) {
  std::printf("ready %s\n", address.c_str());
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

// A listening socket on a free port of 127.0.0.1; its address in `address`.
int ListenTcp(std::string& address) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("tcp floor");
    return -1;
  }
  address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  return listener;
}

int ListenUnix(const std::string& path, std::string& address) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0) {
    std::perror("unix floor");
    return -1;
  }
  address = "unix:" + path;
  return listener;
}

// One thread, poll() to find the readable socket, then a blocking read and
// write of whatever arrived: the least a server can do per message.
int ServeEcho(int listener, const std::string& address) {
  if (listener < 0) return 1;
  SayReady(address);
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
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on Unix sockets
      fds.push_back({fd, POLLIN, 0});
    }
  }
}

int ServeCapnp(const std::string& address) {
  rpc::Server server;
  server.listen(rpc::Endpoint::Parse(address));
  server.publish(bench::kFloorName, [](rpc::DeathNotifier&) -> capnp::Capability::Client {
    return monbench::Ping::Client(kj::heap<PingImpl>());
  });
  SayReady(address);
  for (;;) runtime::Pause(5.0);
}

}  // namespace

int main(int argc, char** argv) {
  runtime::RaiseDescriptorLimit();
  const std::string mode = argc > 1 ? argv[1] : "";
  std::string address;
  if (mode == "tcp") return ServeEcho(ListenTcp(address), address);
  if (mode == "unix" && argc > 2) return ServeEcho(ListenUnix(argv[2], address), address);
  if (mode == "capnp" && argc > 2) return ServeCapnp(argv[2]);
  std::fprintf(stderr, "usage: %s tcp | unix PATH | capnp ADDRESS\n", argv[0]);
  return 2;
}
