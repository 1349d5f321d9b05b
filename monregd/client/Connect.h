// What the client library's connections to the daemon share: opening the
// socket (with TLS for a "tls:" address), looking the registry up, watching
// that the daemon still answers, and how a failure to reach it reads.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <kj/compat/tls.h>
#include <kj/time.h>
#include <monregd/Address.h>
#include <monregd/NameService.capnp.h>
#include <monregd/TeleoMon.capnp.h>

#include <optional>
#include <string>

#include "runtime/rpc/Endpoint.h"
#include "runtime/rpc/Tls.h"

namespace monreg::detail {

// A TLS handshake with the daemon not done by then is given up.
inline constexpr kj::Duration kHandshakeTimeout = 5 * kj::SECONDS;

// Opens connections to the daemon at one address. For a "tls:" address it
// reads the TLS files at its first connection (and again at the next, until
// they can be used), and keeps the client context made from them. Belongs to
// the thread of the event loop it connects on.
class Connector final {
 public:
  Connector(std::string address, TlsFiles tls);
  KJ_DISALLOW_COPY(Connector);

  // A connected stream to the daemon, tuned so that a small call does not wait
  // for more to send; over TLS, once the daemon's certificate has been checked
  // against the authority and the address's host name. Fails with the reason
  // (an invalid address, a TLS file that cannot be used, a refused handshake).
  kj::Promise<kj::Own<kj::AsyncIoStream>> connect(kj::AsyncIoContext& io);

  // Reads the address and, for "tls:", the TLS files, without connecting;
  // throws BadSettings with the reason when they cannot be used. connect()
  // does this first.
  void prepare();

 private:
  const std::string address_;
  const TlsFiles files_;
  std::optional<rpc::Endpoint> endpoint_;
  kj::Own<kj::TlsContext> tls_;
};

// A connected socket to the daemon at `address` ("HOST:PORT", "tls:HOST:PORT"
// or "unix:PATH"), with the TLS files the environment names.
kj::Promise<kj::Own<kj::AsyncIoStream>> Connect(kj::AsyncIoContext& io, const std::string& address);

// The name look-up of the registry over `rpc`. Its pipelined `getObj()` takes
// calls at once; they fail, like the look-up, when the name is not published.
capnp::RemotePromise<rpc::NameService::GetResults> LookUpRegistry(capnp::TwoPartyClient& rpc);

// One connection to the daemon: the stream, the RPC client over it, and the
// registry, looked up at once; calls to it go out pipelined on the look-up.
class Connection final {
 public:
  explicit Connection(kj::Own<kj::AsyncIoStream> stream);
  KJ_DISALLOW_COPY(Connection);

  // A connection to the daemon at `address`, made without blocking.
  static kj::Promise<kj::Own<Connection>> Open(kj::AsyncIoContext& io, const std::string& address);

  kj::AsyncIoStream& stream() { return *stream_; }
  capnp::TwoPartyClient& rpc() { return rpc_; }
  TeleoMon::Registry::Client& registry() { return registry_; }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  capnp::TwoPartyClient rpc_;
  TeleoMon::Registry::Client registry_;
};

// Looks the registry up over `rpc` every `interval`, and resolves, with the
// reason, once a look-up fails or gets no answer within `timeout`: the daemon
// is hung, stopped or unreachable even though the connection seems open.
// Never resolves while the daemon answers.
kj::Promise<std::string> WatchDaemon(kj::Timer& timer, capnp::TwoPartyClient& rpc, kj::Duration interval,
                                     kj::Duration timeout, std::string address);

// "lost the connection to monregd at ADDRESS"
std::string LostConnectionText(const std::string& address);

// "cannot reach monregd at ADDRESS: REASON"
std::string UnreachableText(const std::string& address, const kj::Exception& reason);

}  // namespace monreg::detail
