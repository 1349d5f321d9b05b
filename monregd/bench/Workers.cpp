#include "Workers.h"

#include <poll.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "BenchSupport.h"
#include "Clients.h"
#include "Dbus.h"
#include "monregd/Client.h"
#include "runtime/Process.h"

namespace bench {
namespace {

void NoDelay(kj::AsyncIoStream& stream) {
  KJ_IF_MAYBE(fd, stream.getFd()) {
    const int on = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on Unix sockets
  }
}

void AwaitLine(StdinLines& lines, kj::WaitScope& ws, const std::string& expected) {
  const std::string line = lines.next().wait(ws);
  if (line != expected) throw std::runtime_error("worker expected \"" + expected + "\", got \"" + line + "\"");
}

// Keeps `window` calls of `send` in flight until stopped; counts those that
// complete and times each. Nothing is issued once stopped.
template <class Send>
class Pipeline final {
 public:
  Pipeline(Send send, int window) : send_(kj::mv(send)), tasks_(errors_) {
    micros_.reserve(1 << 20);
    for (int i = 0; i < window; ++i) tasks_.add(loop());
  }
  void stop() { stopped_ = true; }
  // "COMPLETED P50 P99", the times of one call in microseconds.
  std::string summary() const {
    return std::to_string(completed_) + " " + std::to_string(Percentile(micros_, 0.5)) + " " +
           std::to_string(Percentile(micros_, 0.99));
  }

 private:
  class Errors final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& e) override {
      std::fprintf(stderr, "bench worker: call failed: %s\n", e.getDescription().cStr());
      std::_Exit(1);
    }
  };

  kj::Promise<void> loop() {
    const auto start = std::chrono::steady_clock::now();
    return send_().then([this, start]() -> kj::Promise<void> {
      ++completed_;
      micros_.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      if (stopped_) return kj::READY_NOW;
      return loop();
    });
  }

  Send send_;
  bool stopped_ = false;
  unsigned long long completed_ = 0;
  std::vector<double> micros_;
  Errors errors_;
  kj::TaskSet tasks_;
};

template <class Send>
int RunPipeline(kj::AsyncIoContext& io, Send send, int window) {
  StdinLines lines(io);
  Say("connected");
  AwaitLine(lines, io.waitScope, "go");
  Pipeline<Send> pipeline(kj::mv(send), window);
  AwaitLine(lines, io.waitScope, "stop");
  pipeline.stop();
  Say(pipeline.summary());
  std::_Exit(0);  // calls still in flight need no orderly end
}

// The echo floor's pipeline: `window` messages of 8 bytes in flight, each
// echoed byte counted once back.
// One echo call, whose answer must be its question.
kj::Promise<void> CallEcho(monbench::Echo::Client& echo) {
  static std::uint64_t next = 0;
  const std::uint64_t v = ++next;
  auto request = echo.echoRequest(capnp::MessageSize{4, 0});
  request.setV(v);
  return request.send().then([v](capnp::Response<monbench::Echo::EchoResults>&& response) {
    if (response.getV() != v) throw std::runtime_error("echo answered another value");
  });
}

// A connection straight to an echo owner's own listener, and its object.
class StraightClient final {
 public:
  StraightClient(kj::AsyncIoContext& io, const std::string& address) : echo_(nullptr) {
    auto remote = io.provider->getNetwork().parseAddress(address).wait(io.waitScope);
    stream_ = remote->connect().wait(io.waitScope);
    NoDelay(*stream_);
    rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
    echo_ = rpc_->bootstrap().castAs<monbench::Echo>();
  }
  monbench::Echo::Client& echo() { return echo_; }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
  monbench::Echo::Client echo_;
};

int RunTcpPipeline(const std::string& address, int window) {
  RawClient client(address);
  Say("connected");
  char line[64];
  if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
  constexpr size_t kMessage = 8;
  std::vector<char> out(kMessage * static_cast<size_t>(window)), in(65536);
  if (::write(client.fd(), out.data(), out.size()) != static_cast<ssize_t>(out.size())) return 1;
  unsigned long long received = 0;
  for (;;) {
    pollfd fds[2] = {{client.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0) return 1;
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(client.fd(), in.data(), in.size());
    if (n <= 0) return 1;
    // Whole messages go out again at once; a partial one waits for its rest.
    const unsigned long long before = received / kMessage;
    received += static_cast<unsigned long long>(n);
    const size_t again = static_cast<size_t>(received / kMessage - before) * kMessage;
    if (again > 0 && ::write(client.fd(), out.data(), again) != static_cast<ssize_t>(again)) return 1;
  }
  Say(std::to_string(received / kMessage));
  return 0;
}

int RunLoad(const std::string& kind, const std::string& address, int window) {
  if (kind == "tcp") return RunTcpPipeline(address, window);
  // The calls complete back to back; "stop" must still be seen.
  auto io = PollingIo();
  if (kind == "bare") {
    FloorClient floor(io, address);
    return RunPipeline(io, [&floor] { return floor.ping().pingRequest().send().ignoreResult(); }, window);
  }
  if (kind == "give") {
    FloorClient floor(io, address);
    return RunPipeline(io, [&floor] {
      auto request = floor.ping().giveRequest();
      request.setId(kTargetId);
      return request.send().ignoreResult();
    }, window);
  }
  if (kind == "take") {
    FloorClient floor(io, address);
    return RunPipeline(io, [&floor] {
      auto request = floor.ping().takeRequest();
      request.setId("bench.register");
      request.setObj(kj::heap<Object>());
      return request.send().ignoreResult();
    }, window);
  }
  if (kind == "register") {
    monreg::Client client(io, address);
    return RunPipeline(io, [&client] {
      auto request = client.registry().registerRequest();
      request.setId("bench.register");
      request.setObj(kj::heap<Object>());
      return request.send().ignoreResult();
    }, window);
  }
  if (kind == "echo") {
    // One get, then every call on the reference it returned: routed by the
    // daemon to the owner.
    monreg::Client client(io, address);
    auto request = client.registry().getRequest();
    request.setId(kTargetId);
    auto echo = request.send().wait(io.waitScope).getObj().castAs<monbench::Echo>();
    return RunPipeline(io, [&echo] { return CallEcho(echo); }, window);
  }
  if (kind == "straight") {
    StraightClient owner(io, address);
    return RunPipeline(io, [&owner] { return CallEcho(owner.echo()); }, window);
  }
  if (kind == "get") {
    monreg::Client client(io, address);
    return RunPipeline(io, [&client] {
      auto request = client.registry().getRequest();
      request.setId(kTargetId);
      return request.send().ignoreResult();
    }, window);
  }
  throw std::invalid_argument("unknown load kind " + kind);
}

class EchoImpl final : public monbench::Echo::Server {
 public:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults(capnp::MessageSize{4, 0}).setV(context.getParams().getV());
    return kj::READY_NOW;
  }
};

// Serves every connection accepted on `listener` with `object` as its
// bootstrap.
kj::Promise<void> AcceptStraight(kj::ConnectionReceiver& listener, capnp::TwoPartyServer& server) {
  return listener.accept().then([&listener, &server](kj::Own<kj::AsyncIoStream> stream) {
    NoDelay(*stream);
    server.accept(kj::mv(stream));
    return AcceptStraight(listener, server);
  });
}

// The routed phase's owner: registers one Echo under kTargetId at the daemon
// and serves the same object straight on `listen` (127.0.0.1:PORT or
// unix:PATH), on the same event loop; says "ready" and serves until killed.
int RunEchoOwner(const std::string& daemon, const std::string& listen) {
  auto io = PollingIo();
  capnp::Capability::Client object = kj::heap<EchoImpl>();
  monreg::Client client(io, daemon);
  auto request = client.registry().registerRequest();
  request.setId(kTargetId);
  request.setObj(object.castAs<TeleoMon::T>());
  request.send().wait(io.waitScope);
  auto listener = io.provider->getNetwork().parseAddress(listen).wait(io.waitScope)->listen();
  capnp::TwoPartyServer server(object);
  auto accepting = AcceptStraight(*listener, server).eagerlyEvaluate([](kj::Exception&& e) {
    std::fprintf(stderr, "echo owner: %s\n", e.getDescription().cStr());
    std::_Exit(1);
  });
  Say("ready");
  kj::NEVER_DONE.wait(io.waitScope);
}

int RunOwner(const std::string& address, const std::string& prefix, int connections, int entries) {
  runtime::RaiseDescriptorLimit();
  // Registering, it must still answer the daemon's pings on every connection.
  auto io = PollingIo();
  StdinLines lines(io);
  std::vector<std::unique_ptr<monreg::Client>> clients;
  for (int c = 0; c < connections; ++c) clients.push_back(std::make_unique<monreg::Client>(io, address));
  Say("connected");

  // Each "go" registers another ENTRIES on each connection, with a bounded
  // window of registrations in flight over all of them.
  constexpr size_t kWindow = 64;
  size_t n = 0;
  for (;;) {
    const std::string command = lines.next().wait(io.waitScope);
    if (command.empty()) return 0;  // the bench is gone
    if (command != "go") throw std::runtime_error("owner: unknown command " + command);
    std::vector<kj::Promise<void>> inFlight;
    for (auto& client : clients) {
      for (int e = 0; e < entries; ++e) {
        auto request = client->registry().registerRequest();
        request.setId(Id16(prefix, n++));
        request.setObj(kj::heap<Object>());
        inFlight.push_back(request.send().ignoreResult());
        if (inFlight.size() == kWindow) {
          for (auto& p : inFlight) p.wait(io.waitScope);
          inFlight.clear();
        }
      }
    }
    for (auto& p : inFlight) p.wait(io.waitScope);
    Say("ready");
  }
}

}  // namespace

int RunWorker(const std::vector<std::string>& args) {
  if (args.size() == 5 && args[0] == "owner") {
    return RunOwner(args[1], args[2], std::stoi(args[3]), std::stoi(args[4]));
  }
  if (args.size() == 4 && args[0] == "load") return RunLoad(args[1], args[2], std::stoi(args[3]));
  if (args.size() == 3 && args[0] == "echo-owner") return RunEchoOwner(args[1], args[2]);
  if (!args.empty() && args[0].rfind("dbus-", 0) == 0) return RunDbusWorker(args);
  std::fprintf(stderr, "bench worker: bad arguments\n");
  return 2;
}

}  // namespace bench
