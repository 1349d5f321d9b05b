// The client side of monregd: a connection to the daemon and its registry.
//
//   auto io = kj::setupAsyncIo();
//   monreg::Client client(io);                 // MONREGD_ADDRESS or the default
//   auto request = client.registry().registerRequest();
//   request.setId("my-service");
//   request.setObj(kj::heap<MyObject>());      // a server of TeleoMon.T or a subtype
//   request.send().wait(io.waitScope);
//
// Objects passed to the registry are served by this process over the same
// connection; their entries go away when this process ends or the connection
// closes. Everything here belongs to the thread that owns `io`.
//
// A loop that keeps many calls in flight: kj runs every queued event before
// it looks at its descriptors and timers again, and with a fast daemon each
// reply is already there when the loop asks for it, so the queue never runs
// dry. Whatever else the loop waits for meanwhile (standard input, another
// socket, a timer, a Registration's retries) is then not seen until the calls
// stop. Make such a loop look every few turns:
//
//   io.waitScope.setBusyPollInterval(32);
#pragma once

#include <capnp/capability.h>
#include <kj/async-io.h>
#include <monregd/Address.h>
#include <monregd/TeleoMon.capnp.h>

#include <stdexcept>
#include <string>

namespace capnp {
class TwoPartyClient;
}

namespace monreg {

// No daemon answers at the address. what() is
// "cannot reach monregd at ADDRESS: REASON".
struct Unreachable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Client final {
 public:
  // Connects to the daemon at `address` and looks the registry up; throws
  // Unreachable when that fails. A "tls:" address takes the TLS files `tls`
  // names: they are read now, and a file that cannot be used is Unreachable
  // too, naming the file.
  explicit Client(kj::AsyncIoContext& io, std::string address = DefaultAddress(),
                  const TlsFiles& tls = DefaultTlsFiles());
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  TeleoMon::Registry::Client& registry() { return registry_; }
  const std::string& address() const { return address_; }

  // Resolves when the connection to the daemon closes.
  kj::Promise<void> onDisconnect();

 private:
  std::string address_;
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
  TeleoMon::Registry::Client registry_;
};

}  // namespace monreg
