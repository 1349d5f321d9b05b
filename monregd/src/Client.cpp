#include "monregd/Client.h"

#include <capnp/rpc-twoparty.h>

#include "Connect.h"

namespace monreg {

Client::Client(kj::AsyncIoContext& io, std::string address, const TlsFiles& tls)
    : address_(std::move(address)), registry_(nullptr) {
  KJ_IF_MAYBE(e, kj::runCatchingExceptions([&] {
    detail::Connector connector(address_, tls);
    stream_ = connector.connect(io).wait(io.waitScope);
    rpc_ = kj::heap<capnp::TwoPartyClient>(*stream_);
    // Waited for here, so that a daemon that is not there is found out now.
    registry_ = detail::LookUpRegistry(*rpc_).wait(io.waitScope).getObj().castAs<TeleoMon::Registry>();
  })) {
    throw Unreachable(detail::UnreachableText(address_, *e));
  }
}

Client::~Client() = default;

kj::Promise<void> Client::onDisconnect() { return rpc_->onDisconnect(); }

}  // namespace monreg
