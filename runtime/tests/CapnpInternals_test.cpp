// The connection view: every look-up of the peer finds the one accepted
// connection, and none finds anything once it closes. A reference resolved
// at once: only what needs no waiting.
#include "CapnpInternals.h"

#include <sys/socket.h>

#include <capnp/message.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/io.h>

#include "runtime/rpc/ObjectOwner.h"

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

class Plain final : public capnp::Capability::Server {
 public:
  DispatchCallResult dispatchCall(uint64_t interfaceId, uint16_t,
                                  capnp::CallContext<capnp::AnyPointer, capnp::AnyPointer>) override {
    return internalUnimplemented("plain", interfaceId);
  }
};

// Taken at once, a reference that is still a promise would be watched in
// place of the object it becomes, and a broken one would lose the error
// that ResolveFully() gives it.
TEST(ResolvedNow, OnlyWhatNeedsNoWaiting) {
  auto io = kj::setupAsyncIo();
  capnp::Capability::Client object(kj::heap<Plain>());
  auto pending = kj::newPromiseAndFulfiller<capnp::Capability::Client>();
  auto settled = kj::newPromiseAndFulfiller<capnp::Capability::Client>();
  capnp::Capability::Client settledRef(kj::mv(settled.promise));
  settled.fulfiller->fulfill(kj::cp(object));
  settledRef.whenResolved().wait(io.waitScope);
  struct Case {
    const char* what;
    capnp::Capability::Client cap;
    bool atOnce;
    rpc::OwnerKind kind;  // when at once
  };
  Case cases[] = {
      {"an object passed directly", object, true, rpc::OwnerKind::ThisProcess},
      {"a null reference", nullptr, true, rpc::OwnerKind::None},
      {"a promise not yet resolved", kj::mv(pending.promise), false, {}},
      {"a promise resolved to the object", settledRef, true, rpc::OwnerKind::ThisProcess},
      {"a broken reference", capnp::Capability::Client(capnp::newBrokenCap("gone")), false, {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    KJ_IF_MAYBE(resolved, rpc::ResolvedNow(c.cap)) {
      EXPECT_TRUE(c.atOnce);
      EXPECT_EQ(rpc::OwnerKindOf(*resolved), c.kind);
      if (c.kind == rpc::OwnerKind::ThisProcess) {
        EXPECT_EQ(rpc::ExporterOf(*resolved), rpc::ExporterOf(object));
      }
    } else {
      EXPECT_FALSE(c.atOnce);
    }
  }
}

}  // namespace
