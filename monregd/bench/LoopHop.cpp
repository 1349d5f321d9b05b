// monregd_loophop_bench: what a call costs when the caller and the object it
// calls live on different event loops of one process, by the two ways a
// daemon of several loops could forward it, beside the same call on one
// loop. Each way runs a caller on loop A and the object (Echo, one small
// method) on loop B:
//
//   same      caller and object both on A: a local capability call
//   executor  each call handed to B with B's kj::Executor (executeAsync);
//             B makes the call locally and hands the value back
//   bare      executeAsync alone, an empty function on B: the hop's floor
//   queue     each call pushed into B's inbox of our own (a mutex-guarded
//             vector and an eventfd written only when it was empty, drained
//             in one event), made there, and its value pushed back into A's
//   rpc       the object exported by B over a socket pair, one two-party RPC
//             system per side; A calls the import it holds
//
// For each: calls/s with W calls in flight for T seconds, the CPU time of
// both threads per call, and with one call in flight its p50 and p99.
//
//   monregd_loophop_bench [--seconds T] [--window W] [--rounds R]
//
// The design it measures for (MONREGD_THREADS=N), not built yet:
// - N loops, each serving its share of the connections with one RPC system
//   per connection as today; an acceptor hands accepted sockets to the loops
//   (Unix sockets have no SO_REUSEPORT balancing). One registry table for
//   all, behind a reader-writer lock; accounts and limits stay as they are,
//   atomically counted. An entry names its owner's loop and a handle valid
//   there; the capability itself never leaves that loop.
// - A get on loop A of an object owned on loop B returns a proxy served on A.
//   Calls on it are copied as flat messages into B's inbox, issued there
//   with typelessRequest on the real capability, and their results copied
//   back through A's inbox. The inboxes are ours ("queue" above), not
//   executeAsync per call: measured on 0.9.2 with the echo call, 25 and 100
//   in flight, CPU of both threads per call: same loop 1.5-2.2 us, queue
//   3.7-4.2 us (270-360k calls/s, flat with depth), executeAsync 9-12 us at
//   25 and 20-23 us at 100 (bare: 6-8, then 13-15), RPC over a socket pair
//   24-30 us at any depth (60-80k calls/s).
// - Capabilities in parameters or results cross as proxies too (a table of
//   exports per loop pair, a release message when the last reference on the
//   far side goes, the owner's death as a disconnected call on every proxy);
//   pipelined calls carry the question's id and the pointer path. That is
//   the work Cap'n Proto's own RPC between loops does for free, at 6-7x the
//   queue's CPU per call: most of what a second loop brings to a routed call
//   (15-30 us of CPU on one loop) would go to the hop. Calls that carry a
//   capability are rare; they could take the socket-pair hop while plain
//   ones take the queue, if their order per object is kept.
// - A call whose caller and owner share a loop stays a local call. One call
//   alone across loops costs 40-65 us p50 by any of the ways on these VMs
//   (two thread wake-ups), against ~2 us on one loop: the 1 x 1 latency
//   target favours moving a caller's later connections, or placing an
//   owner's, on the loop its peer already uses.
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <bench/Floor.capnp.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

namespace {

using Clock = std::chrono::steady_clock;

class EchoImpl final : public monbench::Echo::Server {
 public:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults(capnp::MessageSize{4, 0}).setV(context.getParams().getV());
    return kj::READY_NOW;
  }
};

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

kj::Promise<std::uint64_t> CallEcho(monbench::Echo::Client& echo, std::uint64_t v) {
  auto request = echo.echoRequest(capnp::MessageSize{4, 0});
  request.setV(v);
  return request.send().then([](capnp::Response<monbench::Echo::EchoResults>&& r) { return r.getV(); });
}

// Functions to run on one loop, pushed from any thread. Only a push into an
// empty inbox writes the eventfd; the loop takes everything there in one
// event, so that a busy producer wakes it once per batch.
class Inbox final {
 public:
  explicit Inbox(kj::AsyncIoContext& io)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        in_(io.lowLevelProvider->wrapInputFd(fd_, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP |
                                                      kj::LowLevelAsyncIoProvider::ALREADY_NONBLOCK)),
        draining_(drain().eagerlyEvaluate(nullptr)) {}
  void push(std::function<void()> f) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      wake = items_.empty();
      items_.push_back(std::move(f));
    }
    const std::uint64_t one = 1;
    if (wake && ::write(fd_, &one, sizeof one) != sizeof one) std::abort();
  }

 private:
  kj::Promise<void> drain() {
    return in_->read(&counter_, sizeof counter_).then([this] {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        batch_.swap(items_);
      }
      for (auto& f : batch_) f();
      batch_.clear();
      return drain();
    });
  }

  int fd_;
  kj::Own<kj::AsyncInputStream> in_;
  std::mutex mutex_;
  std::vector<std::function<void()>> items_, batch_;
  std::uint64_t counter_ = 0;
  kj::Promise<void> draining_;
};

// Loop B: an object of its own, served over a socket pair and reached by
// executor; runs until stopped.
class LoopB final {
 public:
  explicit LoopB(int socket) : socket_(socket), thread_([this] { run(); }) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return executor_ != nullptr; });
  }
  ~LoopB() {
    stop_->fulfill();
    thread_.join();
  }
  const kj::Executor& executor() const { return *executor_; }
  // Only on B's thread.
  monbench::Echo::Client& echo() { return *echo_; }
  kj::TaskSet& tasks() { return *tasks_; }
  Inbox& inbox() { return *inbox_; }
  double cpu() const { return cpu_.load(); }
  void sampleCpu() {
    executor_->executeSync([this] { cpu_ = ThreadCpu(); });
  }

 private:
  void run() {
    auto io = kj::setupAsyncIo();
    monbench::Echo::Client echo = kj::heap<EchoImpl>();
    echo_ = &echo;
    auto stream = io.lowLevelProvider->wrapSocketFd(socket_, kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
    capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::SERVER);
    auto rpc = capnp::makeRpcServer(network, echo);
    struct Errors final : kj::TaskSet::ErrorHandler {
      void taskFailed(kj::Exception&& e) override { KJ_LOG(ERROR, e); }
    } errors;
    kj::TaskSet tasks(errors);
    tasks_ = &tasks;
    Inbox inbox(io);
    inbox_ = &inbox;
    auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
    stop_ = kj::mv(paf.fulfiller);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      executor_ = &kj::getCurrentThreadExecutor();
    }
    ready_.notify_one();
    paf.promise.wait(io.waitScope);
  }

  int socket_;
  std::mutex mutex_;
  std::condition_variable ready_;
  const kj::Executor* executor_ = nullptr;
  monbench::Echo::Client* echo_ = nullptr;
  kj::TaskSet* tasks_ = nullptr;
  Inbox* inbox_ = nullptr;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> stop_;
  std::atomic<double> cpu_{0};
  std::thread thread_;
};

struct Figures {
  double rate, cpuPerCall, p50, p99;
};

double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

using Send = std::function<kj::Promise<std::uint64_t>(std::uint64_t)>;

// Keeps `window` calls of `send` in flight on A for `seconds`.
Figures Run(kj::AsyncIoContext& io, LoopB& b, const Send& send, int window, double seconds) {
  std::uint64_t done = 0, next = 0;
  std::vector<double> micros;
  micros.reserve(1 << 22);
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  std::function<kj::Promise<void>()> one = [&]() -> kj::Promise<void> {
    const std::uint64_t v = ++next;
    const auto start = Clock::now();
    return send(v).then([&, v, start](std::uint64_t got) -> kj::Promise<void> {
      if (got != v) throw std::runtime_error("wrong answer");
      ++done;
      const auto now = Clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(now - start).count());
      if (now >= end) return kj::READY_NOW;
      return one();
    });
  };
  b.sampleCpu();
  const double b0 = b.cpu(), a0 = ThreadCpu();
  const auto start = Clock::now();
  kj::Vector<kj::Promise<void>> all;
  for (int i = 0; i < window; ++i) all.add(one());
  kj::joinPromises(all.releaseAsArray()).wait(io.waitScope);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double a1 = ThreadCpu();
  b.sampleCpu();
  const double b1 = b.cpu();
  return {static_cast<double>(done) / elapsed, ((a1 - a0) + (b1 - b0)) / static_cast<double>(done) * 1e6,
          Percentile(micros, 0.5), Percentile(micros, 0.99)};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  int window = 25;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--window") == 0) window = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return 1;
  LoopB b(pair[1]);
  auto io = kj::setupAsyncIo();
  io.waitScope.setBusyPollInterval(32);
  auto stream = io.lowLevelProvider->wrapSocketFd(pair[0], kj::LowLevelAsyncIoProvider::TAKE_OWNERSHIP);
  capnp::TwoPartyClient client(*stream);
  monbench::Echo::Client remote = client.bootstrap().castAs<monbench::Echo>();
  monbench::Echo::Client local = kj::heap<EchoImpl>();
  const kj::Executor& onB = b.executor();
  Inbox onA(io);

  struct Way {
    const char* name;
    Send send;
  };
  const std::vector<Way> ways = {
      {"same", [&](std::uint64_t v) { return CallEcho(local, v); }},
      {"executor", [&](std::uint64_t v) {
         // The function runs on B and captures no capability: B's own
         // reference is reached there through `b`.
         return onB.executeAsync([&b, v] { return CallEcho(b.echo(), v); });
       }},
      {"bare", [&](std::uint64_t v) { return onB.executeAsync([v] { return v; }); }},
      {"queue", [&](std::uint64_t v) {
         auto paf = kj::newPromiseAndFulfiller<std::uint64_t>();
         auto* answer = paf.fulfiller.get();
         auto held = std::make_shared<kj::Own<kj::PromiseFulfiller<std::uint64_t>>>(kj::mv(paf.fulfiller));
         b.inbox().push([&b, &onA, v, answer, held] {
           b.tasks().add(CallEcho(b.echo(), v).then([&onA, answer, held](std::uint64_t got) {
             onA.push([answer, held, got] { answer->fulfill(kj::cp(got)); });
           }));
         });
         return kj::mv(paf.promise);
       }},
      {"rpc", [&](std::uint64_t v) { return CallEcho(remote, v); }},
  };
  std::printf("%-10s %12s %14s %10s %10s %14s\n", "way", "calls/s", "CPU/call us", "p50 us", "p99 us",
              ("(" + std::to_string(window) + " in flight; p50/p99 at 1)").c_str());
  for (int round = 0; round < rounds; ++round) {
    for (const Way& way : ways) {
      const Figures many = Run(io, b, way.send, window, seconds);
      const Figures one = Run(io, b, way.send, 1, seconds / 2);
      std::printf("%-10s %12.0f %14.2f %10.1f %10.1f   (1 in flight: %.0f/s, %.2f us CPU)\n", way.name, many.rate,
                  many.cpuPerCall, one.p50, one.p99, one.rate, one.cpuPerCall);
    }
  }
  return 0;
}
