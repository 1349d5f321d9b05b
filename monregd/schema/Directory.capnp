@0xd00656ee3410b3e2;
using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("monreg");
using TeleoMon = import "TeleoMon.capnp";

interface Directory extends(TeleoMon.Registry) {
  lookup @0 (id :Text) -> (entry :Entry);
  # The entry under `id`; `entry.present` is false when there is none. `entry.obj` is set when the
  # entry holds an object.
  entries @1 (prefix :Text) -> (entries :List(Entry));
  # The entries whose id starts with `prefix` ("" for all), sorted by id, without `obj`.
  watch @2 (prefix :Text, watcher :Watcher) -> (subscription :Subscription);
  # From now on, `watcher.changed` hears of every change to an id that starts with `prefix`.
  status @3 () -> (status :Status);
  entriesFrom @4 (prefix :Text, after :Text, limit :UInt32) -> (entries :List(Entry), more :Bool);
  # The entries whose id starts with `prefix` and sorts after `after` ("" for the first), sorted by
  # id, at most `limit` (0 means as many as fit one message), without `obj`.
}

struct Entry {
  id @0 :Text;
  present @1 :Bool;
  hasObject @2 :Bool;
  obj @3 :TeleoMon.T;
  holder @4 :Peer;         # the principal that registered it: who may replace it
  exporter @5 :Peer;       # the process whose death removes it; unset without object
  ageMs @6 :UInt64;        # since it was last registered
}

struct Peer {
  uid @0 :UInt32;          # 0xffffffff when unknown
  pid @1 :UInt32;          # 0 when unknown
  address @2 :Text;        # "unix", "127.0.0.1:53122", "monregd" for the daemon's own objects, ...
}

interface Watcher {
  changed @0 (changes :List(Change), initial :Bool) -> stream;
  ended @1 (reason :Text);
  # The daemon ended the watch and says why (the watcher fell too far behind, or took no batch in
  # time): nothing more comes. Watch again for a fresh snapshot.
}

struct Change {
  id @0 :Text;
  kind @1 :Kind;
  hasObject @2 :Bool;
  enum Kind { registered @0; removed @1; }
}

interface Subscription {}  # dropping it ends the watch

struct Status {
  version @0 :Text;
  uptimeMs @1 :UInt64;
  entries @2 :UInt64;
  connections @3 :UInt64;
  registrations @4 :UInt64;       # since start
  removalsClosed @5 :UInt64;      # owners whose connection closed
  removalsHeartbeat @6 :UInt64;   # owners found silent
  peersCutOff @7 :UInt64;         # peers disconnected by a limit
  watches @8 :UInt64;
  limits @9 :LimitsInForce;       # the daemon's limits, as its settings made them
  refusals @10 :UInt64;           # calls refused by a quota or a limit
  tlsHandshakesFailed @11 :UInt64;
  connectionsRefused @12 :UInt64; # closed at once at their user's cap (counted in peersCutOff too)
  logRecordsDropped @13 :UInt64;  # trace records lost: queue full, or the destination too slow
  logRecordsLeftOut @14 :UInt64;  # trace records the rate limit left out
}

struct LimitsInForce {
  # The limits table of monregd(8): for everyone, then per user (root too
  # unless `rootExempt`), then the RPC layer's and the metrics endpoint's.
  maxIdBytes @0 :UInt64;
  maxEntries @1 :UInt64;
  maxTotalIdBytes @2 :UInt64;
  entriesPerUser @3 :UInt64;
  idBytesPerUser @4 :UInt64;
  callsPerUser @5 :UInt64;
  connectionsPerUser @6 :UInt64;  # 0: no bound
  watchesPerUser @7 :UInt64;
  rootExempt @8 :Bool;
  maxMessageBytes @9 :UInt64;
  maxQueuedBytes @10 :UInt64;
  metricsConnectionsPerUser @11 :UInt64;
  maxMetricsConnections @12 :UInt64;
  metricsWriteTimeoutMs @13 :UInt64;
  bytesPerUser @14 :UInt64;       # memory held for one user
  maxHeldBytes @15 :UInt64;       # memory held for everyone
  tlsHandshakes @16 :UInt64;      # TLS handshakes under way at once
  tlsHandshakesPerSource @17 :UInt64;
}
