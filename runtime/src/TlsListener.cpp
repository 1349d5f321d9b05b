#include "TlsListener.h"

#include <kj/debug.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstring>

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

// What pending handshakes are counted by: the peer's IPv4 address (an IPv6
// socket's mapped one too), or the /64 network of its IPv6 address, which one
// host may hold whole. Empty when the socket tells none (all such share).
std::string SourceOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return std::string(reinterpret_cast<const char*>(&v4.sin_addr), 4);
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return std::string(reinterpret_cast<const char*>(&v6.sin6_addr) + 12, 4);
    return std::string(reinterpret_cast<const char*>(&v6.sin6_addr), 8);
  }
  return {};
}

// Whether the peer of a TCP socket has sent any byte (read or not); true for
// any other socket, which has no such count.
bool HasSentAnything(int fd) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return true;
  if (length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) return true;
  return info.tcpi_bytes_received > 0;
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

// Fails at the first-byte deadline when the peer has sent nothing by then;
// never completes otherwise, leaving the handshake its own deadline.
kj::Promise<kj::AuthenticatedStream> TlsListener::firstByteDeadline(int fd) {
  return timer_.afterDelay(options_.firstByteTimeout).then([fd]() -> kj::Promise<kj::AuthenticatedStream> {
    if (!HasSentAnything(fd)) return KJ_EXCEPTION(DISCONNECTED, "no byte before the first-byte deadline");
    return kj::NEVER_DONE;
  });
}

// The peer's address is read from the socket before the handshake hides it.
// A connection whose handshake fails, times out, or proves no usable subject
// is closed, and recorded in the trace; so is one past the bounds on pending
// handshakes, at once.
void TlsListener::handshake(kj::Own<kj::AsyncIoStream> socket) {
  std::string source;
  std::string address = "unknown";
  kj::Maybe<int> fd = socket->getFd();
  KJ_IF_MAYBE(raw, fd) {
    source = SourceOf(*raw);
    address = PeerAddress(*raw);
  }
  if (pending_.all() >= options_.maxHandshakes) {  // the socket closes here
    HandshakeFailed(options_.trace, address, "too many handshakes under way");
    return;
  }
  if (pending_.of(source) >= options_.maxHandshakesPerSource) {
    HandshakeFailed(options_.trace, address, "too many handshakes under way from its source");
    return;
  }
  prepare_(*socket);

  auto slot = pending_.take(kj::mv(source));
  auto done = context_->wrapServer(kj::AuthenticatedStream{kj::mv(socket), kj::UnknownPeerIdentity::newInstance()});
  KJ_IF_MAYBE(raw, fd) { done = done.exclusiveJoin(firstByteDeadline(*raw)); }
  tasks_.add(timer_.timeoutAfter(options_.handshakeTimeout, kj::mv(done))
                 .then(
                     [this, address](kj::AuthenticatedStream stream) mutable {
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
                       HandshakeFailed(options_.trace, address, e.getDescription());
                     })
                 .attach(kj::mv(slot)));
}

}  // namespace rpc
