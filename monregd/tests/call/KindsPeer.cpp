// kinds_peer ID: serves a Kinds object (Kinds.capnp) registered under ID
// until SIGTERM; says "registered" once the entry is in place.
#include <signal.h>

#include <kj/async-unix.h>
#include <monregd/Registration.h>

#include <cstdio>

#include "Kinds.capnp.h"

namespace {

class KindsImpl final : public calltest::Kinds::Server {
 protected:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults().setValue(context.getParams().getValue());
    return kj::READY_NOW;
  }

  kj::Promise<void> fail(FailContext context) override {
    return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                         kj::heapString(context.getParams().getMessage()));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  kj::UnixEventPort::captureSignal(SIGTERM);
  auto io = kj::setupAsyncIo();
  monreg::Registration entry(io, argv[1], kj::heap<KindsImpl>(), [](const monreg::Registration::Change& change) {
    if (change.state == monreg::Registration::State::Registered) {
      std::puts("registered");
      std::fflush(stdout);
    }
  });
  io.unixEventPort.onSignal(SIGTERM).wait(io.waitScope);
  return 0;
}
