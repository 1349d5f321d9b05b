// The server's default bounds agree with one another: none cuts a peer off
// for what another one allows.
#include "runtime/rpc/Server.h"

#include <gtest/gtest.h>

namespace {

TEST(ServerOptions, DefaultsAgreeWithOneAnother) {
  const rpc::ServerOptions options;
  // The largest reply a peer may be sent fits in its reply queue.
  EXPECT_GE(options.maxQueuedBytes, options.maxMessageWords * 8);
  // A silent peer is pinged before it is dead, and the heartbeat looks
  // between the two.
  EXPECT_LT(options.pingAfter, options.deadAfter);
  EXPECT_LT(options.heartbeatTick, options.deadAfter - options.pingAfter);
  // A silent TLS connection goes before a stalled handshake would, and one
  // source cannot take every handshake slot.
  EXPECT_LT(options.handshakeFirstByte, options.handshakeTimeout);
  EXPECT_LT(options.handshakesPerSource, options.maxHandshakes);
}

}  // namespace
