/*
 * Takes trace records into a bounded queue, from which one writer thread hands them to a sink: the
 * journal's datagram socket or a file descriptor. A record passes the level check, then the rate
 * limit, then the queue's bound, and is counted as left out or dropped if the last two stop it.
 * Repeats of a rate-limited event within a window are only counted, and the writer sends that
 * count as a summary once the window ends. One mutex guards the queue and the windows, and is
 * released while the sink writes. Before destruction, summarize() is needed for the counts of
 * windows still open.
 */
#include "runtime/rpc/Trace.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/Escape.h"

namespace rpc {
namespace {

struct EventInfo {
  std::string_view name;
  TraceLevel level;
  bool rateLimited;
};

// Indexed by the event's numeric value, so the rows must stand in the order of the enumerators.
constexpr EventInfo kEvents[kTraceEvents] = {
    {"failed", TraceLevel::Error, false},
    {"start", TraceLevel::Info, false},
    {"stop", TraceLevel::Info, false},
    {"cut-off", TraceLevel::Info, false},
    {"owner-dead", TraceLevel::Info, false},
    {"refused", TraceLevel::Warning, true},
    {"tls-failed", TraceLevel::Warning, true},
    {"connection-refused", TraceLevel::Warning, true},
    {"library-error", TraceLevel::Warning, true},
    {"left-out", TraceLevel::Warning, false},
    {"registered", TraceLevel::Debug, false},
    {"removed", TraceLevel::Debug, false},
};

// This table and the priorities below are both indexed by TraceLevel, and ParseTraceLevel() turns
// an index back into a level: all three must keep one order.
constexpr std::string_view kLevelNames[] = {"error", "warning", "info", "debug"};
// syslog's priorities, which the journal uses.
constexpr int kPriorities[] = {3, 4, 6, 7};

const EventInfo& Info(TraceEvent event) { return kEvents[static_cast<std::size_t>(event)]; }

// The fields every record may have, by name, in the order they are written.
template <class Each>
void ForEachField(const TraceRecord& record, Each&& each) {
  // The event goes out for every record; other fields only when set, so a reader never meets an
  // empty ID or USER. The views passed on may point at temporaries, as COUNT's does, and hold only
  // during the call.
  each("EVENT", TraceEventName(record.event));
  if (!record.id.empty()) each("ID", record.id);
  if (!record.user.empty()) each("USER", record.user);
  if (!record.peer.empty()) each("PEER", record.peer);
  if (!record.limit.empty()) each("LIMIT", record.limit);
  if (record.count) each("COUNT", std::to_string(*record.count));
  for (const TraceField& field : record.more) each(field.name, field.value);
}

// One field of the journal's native protocol: NAME=value and a newline, or,
// for a value that holds a newline, NAME, a newline, the value's length as
// 64 bits little-endian, the value and a newline.
void AppendJournalField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name);
  if (value.find('\n') == std::string_view::npos) {
    out += '=';
    out.append(value);
    out += '\n';
    return;
  }
  out += '\n';
  // The lowest byte goes first whatever the host's byte order: a value of 300 bytes is written as
  // 2c 01 and six zero bytes.
  std::uint64_t size = value.size();
  for (int i = 0; i < 8; ++i) {
    out += static_cast<char>(size & 0xff);
    size >>= 8;
  }
  out.append(value);
  out += '\n';
}

// Appends a value for the one-line form. An empty value is written as "" and one with a space or a
// quote is quoted, so that a reader can tell where it ends: say "hi" becomes "say \"hi\"".
void AppendLineValue(std::string& out, std::string_view value) {
  const std::string escaped = runtime::EscapeText(value);
  const bool quoted = escaped.empty() || escaped.find_first_of(" \"") != std::string::npos;
  if (!quoted) {
    out += escaped;
    return;
  }
  out += '"';
  for (const char c : escaped) {
    if (c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// Sends each record as one datagram to the journal's Unix socket. Construction never fails:
// without a socket or a usable path, each write() returns false.
class Journal final : public TraceSink {
 public:
  Journal(std::string path, std::string identifier) : identifier_(std::move(identifier)) {
    prefix_ = identifier_;
    // Only ASCII letters change, whatever the locale: the identifier "rpc" gives the prefix
    // "RPC_", and so fields such as RPC_USER.
    for (char& c : prefix_) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    prefix_ += '_';
    address_.sun_family = AF_UNIX;
    // Strictly less, to leave room for the terminating null, which the length below counts and the
    // zeroed address supplies. A longer path leaves the length 0, which write() refuses.
    if (path.size() < sizeof address_.sun_path) {
      std::memcpy(address_.sun_path, path.data(), path.size());
      addressLength_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    }
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (socket_ >= 0) {
      const timeval timeout{1, 0};
      ::setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    }
  }
  ~Journal() override {
    if (socket_ >= 0) ::close(socket_);
  }

  // The address is given at every send, so that a journal that restarts is
  // found again. A journal that took nothing for the send timeout is slow:
  // until it takes a record again, each is offered without waiting, so
  // that a slow journal costs dropped records, not a second each.
  bool write(const TraceRecord& record) override {
    if (socket_ < 0 || addressLength_ == 0) return false;
    const std::string entry = JournalEntry(record, identifier_, prefix_);
    for (;;) {
      const ssize_t sent = ::sendto(socket_, entry.data(), entry.size(), MSG_NOSIGNAL | (slow_ ? MSG_DONTWAIT : 0),
                                    reinterpret_cast<const sockaddr*>(&address_), addressLength_);
      if (sent >= 0) {
        slow_ = false;
        return true;
      }
      if (errno == EINTR) continue;
      // With the blocking send this means the timeout ran out; once slow, that the socket had no
      // room just now. Only a successful send clears the flag.
      if (errno == EAGAIN || errno == EWOULDBLOCK) slow_ = true;
      return false;
    }
  }

 private:
  const std::string identifier_;
  std::string prefix_;
  sockaddr_un address_{};
  socklen_t addressLength_ = 0;
  int socket_ = -1;
  bool slow_ = false;
};

// Writes each record as a text line to a descriptor that it borrows: nothing here closes it, so it
// must stay open as long as the sink is used.
class Stream final : public TraceSink {
 public:
  Stream(int fd, std::string identifier) : fd_(fd), identifier_(std::move(identifier)) {}

  bool write(const TraceRecord& record) override {
    const std::string line = TraceLine(record, identifier_);
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      // Zero counts as failure too, since retrying a write that makes no progress could loop
      // forever.
      if (n <= 0) return false;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

 private:
  const int fd_;
  const std::string identifier_;
};

}  // namespace

std::string_view TraceEventName(TraceEvent event) { return Info(event).name; }
TraceLevel TraceEventLevel(TraceEvent event) { return Info(event).level; }
bool TraceEventRateLimited(TraceEvent event) { return Info(event).rateLimited; }

std::optional<TraceLevel> ParseTraceLevel(std::string_view text) {
  for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
    if (text == kLevelNames[i]) return static_cast<TraceLevel>(i);
  }
  return std::nullopt;
}

std::string_view TraceLevelName(TraceLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

// A pid of 0 stands for none known; otherwise it follows the address, as in "address pid 42".
void SetPeer(TraceRecord& record, const Principal& principal) {
  record.user = principal.account();
  record.peer = principal.address;
  if (principal.pid != 0) record.peer += " pid " + std::to_string(principal.pid);
}

std::string AddressHost(std::string_view address) {
  if (!address.empty() && address.front() == '[') {
    const std::size_t close = address.find(']');
    if (close != std::string_view::npos) return std::string(address.substr(1, close - 1));
  }
  const std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos || address.find(':') != colon) return std::string(address);
  return std::string(address.substr(0, colon));
}

std::string JournalEntry(const TraceRecord& record, std::string_view identifier, std::string_view prefix) {
  std::string out;
  AppendJournalField(out, "MESSAGE", runtime::EscapeText(record.message));
  const int priority = kPriorities[static_cast<std::size_t>(TraceEventLevel(record.event))];
  AppendJournalField(out, "PRIORITY", std::to_string(priority));
  AppendJournalField(out, "SYSLOG_IDENTIFIER", identifier);
  ForEachField(record, [&](std::string_view name, std::string_view value) {
    AppendJournalField(out, std::string(prefix) + std::string(name), value);
  });
  return out;
}

// A line reads like "rpc: warning: refused user=alice count=3: message". EVENT is skipped among
// the fields because the head already names it.
std::string TraceLine(const TraceRecord& record, std::string_view identifier) {
  std::string out(identifier);
  out += ": ";
  out += TraceLevelName(TraceEventLevel(record.event));
  out += ": ";
  out += TraceEventName(record.event);
  ForEachField(record, [&](std::string_view name, std::string_view value) {
    if (name == "EVENT") return;
    out += ' ';
    for (const char c : name) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    out += '=';
    AppendLineValue(out, value);
  });
  out += ": ";
  out += runtime::EscapeText(record.message);
  out += '\n';
  return out;
}

std::unique_ptr<TraceSink> JournalSink(std::string path, std::string identifier) {
  return std::make_unique<Journal>(std::move(path), std::move(identifier));
}

std::unique_ptr<TraceSink> StreamSink(int fd, std::string identifier) {
  return std::make_unique<Stream>(fd, std::move(identifier));
}

// ---------------------------------------------------------------------------

std::string TraceRateLimit::Key(TraceEvent event, std::string_view user) {
  // The event is the first byte and the user the rest; expire() and closeAll() take the key apart
  // the same way.
  std::string key(1, static_cast<char>(event));
  key.append(user);
  return key;
}

// True when no window is open for the event and user, which opens one; otherwise the record is
// counted in the open window. Ended windows are expired first, so that they neither hold back this
// record nor fill the table.
bool TraceRateLimit::admit(TraceEvent event, std::string_view user, Clock::time_point now,
                           std::vector<LeftOut>& due) {
  expire(now, due);
  std::string key = Key(event, user);
  // With the table full, new users share one window per event under the empty user. If alice and
  // bob fill a table of two, carol's record opens the shared window and dave's is counted in it.
  // Shared windows may exceed the bound, by at most one per event.
  if (windows_.size() >= maxKeys_ && windows_.find(key) == windows_.end()) key = Key(event, "");
  auto found = windows_.find(key);
  if (found != windows_.end()) {
    ++found->second.leftOut;
    return false;
  }
  windows_.emplace(key, Window{now + window_, 0});
  // The key is moved only after the map has copied it. Every window has the same length and joins
  // at the back, so the order stays that of their ends and expire() need look only at the front.
  order_.push_back(std::move(key));
  return true;
}

void TraceRateLimit::expire(Clock::time_point now, std::vector<LeftOut>& due) {
  while (!order_.empty()) {
    auto found = windows_.find(order_.front());
    if (found->second.end > now) return;
    std::string key = std::move(order_.front());
    order_.pop_front();
    if (found->second.leftOut == 0) {
      windows_.erase(found);
      continue;
    }
    due.push_back({static_cast<TraceEvent>(key[0]), key.substr(1), found->second.leftOut});
    // A window that left records out is reopened, not erased, so a steady flood yields one summary
    // per window. With 10-second windows, a record at 0 and 500 repeats give a summary of 500 at
    // 10; if none follow, the window is erased at 20.
    found->second = Window{now + window_, 0};
    order_.push_back(std::move(key));
  }
}

void TraceRateLimit::closeAll(std::vector<LeftOut>& due) {
  for (const std::string& key : order_) {
    const Window& window = windows_.at(key);
    if (window.leftOut != 0) due.push_back({static_cast<TraceEvent>(key[0]), key.substr(1), window.leftOut});
  }
  order_.clear();
  windows_.clear();
}

std::optional<TraceRateLimit::Clock::time_point> TraceRateLimit::nextEnd() const {
  if (order_.empty()) return std::nullopt;
  return windows_.at(order_.front()).end;
}

// ---------------------------------------------------------------------------

Trace::Trace() : rateLimit_(options_.window, options_.maxRateKeys) {}

Trace::Trace(std::unique_ptr<TraceSink> sink, Options options)
    : sink_(std::move(sink)), options_(options), rateLimit_(options.window, options.maxRateKeys) {
  if (sink_ == nullptr) return;
  // The writer takes no signal meant for the process (whose other threads
  // may wait for them with sigwait): it starts with every signal blocked.
  sigset_t all, previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  // A new thread inherits its creator's signal mask, so the mask is changed before this line and
  // restored after it.
  writer_ = std::thread([this] { run(); });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Trace::~Trace() {
  if (!writer_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex, so that the writer cannot miss it between testing the flag and going to
    // sleep.
    stopping_ = true;
  }
  wake_.notify_one();
  writer_.join();
}

void Trace::record(TraceRecord record) {
  // Counted before any filter, so the counts include records that are never written.
  ++counts_[static_cast<std::size_t>(record.event)];
  if (!wants(record.event)) return;
  std::vector<TraceRateLimit::LeftOut> due;
  {
    std::lock_guard lock(mutex_);
    const bool admitted = !TraceEventRateLimited(record.event) ||
                          rateLimit_.admit(record.event, record.user, TraceRateLimit::Clock::now(), due);
    // Summaries of ended windows are queued ahead of the record that brought them to light.
    queueSummaries(due);
    if (admitted) {
      enqueue(std::move(record));
    } else {
      ++leftOut_;
    }
  }
  wake_.notify_one();
}

// The caller holds the mutex. A full queue drops the newcomer and keeps the older records.
void Trace::enqueue(TraceRecord record) {
  if (queue_.size() >= options_.maxQueued) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(record));
}

// The caller holds the mutex, so summaries go straight to enqueue(): record() would lock it again.
// They can still be dropped by a full queue.
void Trace::queueSummaries(const std::vector<TraceRateLimit::LeftOut>& due) {
  for (const TraceRateLimit::LeftOut& left : due) {
    TraceRecord summary(TraceEvent::LeftOut);
    summary.user = left.user;
    summary.count = left.count;
    summary.more.push_back({"KIND", std::string(TraceEventName(left.event))});
    summary.message = std::to_string(left.count) + " more " + std::string(TraceEventName(left.event)) +
                      " records" + (left.user.empty() ? std::string() : " about " + left.user) +
                      " left out by the rate limit";
    ++counts_[static_cast<std::size_t>(TraceEvent::LeftOut)];
    enqueue(std::move(summary));
  }
}

// Closes every window early, ended or not; the next record of each kind is then admitted afresh.
void Trace::summarize() {
  {
    std::lock_guard lock(mutex_);
    std::vector<TraceRateLimit::LeftOut> due;
    rateLimit_.closeAll(due);
    queueSummaries(due);
  }
  wake_.notify_one();
}

// True once nothing is queued or in the sink's hands, false on timeout. A record leaves the queue
// before it is written, hence the test of writing_. Records the sink failed to take do not hold it
// up.
bool Trace::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return written_.wait_for(lock, timeout, [this] { return sink_ == nullptr || (queue_.empty() && !writing_); });
}

// Writes the queue out, and the summaries of the rate limit's windows as they
// end; drains the queue before it stops.
void Trace::run() {
  std::unique_lock lock(mutex_);
  std::vector<TraceRateLimit::LeftOut> due;
  for (;;) {
    due.clear();
    rateLimit_.expire(TraceRateLimit::Clock::now(), due);
    queueSummaries(due);
    if (!queue_.empty()) {
      TraceRecord next = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      // Without the lock, so that callers of record() do not wait for a slow sink.
      lock.unlock();
      const bool written = sink_->write(next);
      lock.lock();
      writing_ = false;
      if (!written) ++dropped_;
      if (queue_.empty()) written_.notify_all();
      continue;
    }
    // Reached only with an empty queue, which is what drains it before the thread ends.
    if (stopping_) return;
    if (const auto end = rateLimit_.nextEnd()) {
      // Sleeps no later than the earliest window's end, so its summary goes out even if no record
      // arrives. An early wake-up is harmless, as the loop checks everything again.
      wake_.wait_until(lock, *end);
    } else {
      wake_.wait(lock);
    }
  }
}

}  // namespace rpc
