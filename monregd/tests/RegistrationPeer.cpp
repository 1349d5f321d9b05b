// A process that holds monreg::Registration objects, for the tests of
// restart-proof registration. One Registration per ID argument; each change
// of state is a line on standard output:
//   ID connecting
//   ID registered
//   ID waiting MILLISECONDS REASON
//   ID replaced
// SIGUSR2 drops the newest Registration still held and prints "ID dropped".
// Runs until killed.
#include <signal.h>

#include <kj/async-unix.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "monregd/Registration.h"

namespace {

class Object final : public TeleoMon::T::Server {};

void Say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void Report(const std::string& id, const monreg::Registration::Change& change) {
  using State = monreg::Registration::State;
  switch (change.state) {
    case State::Connecting: Say(id + " connecting"); break;
    case State::Registered: Say(id + " registered"); break;
    case State::Replaced: Say(id + " replaced"); break;
    case State::Waiting:
      Say(id + " waiting " + std::to_string(change.retryIn / kj::MILLISECONDS) + " " + change.reason);
      break;
  }
}

kj::Promise<void> DropOnSignal(kj::UnixEventPort& port, std::vector<std::unique_ptr<monreg::Registration>>& held) {
  return port.onSignal(SIGUSR2).then([&port, &held](siginfo_t) {
    if (!held.empty()) {
      const std::string id = held.back()->id();
      held.pop_back();
      Say(id + " dropped");
    }
    return DropOnSignal(port, held);
  });
}

}  // namespace

int main(int argc, char** argv) {
  kj::UnixEventPort::captureSignal(SIGUSR2);
  auto io = kj::setupAsyncIo();
  std::vector<std::unique_ptr<monreg::Registration>> held;
  for (int i = 1; i < argc; ++i) {
    const std::string id = argv[i];
    held.push_back(std::make_unique<monreg::Registration>(
        io, id, kj::heap<Object>(), [id](const monreg::Registration::Change& change) { Report(id, change); }));
  }
  DropOnSignal(io.unixEventPort, held).wait(io.waitScope);
}
