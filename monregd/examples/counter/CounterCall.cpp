// counter-call [ID] [BY]: looks up the Counter registered under ID
// ("example.counter" by default), adds BY (1 by default) and prints the new
// value. Exit status 1 when no counter is registered, 3 when monregd cannot be
// reached or the call fails.
#include <monregd/Client.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Counter.capnp.h"

int main(int argc, char** argv) {
  const std::string id = argc > 1 ? argv[1] : "example.counter";
  const long long by = argc > 2 ? std::atoll(argv[2]) : 1;
  auto io = kj::setupAsyncIo();
  try {
    monreg::Client client(io);
    auto get = client.registry().getRequest();
    get.setId(id);
    auto found = get.send().wait(io.waitScope);
    if (!found.hasObj()) {
      std::fprintf(stderr, "counter-call: nothing registered under \"%s\"\n", id.c_str());
      return 1;
    }
    // The registry holds TeleoMon.T; this id holds a Counter, a subtype.
    auto counter = found.getObj().castAs<example::Counter>();
    auto increment = counter.incrementRequest();
    increment.setBy(by);
    std::printf("%lld\n", static_cast<long long>(increment.send().wait(io.waitScope).getValue()));
    return 0;
  } catch (const monreg::Unreachable& e) {
    std::fprintf(stderr, "counter-call: %s\n", e.what());
  } catch (const kj::Exception& e) {
    std::fprintf(stderr, "counter-call: %s\n", e.getDescription().cStr());
  }
  return 3;
}
