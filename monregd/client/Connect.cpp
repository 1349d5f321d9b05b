#include "Connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string_view>

#include "monregd/Address.h"
#include "monregd/Client.h"
#include "runtime/rpc/MeteredStream.h"

namespace monreg::detail {
namespace {

void NoDelay(kj::AsyncIoStream& stream) {
  KJ_IF_MAYBE(fd, stream.getFd()) {
    const int on = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on Unix sockets
  }
}

}  // namespace

Connector::Connector(std::string address, TlsFiles tls) : address_(std::move(address)), files_(std::move(tls)) {}

void Connector::prepare() {
  if (!endpoint_) {
    try {
      endpoint_ = rpc::Endpoint::Parse(address_);
    } catch (const rpc::AddressError& e) {
      throw BadSettings(e.what());
    }
  }
  if (endpoint_->kind != rpc::Endpoint::Kind::Tls || tls_.get() != nullptr) return;
  if (files_.certificate.empty() || files_.key.empty() || files_.authority.empty()) {
    throw BadSettings("a tls: address needs MONREGD_TLS_CERT, MONREGD_TLS_KEY and MONREGD_TLS_CA");
  }
  try {
    tls_ = rpc::TlsSettings::Load({files_.certificate, files_.key, files_.authority}).clientContext();
  } catch (const rpc::TlsFileError& e) {
    throw BadSettings(e.what());
  }
}

kj::Promise<kj::Own<kj::AsyncIoStream>> Connector::connect(kj::AsyncIoContext& io) {
  try {
    prepare();
  } catch (const BadSettings& e) {
    // Built by hand: KJ_EXCEPTION would show the text as "e.what() = ...".
    return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::str(e.what()));
  }
  const bool tls = endpoint_->kind == rpc::Endpoint::Kind::Tls;
  auto stream = io.provider->getNetwork()
                    .parseAddress(endpoint_->SocketAddress())
                    .then([](kj::Own<kj::NetworkAddress> remote) { return remote->connect().attach(kj::mv(remote)); })
                    .then([](kj::Own<kj::AsyncIoStream> stream) {
                      NoDelay(*stream);
                      return stream;
                    });
  // Plain connections gather too: calls made while a write is under way go
  // out in one system call, and reads are buffered, as over TLS below. The
  // daemon then reads a batch of calls at once instead of one per wake-up.
  if (!tls) {
    return stream.then([&io](kj::Own<kj::AsyncIoStream> socket) -> kj::Own<kj::AsyncIoStream> {
      const kj::Maybe<int> fd = socket->getFd();
      return kj::heap<rpc::MeteredStream>(kj::mv(socket), io.provider->getTimer(), [] { return true; }, [] {}, fd);
    });
  }
  // The context outlives the handshake: this Connector is kept while its
  // connections are made.
  return stream.then([this, &io](kj::Own<kj::AsyncIoStream> socket) {
    auto handshake = tls_->wrapClient(kj::mv(socket), endpoint_->host)
                         .catch_([](kj::Exception&& e) -> kj::Promise<kj::Own<kj::AsyncIoStream>> {
                           return kj::Exception(e.getType(), __FILE__, __LINE__,
                                                kj::str("TLS handshake failed: ", e.getDescription()));
                         });
    // Each write to a TLS stream is a record of its own, which both ends pay
    // for: calls made while a write is under way go out together, as the
    // daemon's replies do, and reads are buffered.
    auto& timer = io.provider->getTimer();
    return timer.timeoutAfter(kHandshakeTimeout, kj::mv(handshake))
        .then([&timer](kj::Own<kj::AsyncIoStream> tls) -> kj::Own<kj::AsyncIoStream> {
          return kj::heap<rpc::MeteredStream>(kj::mv(tls), timer, [] { return true; }, [] {});
        });
  });
}

kj::Promise<kj::Own<kj::AsyncIoStream>> Connect(kj::AsyncIoContext& io, const std::string& address) {
  auto connector = kj::heap<Connector>(address, DefaultTlsFiles());
  auto stream = connector->connect(io);
  return stream.attach(kj::mv(connector));
}

capnp::RemotePromise<rpc::NameService::GetResults> LookUpRegistry(capnp::TwoPartyClient& rpc) {
  auto request = rpc.bootstrap().castAs<rpc::NameService>().getRequest();
  request.setName(kRegistryName);
  return request.send();
}

Connection::Connection(kj::Own<kj::AsyncIoStream> stream)
    : stream_(kj::mv(stream)), rpc_(*stream_), registry_(LookUpRegistry(rpc_).getObj().castAs<TeleoMon::Registry>()) {}

kj::Promise<kj::Own<Connection>> Connection::Open(kj::AsyncIoContext& io, const std::string& address) {
  return Connect(io, address).then([](kj::Own<kj::AsyncIoStream> stream) { return kj::heap<Connection>(kj::mv(stream)); });
}

kj::Promise<std::string> WatchDaemon(kj::Timer& timer, capnp::TwoPartyClient& rpc, kj::Duration interval,
                                     kj::Duration timeout, std::string address) {
  return timer.afterDelay(interval).then([&timer, &rpc, interval, timeout, address = kj::mv(address)]() mutable {
    auto answered = LookUpRegistry(rpc).ignoreResult().then([] { return true; }, [](kj::Exception&&) { return false; });
    return timer.timeoutAfter(timeout, kj::mv(answered))
        .then([](bool answered) { return kj::Maybe<bool>(answered); },
              [](kj::Exception&&) { return kj::Maybe<bool>(nullptr); })
        .then([&timer, &rpc, interval, timeout, address = kj::mv(address)](kj::Maybe<bool> answer) mutable
              -> kj::Promise<std::string> {
          KJ_IF_MAYBE(answered, answer) {
            if (*answered) return WatchDaemon(timer, rpc, interval, timeout, kj::mv(address));
            return LostConnectionText(address);
          }
          return "monregd at " + address + " did not answer within " +
                 std::to_string(timeout / kj::MILLISECONDS) + " ms";
        });
  });
}

std::string LostConnectionText(const std::string& address) {
  return "lost the connection to monregd at " + address;
}

std::string UnreachableText(const std::string& address, const kj::Exception& reason) {
  return "cannot reach monregd at " + address + ": " + Reason(reason);
}

}  // namespace monreg::detail

namespace monreg {

std::string Reason(const kj::Exception& e) {
  constexpr std::string_view kRemote = "remote exception: ";
  std::string_view text(e.getDescription().cStr(), e.getDescription().size());
  while (text.substr(0, kRemote.size()) == kRemote) text.remove_prefix(kRemote.size());
  return std::string(text);
}

bool IsRefusal(const kj::Exception& e) {
  // Cap'n Proto names "(remote)" as the file of an exception a peer sent.
  return e.getType() != kj::Exception::Type::DISCONNECTED && e.getFile() != nullptr &&
         std::string_view(e.getFile()) == "(remote)";
}

}  // namespace monreg
