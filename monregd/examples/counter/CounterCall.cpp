// counter-call [ID] [BY]: looks up the Counter registered under ID
// ("example.counter" by default), adds BY (1 by default, a whole number) and
// prints the new value. Exit status 1 when no counter is registered, 2 when BY
// is not a number, 3 when monregd cannot be reached or the call fails.
#include <monregd/Client.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Counter.capnp.h"

int main(int argc, char** argv) {
  const std::string id = argc > 1 ? argv[1] : "example.counter";
  long long by = 1;
  if (argc > 2) {
    char* end = nullptr;
    errno = 0;
    by = std::strtoll(argv[2], &end, 10);
    if (*argv[2] == '\0' || *end != '\0' || errno == ERANGE) {
      std::fprintf(stderr, "counter-call: BY must be a whole number, not \"%s\"\n", argv[2]);
      return 2;
    }
  }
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
    // The text without the "remote exception: " of each hop on the way.
    std::fprintf(stderr, "counter-call: %s\n", monreg::Reason(e).c_str());
  }
  return 3;
}
