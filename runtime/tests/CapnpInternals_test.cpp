// The connection view: every look-up of the peer finds the one accepted
// connection, and none finds anything once it closes.
#include "CapnpInternals.h"

#include <sys/socket.h>

#include <capnp/message.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/io.h>

namespace {

capnp::rpc::twoparty::VatId::Reader ClientSide(capnp::MallocMessageBuilder& message) {
  auto vatId = message.initRoot<capnp::rpc::twoparty::VatId>();
  vatId.setSide(capnp::rpc::twoparty::Side::CLIENT);
  return vatId.asReader();
}

// null from connect() means "the local host" to the RPC system, which would
// then answer a late ping from this side's own objects: a closing
// connection must fail the look-up instead.
TEST(ConnectionView, LookUpFindsTheAcceptedConnectionAndFailsOnceItCloses) {
  auto io = kj::setupAsyncIo();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto stream = io.lowLevelProvider->wrapSocketFd(fds[0]);
  kj::AutoCloseFd other(fds[1]);
  capnp::TwoPartyVatNetwork network(*stream, capnp::rpc::twoparty::Side::SERVER);
  rpc::ConnectionView view(network);
  capnp::MallocMessageBuilder message;

  auto accepted = view.accept().wait(io.waitScope);
  KJ_IF_MAYBE(found, view.connect(ClientSide(message))) {
    EXPECT_EQ(found->get(), accepted.get());
  } else {
    ADD_FAILURE() << "no connection before it closes";
  }

  auto shutdown = accepted->shutdown();
  try {
    auto late = view.connect(ClientSide(message));
    ADD_FAILURE() << (late == nullptr ? "null, \"the local host\"" : "a connection") << " after it closed";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::DISCONNECTED);
  }
  shutdown.wait(io.waitScope);
}

}  // namespace
