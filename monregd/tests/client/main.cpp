// Builds against the installed client library and its schema headers; with no
// daemon at the address it must say so with monreg::Unreachable.
#include <monregd/Client.h>
#include <monregd/NameService.capnp.h>
#include <monregd/TeleoMon.capnp.h>

#include <cstdio>

int main() {
  auto io = kj::setupAsyncIo();
  try {
    monreg::Client client(io, "unix:/nonexistent/monregd-install-test.sock");
  } catch (const monreg::Unreachable& e) {
    std::puts(e.what());
    return 0;
  }
  return 1;
}
