// The serving side of the distributed-object runtime.
//
// A Server runs one event-loop thread that accepts connections, serves every
// remote call and delivers death notifications. The thread that creates the
// Server only starts it: listen() and publish() run their work on the loop
// thread and return when it is done.
//
// Each connection gets its own RPC system, whose bootstrap object is the
// name service: it resolves the names published here. A heartbeat pings
// every peer that exports an object some watch holds once it has been silent
// for a while, and declares it dead after a longer silence, so that a
// stopped or hung process loses its objects too. Other peers are never
// pinged: their death changes nothing, and the limits bound what they hold.
#pragma once

#include <capnp/capability.h>
#include <kj/async-io.h>
#include <kj/function.h>
#include <kj/io.h>
#include <kj/time.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/rpc/DeathNotifier.h"
#include "runtime/rpc/Endpoint.h"
#include "runtime/rpc/ListenSocket.h"
#include "runtime/rpc/MemoryBudget.h"
#include "runtime/rpc/Principal.h"
#include "runtime/rpc/Trace.h"

namespace rpc {

class TlsSettings;

// Silence is counted from the last bytes received from a peer, only while the
// server waits to read from it, and less the time the loop itself was held up
// (a tick of the heartbeat that comes late), up to half of it: a busy or
// suspended daemon pings every peer before it declares one dead, and a
// stopped peer is dead within twice deadAfter however loaded the daemon.
// Neither a ping still in the daemon's own buffer nor a peer's bytes waiting
// unread in its socket count as the peer's silence.
struct ServerOptions {
  // A peer silent this long is pinged; silent this long in all is dead.
  kj::Duration pingAfter = 3 * kj::SECONDS;
  kj::Duration deadAfter = 9 * kj::SECONDS;
  // How often the heartbeat looks at the peers: those that export a watched
  // object, and any other from its latest read, write or watch until a look
  // finds it read from with nothing queued. An idle peer costs no tick.
  kj::Duration heartbeatTick = 250 * kj::MILLISECONDS;
  // Largest message a peer may send, in 8-byte words: 64 MiB, Cap'n Proto's
  // own default, which clients read with. It bounds the replies as well,
  // since Cap'n Proto sends no message larger than it would accept: the
  // largest list of ids is this size (about 2 million ids of 16 bytes).
  static constexpr std::uint64_t kDefaultMaxMessageWords = 8 * 1024 * 1024;
  std::uint64_t maxMessageWords = kDefaultMaxMessageWords;
  // Replies queued for a peer that does not read them: past either bound, or
  // when the oldest has waited deadAfter, the peer is cut off. Checked before
  // every read from the peer, so a peer that sends without reading meets
  // the bound within one read. The default holds the largest message, and
  // 16 MiB beyond it for the many small replies of a client that pipelines
  // its calls. Whoever raises maxMessageWords raises this with it.
  static constexpr std::size_t kQueueSlackBytes = 16 * 1024 * 1024;
  std::size_t maxQueuedBytes = kDefaultMaxMessageWords * 8 + kQueueSlackBytes;
  std::size_t maxQueuedMessages = 8192;
  // Words of a peer's calls still unanswered past which its further messages
  // wait unread (the RPC system's flow limit): 1 MiB, some 3,400 registers
  // of objects still to be resolved, which hold about 19 MB of the daemon's.
  // Such calls may wait for the peer's own later messages, such as the
  // resolution of those objects: a peer held back this way with none of its
  // calls returning for maxHeldBack is cut off. While it is held back, its
  // silence does not count.
  std::size_t maxCallWords = 128 * 1024;
  kj::Duration maxHeldBack = 30 * kj::SECONDS;
  // A TLS handshake not done this long after the accept is dropped; one
  // whose peer has sent no byte this sooner deadline after it, too: a client
  // sends its first bytes at once, and a lost segment is sent again within
  // about a second.
  kj::Duration handshakeTimeout = 5 * kj::SECONDS;
  kj::Duration handshakeFirstByte = 2 * kj::SECONDS;
  // TLS handshakes under way at once, in all and from one source address
  // (an IPv6 /64): one more is closed as soon as it is accepted. Handshakes
  // take milliseconds each, so a source's bound is room for many clients
  // starting together, while the silent connections of a few hosts cannot
  // take every slot.
  std::size_t maxHandshakes = 4096;
  std::size_t handshakesPerSource = 64;
  // Connections open at once per account (Principal::account()); one more
  // is closed as soon as it is accepted. 0: no bound. 1,024 leaves a user
  // room for many clients while 20,000 connections of one user cannot stall
  // the others.
  std::size_t connectionsPerAccount = 1024;
  // Root on this host is held to no per-account bound, so that the host's own
  // services are never refused.
  bool exemptPrivileged = true;
  // Bytes held for each user's peers (replies they have not taken, messages
  // being built for them), and for everyone's: while a user is past its
  // budget, nothing more is read from its peers (MemoryBudget.h). Services
  // charge what they hold for a user to the same budget.
  // exemptPrivileged decides whether root is held to the total alone.
  MemoryBounds memory;
};

// What the server counts, for status reports. Read on the loop thread.
struct ServerCounters {
  std::uint64_t connections = 0;        // open now
  std::uint64_t removalsClosed = 0;     // peers that exported watched objects and whose connection closed
  std::uint64_t removalsHeartbeat = 0;  // such peers found silent by the heartbeat
  std::uint64_t peersCutOff = 0;        // peers disconnected by a limit
};

// What a published service may use of the server. Lives on the loop thread
// as long as the server.
class ServerContext {
 public:
  virtual DeathNotifier& notifier() = 0;
  virtual const ServerCounters& counters() const = 0;
  // The loop's I/O, for a service that serves more than RPC (metrics, say).
  virtual kj::AsyncIoContext& io() = 0;
  // The budget that the bytes held for each user are charged to.
  virtual MemoryBudget& memory() = 0;
  // Where the server records what it did to its peers; the service may
  // record there too.
  virtual Trace& trace() = 0;

 protected:
  ~ServerContext() = default;
};

// An object published under a name that each user's connections reach
// through a view of the user's own, made on the first look-up of the name by
// any of them: the view knows who the peer is (its account, its privilege),
// so the service can tell its callers apart.
class Service {
 public:
  virtual ~Service() noexcept(false) = default;  // as kj's own: members may throw
  // The object the connections of `peer`'s user get for the name; `peer` is
  // the principal of the first of them to look it up. Called on the loop
  // thread, once per user while any of its connections holds the view.
  virtual capnp::Capability::Client connect(PrincipalRef peer) = 0;
};

class Server final {
 public:
  // Records what it does to its peers in `trace`, which must outlive it;
  // without one, in a trace of its own that writes nothing.
  explicit Server(ServerOptions options = {}, Trace* trace = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts accepting connections at `endpoint`; throws ListenFailure.
  void listen(const Endpoint& endpoint);
  // The same over TLS with `tls`'s server side: each connection is served
  // once its handshake is done, with its certificate's principal.
  void listen(const Endpoint& endpoint, const TlsSettings& tls);

  // Starts accepting connections on `listening`, a socket already bound and
  // listening (one passed in by a service manager, say). It is made
  // non-blocking and close-on-exec here.
  void serve(kj::AutoCloseFd listening);
  void serve(kj::AutoCloseFd listening, const TlsSettings& tls);

  // Calls `make` on the loop thread and publishes what it returns under
  // `name`, replacing an earlier object of that name. Exceptions of `make`
  // pass to the caller.
  using Factory = kj::Function<capnp::Capability::Client(DeathNotifier&)>;
  void publish(std::string name, Factory make);

  // Calls `make` on the loop thread and publishes the service it returns
  // under `name`: each connection that looks the name up gets its own view.
  using ServiceFactory = kj::Function<kj::Own<Service>(ServerContext&)>;
  void publishService(std::string name, ServiceFactory make);

  // Serves a peer over `socket`, an already connected stream socket, as if it
  // had been accepted.
  void adopt(kj::AutoCloseFd socket);

 private:
  class State;
  class Loop;
  std::unique_ptr<Trace> ownTrace_;  // when none was given
  kj::Own<Loop> loop_;
};

}  // namespace rpc
