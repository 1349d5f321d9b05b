// The serving side of the distributed-object runtime.
//
// A Server runs one event-loop thread that accepts connections, serves every
// remote call and delivers death notifications. The thread that creates the
// Server only starts it: listen() and publish() run their work on the loop
// thread and return when it is done.
//
// Each connection gets its own RPC system, whose bootstrap object is the
// name service: it resolves the names published here. A heartbeat pings
// every peer that has been silent for a while and declares it dead after
// a longer silence, so that a stopped or hung process loses its objects too.
#pragma once

#include <capnp/capability.h>
#include <kj/function.h>
#include <kj/time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/rpc/DeathNotifier.h"
#include "runtime/rpc/Endpoint.h"
#include "runtime/rpc/ListenSocket.h"

namespace rpc {

struct ServerOptions {
  // A peer silent this long is pinged; silent this long in all is dead.
  kj::Duration pingAfter = 3 * kj::SECONDS;
  kj::Duration deadAfter = 9 * kj::SECONDS;
  // How often the heartbeat looks at the peers.
  kj::Duration heartbeatTick = 250 * kj::MILLISECONDS;
  // Largest message a peer may send, in 8-byte words.
  std::uint64_t maxMessageWords = 512 * 1024;
  // Replies queued for a peer that does not read them, before it is cut off.
  std::size_t maxQueuedBytes = 16 * 1024 * 1024;
};

class Server final {
 public:
  explicit Server(ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting connections at `endpoint`; throws ListenFailure.
  void listen(const Endpoint& endpoint);

  // Calls `make` on the loop thread and publishes what it returns under
  // `name`, replacing an earlier object of that name. Exceptions of `make`
  // pass to the caller.
  using Factory = kj::Function<capnp::Capability::Client(DeathNotifier&)>;
  void publish(std::string name, Factory make);

 private:
  class State;
  class Loop;
  kj::Own<Loop> loop_;
};

}  // namespace rpc
