#include "Workers.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

#include "BenchSupport.h"
#include "Clients.h"
#include "monregd/Client.h"
#include "runtime/Process.h"

namespace bench {
namespace {

void AwaitLine(StdinLines& lines, kj::WaitScope& ws, const std::string& expected) {
  const std::string line = lines.next().wait(ws);
  if (line != expected) throw std::runtime_error("worker expected \"" + expected + "\", got \"" + line + "\"");
}

// Keeps `window` calls of `send` in flight until stopped; counts those that
// complete. Nothing is issued once stopped.
template <class Send>
class Pipeline final {
 public:
  Pipeline(Send send, int window) : send_(kj::mv(send)), tasks_(errors_) {
    for (int i = 0; i < window; ++i) tasks_.add(loop());
  }
  void stop() { stopped_ = true; }
  unsigned long long completed() const { return completed_; }

 private:
  class Errors final : public kj::TaskSet::ErrorHandler {
   public:
    void taskFailed(kj::Exception&& e) override {
      std::fprintf(stderr, "bench worker: call failed: %s\n", e.getDescription().cStr());
      std::_Exit(1);
    }
  };

  kj::Promise<void> loop() {
    return send_().then([this]() -> kj::Promise<void> {
      ++completed_;
      if (stopped_) return kj::READY_NOW;
      return loop();
    });
  }

  Send send_;
  bool stopped_ = false;
  unsigned long long completed_ = 0;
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
  Say(std::to_string(pipeline.completed()));
  std::_Exit(0);  // calls still in flight need no orderly end
}

// The echo floor's pipeline: `window` messages of 8 bytes in flight, each
// echoed byte counted once back.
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
  std::fprintf(stderr, "bench worker: bad arguments\n");
  return 2;
}

}  // namespace bench
