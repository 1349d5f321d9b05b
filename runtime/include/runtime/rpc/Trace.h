// A trace for operators: structured records of what the server did to whom
// (a peer cut off, an owner found dead, a call refused, a handshake failed),
// for whoever has to explain a lost entry or a refused client.
//
// Recording never waits: a record is counted, checked against the level and
// the rate limit, and queued, all under one short lock; a thread of the
// trace's own writes the queue to its destination (the journal's socket, a
// stream). The queue is bounded: a record that finds it full, or that the
// destination does not take in time, is dropped and counted. Records of the
// warning kinds that any peer can cause (refusals, failed handshakes,
// connections refused) are rate-limited per user and kind: one per window,
// and at the window's end one that says how many were left out.
//
// Every record is counted by kind, whatever the level or the rate limit, so
// that status reports show each kind even with no destination at all.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/rpc/Principal.h"

namespace rpc {

// From the most to the least severe: a trace at one level writes the records
// of that level and the more severe ones.
enum class TraceLevel : std::uint8_t { Error, Warning, Info, Debug };

enum class TraceEvent : std::uint8_t {
  Failed,             // error: the daemon cannot start or go on
  Start,              // info: serving; its endpoints and settings
  Stop,               // info: ending, on a signal
  CutOff,             // info: a peer disconnected by a limit
  OwnerDead,          // info: a peer that owns entries found dead by the heartbeat
  Refused,            // warning, rate-limited: a call refused by a quota or limit
  TlsFailed,          // warning, rate-limited: a TLS handshake that failed
  ConnectionRefused,  // warning, rate-limited: a connection closed at its user's cap
  LibraryError,       // warning, rate-limited: a message of the RPC or HTTP library
  LeftOut,            // warning: records of one kind and user the rate limit left out
  Registered,         // debug: an entry registered
  Removed,            // debug: an entry removed
};
inline constexpr std::size_t kTraceEvents = 12;

// The name records carry ("cut-off", "owner-dead", ...).
std::string_view TraceEventName(TraceEvent event);
TraceLevel TraceEventLevel(TraceEvent event);
// Whether the rate limit applies to records of `event`.
bool TraceEventRateLimited(TraceEvent event);
// "error", "warning", "info", "debug"; none for another text.
std::optional<TraceLevel> ParseTraceLevel(std::string_view text);
std::string_view TraceLevelName(TraceLevel level);

// One more field of a record: its name in capitals, without the trace's
// prefix ("ENDPOINT"), and its value.
struct TraceField {
  std::string name;
  std::string value;
};

// One record. Empty texts are fields the record does not have. Values are
// raw: each destination escapes them as it must.
struct TraceRecord {
  explicit TraceRecord(TraceEvent event) : event(event) {}
  TraceEvent event;
  std::string message;  // a sentence for people
  std::string id;       // the entry concerned
  std::string user;     // the account concerned ("uid:1000", "cn:NAME"); what the rate limit counts by
  std::string peer;     // the peer's address, and pid where known
  std::string limit;    // the bound that decided
  std::optional<std::uint64_t> count;
  std::vector<TraceField> more;
};

// `principal`'s user and address in `record`.
void SetPeer(TraceRecord& record, const Principal& principal);
// The host part of an address as Principal writes it ("10.0.0.1:4000" gives
// "10.0.0.1", "[::1]:4000" "::1"): whom a record is about when no user is
// known yet.
std::string AddressHost(std::string_view address);

// The record as a journal entry in the journal's native protocol, with
// fields named `prefix` + name (MONREGD_EVENT=...), MESSAGE, PRIORITY and
// SYSLOG_IDENTIFIER=`identifier`.
std::string JournalEntry(const TraceRecord& record, std::string_view identifier, std::string_view prefix);
// The record as one line of text, newline included:
//   IDENTIFIER: LEVEL: EVENT[ name=value]...: MESSAGE
// with every value and the message escaped as runtime::EscapeText does, and a
// value that holds a space or a quote, or is empty, in double quotes.
std::string TraceLine(const TraceRecord& record, std::string_view identifier);

// Where records go. write() runs on the trace's own thread only, and may
// block; it returns false when the record could not be written.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual bool write(const TraceRecord& record) = 0;
};

// The journal's datagram socket at `path`; a datagram it does not take within
// a second is dropped. Never fails: a journal that is not there drops every record.
std::unique_ptr<TraceSink> JournalSink(std::string path, std::string identifier);
// One line each (TraceLine) to descriptor `fd`, which stays the caller's.
std::unique_ptr<TraceSink> StreamSink(int fd, std::string identifier);

// The rate limit's arithmetic, a pure function of the times it is given.
// A key (a kind and a user) may pass one record per window: the first opens
// a window; those that come before its end are left out and counted; at its
// end, if any were, a summary takes the next window's place (so a steady
// flood gives one record per window), else the key is forgotten. At most
// `maxKeys` keys are followed; past them, records of further users share one
// key of their kind with no user.
class TraceRateLimit final {
 public:
  using Clock = std::chrono::steady_clock;
  TraceRateLimit(Clock::duration window, std::size_t maxKeys) : window_(window), maxKeys_(maxKeys) {}

  struct LeftOut {
    TraceEvent event;
    std::string user;
    std::uint64_t count;
  };
  // Whether a record of `event` about `user` may pass at `now`. Summaries of
  // the windows over by `now` are added to `due` first.
  bool admit(TraceEvent event, std::string_view user, Clock::time_point now, std::vector<LeftOut>& due);
  // Adds to `due` the summaries of the windows over by `now`.
  void expire(Clock::time_point now, std::vector<LeftOut>& due);
  // Adds to `due` the summaries of every open window, and closes them all.
  void closeAll(std::vector<LeftOut>& due);
  // When the earliest window ends, if any is open.
  std::optional<Clock::time_point> nextEnd() const;

 private:
  struct Window {
    Clock::time_point end;
    std::uint64_t leftOut = 0;
  };
  static std::string Key(TraceEvent event, std::string_view user);

  const Clock::duration window_;
  const std::size_t maxKeys_;
  std::unordered_map<std::string, Window> windows_;
  // Keys in the order their windows end: every window ends one window after
  // it opens, and they open in time order.
  std::deque<std::string> order_;
};

// A setting of the trace that cannot be used; what() names it.
struct TraceSettingError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Trace final {
 public:
  struct Options {
    TraceLevel level = TraceLevel::Info;
    std::size_t maxQueued = 1024;  // records waiting for the destination
    std::chrono::milliseconds window = std::chrono::minutes(1);
    std::size_t maxRateKeys = 4096;
  };

  // Writes nothing; counts every record.
  Trace();
  // Writes to `sink`, on a thread of its own.
  Trace(std::unique_ptr<TraceSink> sink, Options options);
  // Writes what is queued first: a destination that blocks for ever holds
  // this up (the journal's does not).
  ~Trace();
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  // Whether a record of `event` would be written, by its level: a caller
  // whose record costs something to make may skip it (giving up its count).
  bool wants(TraceEvent event) const { return sink_ != nullptr && TraceEventLevel(event) <= options_.level; }
  // Counts the record, and queues it unless its level, the rate limit or a
  // full queue keeps it out. Any thread; never waits for the destination.
  void record(TraceRecord record);

  // Records of `event` so far, written or not.
  std::uint64_t count(TraceEvent event) const { return counts_[static_cast<std::size_t>(event)].load(); }
  // Records lost: the queue was full, or the destination did not take them.
  std::uint64_t dropped() const { return dropped_.load(); }
  // Records the rate limit left out.
  std::uint64_t leftOut() const { return leftOut_.load(); }

  // Queues the summaries of the records the rate limit has left out so far,
  // without waiting for their windows to end: before the daemon stops.
  void summarize();
  // Waits until every record queued is written, or `timeout` has passed;
  // whether it was.
  bool flush(std::chrono::milliseconds timeout);

 private:
  void run();
  // Under the lock.
  void enqueue(TraceRecord record);
  void queueSummaries(const std::vector<TraceRateLimit::LeftOut>& due);

  const std::unique_ptr<TraceSink> sink_;
  const Options options_;
  std::array<std::atomic<std::uint64_t>, kTraceEvents> counts_{};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> leftOut_{0};

  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;     // the writer: a record, a window's end, or the end
  std::condition_variable written_;  // flush(): the queue is empty
  TraceRateLimit rateLimit_;
  std::deque<TraceRecord> queue_;
  bool writing_ = false;  // the writer holds a record taken from the queue
  bool stopping_ = false;
  std::thread writer_;  // last: it starts once everything above exists
};

}  // namespace rpc
