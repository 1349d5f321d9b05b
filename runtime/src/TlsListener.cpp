#include "TlsListener.h"

namespace rpc {
namespace {

// A handshake from `address` that failed: the record is about its host, since
// no user is known before a certificate is.
void HandshakeFailed(Trace* trace, const std::string& address, kj::StringPtr why) {
  if (trace == nullptr) return;
  TraceRecord record{TraceEvent::TlsFailed};
  record.user = AddressHost(address);
  record.peer = address;
  record.message = "TLS handshake from " + address + " failed: " + std::string(why.cStr(), why.size());
  trace->record(std::move(record));
}

}  // namespace

TlsListener::TlsListener(kj::Own<kj::ConnectionReceiver> receiver, const TlsSettings& settings,
                         kj::Timer& timer, Options options, Prepare prepare, Accepted accepted)
    : receiver_(kj::mv(receiver)),
      context_(settings.serverContext()),
      timer_(timer),
      options_(options),
      prepare_(kj::mv(prepare)),
      accepted_(kj::mv(accepted)),
      tasks_(errors_) {
  tasks_.add(acceptLoop());
}

// As the plain accept loop: an accept error (descriptor exhaustion, say)
// pauses it, never ends it, and the call goes inside the promise since kj
// may raise the error from accept() itself.
kj::Promise<void> TlsListener::acceptLoop() {
  return kj::evalNow([this] { return receiver_->accept(); })
      .then(
          [this](kj::Own<kj::AsyncIoStream> socket) {
            KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] { handshake(kj::mv(socket)); })) { (void)e; }
            return acceptLoop();
          },
          [this](kj::Exception&&) {
            return timer_.afterDelay(50 * kj::MILLISECONDS).then([this] { return acceptLoop(); });
          });
}

// The peer's address is read from the socket before the handshake hides it.
// A connection whose handshake fails, times out, or proves no usable subject
// is closed, and recorded in the trace.
void TlsListener::handshake(kj::Own<kj::AsyncIoStream> socket) {
  std::string address = "unknown";
  KJ_IF_MAYBE(fd, socket->getFd()) { address = PeerAddress(*fd); }
  if (pending_ >= options_.maxHandshakes) {  // the socket closes here
    HandshakeFailed(options_.trace, address, "too many handshakes under way");
    return;
  }
  prepare_(*socket);

  ++pending_;
  auto done = context_->wrapServer(kj::AuthenticatedStream{kj::mv(socket), kj::UnknownPeerIdentity::newInstance()});
  tasks_.add(timer_.timeoutAfter(options_.handshakeTimeout, kj::mv(done))
                 .then(
                     [this, address](kj::AuthenticatedStream stream) mutable {
                       --pending_;
                       PrincipalRef peer;
                       KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
                         peer = std::make_shared<const Principal>(CertificatePrincipal(*stream.peerIdentity, address));
                       })) {
                         HandshakeFailed(options_.trace, address, e->getDescription());
                         return;
                       }
                       accepted_(kj::mv(stream.stream), kj::mv(peer));
                     },
                     [this, address](kj::Exception&& e) {
                       --pending_;
                       HandshakeFailed(options_.trace, address, e.getDescription());
                     }));
}

}  // namespace rpc
