// Arbitrary bytes into the daemon's connection handling, in process: each
// input is sent over a connection of its own to a server publishing the
// registry, and then that connection is closed. Invariants: no crash; the
// server closes the connection once the input is over (no input keeps it);
// a well-behaved client's connection and its entry stay as they were.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "TMonRegistrySvr.h"
#include "runtime/rpc/NameService.capnp.h"
#include "runtime/rpc/Server.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

class Object final : public TeleoMon::T::Server {};

// The server, and a client of it on this thread that registered "kept".
class World {
 public:
  World() : io_(kj::setupAsyncIo()) {
    server_.publish("TeleoMon.Registry", [](rpc::DeathNotifier& notifier) -> capnp::Capability::Client {
      return TMonRegistrySvr::New(notifier);
    });
    stream_ = io_.lowLevelProvider->wrapSocketFd(connect());
    client_ = kj::heap<capnp::TwoPartyClient>(*stream_);
    registry_ = Registry(*client_);
    auto request = registry_.registerRequest();
    request.setId("kept");
    request.setObj(kj::heap<Object>());
    request.send().wait(io_.waitScope);
  }

  kj::AutoCloseFd connect() {
    int fds[2];
    KJ_SYSCALL(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
    server_.adopt(kj::AutoCloseFd(fds[0]));
    return kj::AutoCloseFd(fds[1]);
  }

  // The well-behaved client still finds its entry, with its object.
  void checkKept() {
    auto request = registry_.getRequest();
    request.setId("kept");
    Require(request.send().wait(io_.waitScope).hasObj());
  }

 private:
  static TeleoMon::Registry::Client Registry(capnp::TwoPartyClient& rpc) {
    auto request = rpc.bootstrap().castAs<rpc::NameService>().getRequest();
    request.setName("TeleoMon.Registry");
    return request.send().getObj().castAs<TeleoMon::Registry>();
  }

  rpc::Server server_;
  kj::AsyncIoContext io_;
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> client_;
  TeleoMon::Registry::Client registry_ = nullptr;
};

World& TheWorld() {
  static World* world = new World();  // lives as long as the fuzzing process
  return *world;
}

// Sends `data`, reading (and dropping) what comes back meanwhile, then ends
// the sending side and waits for the server to close. False if it does not
// within a few seconds.
bool Session(int fd, const std::uint8_t* data, std::size_t size) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t sent = 0;
  bool shut = false;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    if (sent == size && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return true;
    }
    if (!shut && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      else if (errno != EAGAIN && errno != EINTR) return true;  // closed by the server
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  kj::AutoCloseFd fd = world.connect();
  Require(Session(fd.get(), data, size));
  world.checkKept();
  return 0;
}
