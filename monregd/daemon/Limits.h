// The daemon's limits, in one table: what bounds the whole registry, what
// bounds each user, and the RPC layer's bounds that must agree with them.
//
// The relations that must hold, checked at build time for the defaults and
// at start for what the environment sets:
//   a `list` of a registry filled to capacity <= the largest message
//       (clients read with Cap'n Proto's default of 64 MiB, and the daemon
//       sends nothing larger than it would accept itself);
//   the reply queue's bound >= the largest message, so that the client
//       of the largest reply is not cut off while it reads it;
//   an id's length <= the per-user and the total id bytes;
//   0 < TLS handshakes per source <= TLS handshakes in all.
//
// Bounds in time that are not settings, and what follows from them:
//   a reply or heartbeat ping gathered for a peer waits at most
//       rpc::MeteredStream::kFlushBound (200 us) of the loop's time before it
//       is handed to the socket, then at most until the loop's next poll
//       (every 32 events), whatever else the loop does: a call is answered
//       within a few events' time of its arrival (under floods of TLS
//       handshakes or /metrics requests: milliseconds, and 150 ms at most,
//       where the tests hold it);
//   a TLS connection that has sent no byte is dropped after
//       ServerOptions::handshakeFirstByte (2 s), any unfinished handshake
//       after ServerOptions::handshakeTimeout (5 s).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "runtime/rpc/Server.h"

namespace TMonRegistrySvr {

// Words a Text of `bytes` bytes takes in a message, its NUL included.
constexpr std::uint64_t TextWords(std::uint64_t bytes) { return (bytes + 1 + 7) / 8; }

// An upper bound, in words, of the reply to `list` of `entries` ids of
// `idBytes` bytes in all: a pointer and the padded text per id
// (sum of TextWords <= idBytes / 8 + entries), and the message's own frame.
constexpr std::uint64_t kReplyFrameWords = 64;
constexpr std::uint64_t ListReplyWords(std::uint64_t entries, std::uint64_t idBytes) {
  return kReplyFrameWords + entries + (idBytes / 8 + entries);
}

// The largest message either side may send, in words: Cap'n Proto's default
// reading limit, which clients use.
constexpr std::uint64_t kMaxMessageWords = 8 * 1024 * 1024;
// Replies queued for one peer, beyond the largest reply: room for the many
// small replies of a client that pipelines calls.
constexpr std::uint64_t kQueueSlackBytes = 16 * 1024 * 1024;

struct Limits {
  // The whole daemon, for everyone.
  std::uint64_t maxIdBytes = 1024;              // one id's length
  std::uint64_t maxEntries = 1024 * 1024;       // entries in all
  std::uint64_t maxTotalIdBytes = 32 * 1024 * 1024;  // bytes of all ids together
  // Each user (principal account), root excepted when rootExempt.
  std::uint64_t entriesPerUser = 4096;
  std::uint64_t idBytesPerUser = 1024 * 1024;
  std::uint64_t callsPerUser = 4096;        // calls in flight, from arrival to return
  std::uint64_t connectionsPerUser = 1024;  // open connections
  std::uint64_t watchesPerUser = 256;       // watches open
  bool rootExempt = true;
  // TLS handshakes under way, in all and from one source address (an IPv6
  // /64): a host's silent connections hold at most its share, each for the
  // first-byte deadline (ServerOptions::handshakeFirstByte) at most.
  std::uint64_t tlsHandshakes = 4096;
  std::uint64_t tlsHandshakesPerSource = 64;

  // The RPC layer's bounds that follow from these.
  static constexpr std::uint64_t maxMessageWords() { return kMaxMessageWords; }
  static constexpr std::uint64_t maxQueuedBytes() { return kMaxMessageWords * 8 + kQueueSlackBytes; }

  // The options the daemon's server runs with.
  rpc::ServerOptions serverOptions() const;
};

// A relation above that does not hold, or a setting that cannot be read;
// names the setting.
struct LimitsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws LimitsError when a relation does not hold.
void Check(const Limits& limits);

constexpr bool Consistent(const Limits& l) {
  return ListReplyWords(l.maxEntries, l.maxTotalIdBytes) <= l.maxMessageWords() &&
         l.maxMessageWords() * 8 <= l.maxQueuedBytes() && l.maxIdBytes > 0 && l.maxIdBytes <= l.maxTotalIdBytes &&
         l.maxIdBytes <= l.idBytesPerUser && l.watchesPerUser > 0 && l.tlsHandshakesPerSource > 0 &&
         l.tlsHandshakesPerSource <= l.tlsHandshakes;
}
static_assert(Consistent(Limits{}), "the default limits contradict each other");

// The defaults, with what `getenv` sets laid over them (MONREGD_MAX_ID_BYTES,
// ...: see Limits.cpp's table); checked. Throws LimitsError.
Limits LimitsFromEnvironment(const std::function<const char*(const char*)>& getenv);

}  // namespace TMonRegistrySvr
