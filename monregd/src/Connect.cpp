/*
 * Opens the socket to the daemon; the caller then runs an RPC client over that stream and hands it
 * to the registry look-up.
 */
#include "Connect.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "monregd/Address.h"

namespace monreg::detail {

kj::Promise<kj::Own<kj::AsyncIoStream>> Connect(kj::AsyncIoContext& io, const std::string& address) {
  // The parsed address is attached to the connect promise, which keeps it alive until connecting
  // ends.
  return io.provider->getNetwork()
      .parseAddress(address)
      .then([](kj::Own<kj::NetworkAddress> remote) { return remote->connect().attach(kj::mv(remote)); })
      .then([](kj::Own<kj::AsyncIoStream> stream) {
        // A stream without a descriptor is returned as it is.
        KJ_IF_MAYBE(fd, stream->getFd()) {
          const int on = 1;
          ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // fails harmlessly on Unix sockets
        }
        return stream;
      });
}

capnp::RemotePromise<rpc::NameService::GetResults> LookUpRegistry(capnp::TwoPartyClient& rpc) {
  // Pipelined on the bootstrap capability, so the get call leaves without waiting for a reply.
  auto request = rpc.bootstrap().castAs<rpc::NameService>().getRequest();
  request.setName(kRegistryName);
  return request.send();
}

std::string UnreachableText(const std::string& address, const kj::Exception& reason) {
  // Only the description is kept, not the exception's type or source position.
  return "cannot reach monregd at " + address + ": " + reason.getDescription().cStr();
}

}  // namespace monreg::detail
