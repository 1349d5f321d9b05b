#include "monregd/Client.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <capnp/rpc-twoparty.h>
#include <monregd/NameService.capnp.h>

namespace monreg {
namespace {

constexpr const char* kRegistryName = "TeleoMon.Registry";

[[noreturn]] void ThrowUnreachable(const std::string& address, const kj::Exception& e) {
  throw Unreachable("cannot reach monregd at " + address + ": " + e.getDescription().cStr());
}

// Replies to a small call should not wait for more to send.
void NoDelay(kj::AsyncIoStream& stream) {
  KJ_IF_MAYBE(fd, stream.getFd()) {
    const int on = 1;
    ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
}

}  // namespace

Client::Client(kj::AsyncIoContext& io, std::string address) : address_(std::move(address)), registry_(nullptr) {
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
    auto remote = io.provider->getNetwork().parseAddress(address_).wait(io.waitScope);
    stream_ = remote->connect().wait(io.waitScope);
    NoDelay(*stream_);
    rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
    auto request = rpc_->bootstrap().castAs<rpc::NameService>().getRequest();
    request.setName(kRegistryName);
    registry_ = request.send().wait(io.waitScope).getObj().castAs<TeleoMon::Registry>();
  })) {
    ThrowUnreachable(address_, *e);
  }
}

Client::~Client() = default;

kj::Promise<void> Client::onDisconnect() { return rpc_->onDisconnect(); }

}  // namespace monreg
