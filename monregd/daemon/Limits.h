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
//   a full registry's list <= a user's memory budget <= the daemon's, so
//   that any user may be answered the longest list;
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
#include <utility>
#include <vector>

#include "Metrics.h"
#include "runtime/rpc/Server.h"

namespace TMonRegistrySvr {

// A reply's size, estimated from what it holds. The RPC layer takes a size
// hint of at most 1 Mi words for a message's first segment, so a larger
// reply spans segments, and an object that lands outside the segment of the
// pointer to it takes one word more, a far pointer's landing pad. Every
// object is counted with that word.
constexpr std::uint64_t kLandingPadWords = 1;

// Words a Text of `bytes` bytes takes in a message: its characters and NUL,
// padded to a word, and a landing pad.
constexpr std::uint64_t TextWords(std::uint64_t bytes) { return (bytes + 1 + 7) / 8 + kLandingPadWords; }

// An upper bound, in words, of the reply to `list` of `entries` ids of
// `idBytes` bytes in all: a pointer and the text per id (sum of TextWords
// <= idBytes / 8 + 2 * entries), and the message's own frame.
constexpr std::uint64_t kReplyFrameWords = 64;
constexpr std::uint64_t ListReplyWords(std::uint64_t entries, std::uint64_t idBytes) {
  return kReplyFrameWords + entries + (idBytes / 8 + entries * (1 + kLandingPadWords));
}

// Words of an Entry in a list beside its id and its peers, and of a Peer
// with its address, its landing pad included.
constexpr std::uint64_t kEntryWords = 6;
constexpr std::uint64_t kPeerWords = 2;
constexpr std::uint64_t PeerWords(std::uint64_t addressBytes) {
  return kPeerWords + kLandingPadWords + TextWords(addressBytes);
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
  // Bytes the daemon holds for one user, and for everyone (root counted in
  // the daemon's alone when rootExempt): replies not yet taken on all of
  // its connections, changes its watches have yet to hear, its calls in
  // flight. Past its budget a user's peers are not read from, a large
  // reply or a watch is refused by name, and a watch that falls further
  // behind ends, saying so. The entries themselves are bounded above.
  std::uint64_t bytesPerUser = 64u << 20;
  std::uint64_t maxHeldBytes = 256u << 20;
  bool rootExempt = true;
  // The metrics endpoint (MONREGD_METRICS): connections per user (uid on
  // this host, else source address) and in all, and the time a response may
  // take to be written. Each metrics connection holds a descriptor, so these
  // keep scrapers from taking those the registry's clients need.
  std::uint64_t metricsConnectionsPerUser = 8;
  std::uint64_t maxMetricsConnections = 64;
  std::uint64_t metricsWriteTimeoutMs = 10000;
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
  // The bounds its metrics endpoint runs with.
  MetricsBounds metricsBounds() const;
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
         l.maxIdBytes <= l.idBytesPerUser && l.watchesPerUser > 0 &&
         ListReplyWords(l.maxEntries, l.maxTotalIdBytes) * 8 <= l.bytesPerUser && l.bytesPerUser <= l.maxHeldBytes &&
         l.metricsConnectionsPerUser > 0 &&
         l.metricsConnectionsPerUser <= l.maxMetricsConnections && l.metricsWriteTimeoutMs > 0 &&
         l.tlsHandshakesPerSource > 0 && l.tlsHandshakesPerSource <= l.tlsHandshakes;
}
static_assert(Consistent(Limits{}), "the default limits contradict each other");

// Every limit as the environment sets it: its variable and its value.
std::vector<std::pair<std::string, std::string>> LimitSettings(const Limits& limits);

// The defaults, with what `getenv` sets laid over them (MONREGD_MAX_ID_BYTES,
// ...: see Limits.cpp's table); checked. Throws LimitsError.
Limits LimitsFromEnvironment(const std::function<const char*(const char*)>& getenv);

}  // namespace TMonRegistrySvr
