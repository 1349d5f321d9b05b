// counter-server [ID]: serves a Counter and keeps it registered under ID
// ("example.counter" by default), through daemon restarts, until SIGINT or
// SIGTERM. Says "registered" once the entry is in place.
#include <signal.h>

#include <kj/async-unix.h>
#include <monregd/Registration.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "Counter.capnp.h"

namespace {

class CounterImpl final : public example::Counter::Server {
 protected:
  kj::Promise<void> increment(IncrementContext context) override {
    value_ += context.getParams().getBy();
    context.getResults().setValue(value_);
    return kj::READY_NOW;
  }

 private:
  std::int64_t value_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const std::string id = argc > 1 ? argv[1] : "example.counter";
  kj::UnixEventPort::captureSignal(SIGINT);
  kj::UnixEventPort::captureSignal(SIGTERM);
  auto io = kj::setupAsyncIo();

  monreg::Registration entry(io, id, kj::heap<CounterImpl>(), [](const monreg::Registration::Change& change) {
    using State = monreg::Registration::State;
    if (change.state == State::Registered) {
      std::puts("registered");
      std::fflush(stdout);
    } else if (change.state == State::Waiting) {
      std::fprintf(stderr, "counter-server: %s\n", change.reason.c_str());
    }
  });

  // Serves the counter while waiting; destroying `entry` ends the entry.
  io.unixEventPort.onSignal(SIGINT).exclusiveJoin(io.unixEventPort.onSignal(SIGTERM)).wait(io.waitScope);
  return 0;
}
