/*
 * Turns environment settings into the daemon's trace, and events in the life of the daemon and its
 * registry into records for it. The functions keep no state between calls and the record builders
 * write nothing: the caller passes what they return to the trace, as main does with the start,
 * stop and failure records. Refusals are recognised by their error text alone: RefusalRecord asks
 * RefusalLimit which bound the text names and builds a record only if it gets an answer. Settings
 * are read through a lookup function that the caller supplies.
 */
#include "Tracing.h"

#include <string.h>
#include <unistd.h>

namespace TMonRegistrySvr {
namespace {

// A refusal's text, as the registry words it, and the bound it names.
struct RefusalText {
  std::string_view starts;
  std::string_view ends;
  // Refers to a string literal, so the view RefusalLimit returns stays valid after the text it
  // examined is gone.
  std::string_view limit;
};
// These pieces must match the wording where the errors are raised: if a message changes there and
// not here, its refusal yields no record. WatchHub's "too many watches: u holds 8, the most one
// user may hold" matches by its start alone, since an empty end fits any text.
constexpr RefusalText kRefusals[] = {
    {"quota exceeded: ", " entries per user", "user-max-entries"},
    {"quota exceeded: ", " bytes of ids per user", "user-max-id-bytes"},
    {"quota exceeded: ", " calls in flight per user", "user-max-calls"},
    {"registry full: ", " entries", "max-entries"},
    {"registry full: ", " bytes of ids", "max-total-id-bytes"},
    {"id too long: ", "", "max-id-bytes"},
    {"too many watches: ", "", "user-max-watches"},
    {"entries: ", " ask for a longer prefix", "max-message-size"},
    {"watch: ", " watch a longer prefix", "max-message-size"},
    {"id ", " is held by another user", ""},
};

constexpr std::size_t kLongestTracedId = 1024;

std::string Quoted(std::string_view id) { return "\"" + std::string(id) + "\""; }

}  // namespace

std::unique_ptr<rpc::Trace> TraceFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  const auto variable = [&getenv](const char* name) {
    const char* set = getenv(name);
    return std::string(set != nullptr ? set : "");
  };
  rpc::Trace::Options options;
  // Parsed before the destination is looked at, so a misspelt level stops the daemon from starting
  // even when MONREGD_LOG is unset and the level would not be used.
  if (const std::string level = variable("MONREGD_LOG_LEVEL"); !level.empty()) {
    const auto parsed = rpc::ParseTraceLevel(level);
    if (!parsed) {
      throw rpc::TraceSettingError("MONREGD_LOG_LEVEL: \"" + level + "\" is none of error, warning, info, debug");
    }
    options.level = *parsed;
  }
  const std::string destination = variable("MONREGD_LOG");
  if (destination.empty()) return std::make_unique<rpc::Trace>();
  if (destination == "stderr") return std::make_unique<rpc::Trace>(rpc::StreamSink(STDERR_FILENO, "monregd"), options);
  if (destination == "journal") {
    std::string socket = variable("MONREGD_JOURNAL_SOCKET");
    if (socket.empty()) socket = kJournalSocket;
    return std::make_unique<rpc::Trace>(rpc::JournalSink(std::move(socket), "monregd"), options);
  }
  throw rpc::TraceSettingError("MONREGD_LOG: \"" + destination + "\" is neither journal nor stderr");
}

std::vector<Setting> ChangedSettings(const Limits& limits, const std::function<const char*(const char*)>& getenv) {
  std::vector<Setting> changed;
  const auto set = LimitSettings(limits);
  const auto defaults = LimitSettings(Limits{});
  // The two lists are compared position by position, which relies on LimitSettings giving the same
  // settings in the same order for any limits.
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (set[i].second != defaults[i].second) changed.push_back({set[i].first, set[i].second});
  }
  // These are listed whenever they are set and not empty, without comparison to a default:
  // MONREGD_SOCKET_MODE=0666 appears although 0666 is also the default.
  for (const char* name : {"MONREGD_SOCKET_MODE", "MONREGD_METRICS", "MONREGD_INSECURE", "MONREGD_LOG_LEVEL"}) {
    const char* value = getenv(name);
    if (value != nullptr && *value != '\0') changed.push_back({name, value});
  }
  return changed;
}

rpc::TraceRecord StartRecord(const std::vector<std::string>& endpoints, const std::vector<Setting>& changed) {
  rpc::TraceRecord record(rpc::TraceEvent::Start);
  record.message = "serving";
  std::string all;
  for (const std::string& endpoint : endpoints) {
    record.more.push_back({"ENDPOINT", endpoint});
    // Endpoints a and b give "serving at a, b"; with no endpoints the message stays "serving".
    all += (all.empty() ? " at " : ", ") + endpoint;
  }
  record.message += all;
  std::string settings;
  for (const Setting& setting : changed) {
    settings += (settings.empty() ? "" : " ") + setting.name + "=" + setting.value;
  }
  if (!settings.empty()) {
    record.more.push_back({"SETTINGS", settings});
    record.message += "; set: " + settings;
  }
  return record;
}

rpc::TraceRecord StopRecord(int signal) {
  rpc::TraceRecord record(rpc::TraceEvent::Stop);
  // The abbreviation comes without its prefix ("TERM" for SIGTERM) and is null for a number that
  // names no signal, which is then written as digits.
  const char* name = ::sigabbrev_np(signal);
  const std::string text = name != nullptr ? std::string("SIG") + name : std::to_string(signal);
  record.more.push_back({"SIGNAL", text});
  record.message = "stopping on " + text;
  return record;
}

rpc::TraceRecord FailedRecord(std::string message) {
  rpc::TraceRecord record(rpc::TraceEvent::Failed);
  record.message = std::move(message);
  return record;
}

std::optional<std::string_view> RefusalLimit(std::string_view text) {
  // A call refused for the memory it would hold names the budget it would
  // pass: the daemon's, or else its user's.
  if (const auto busy = text.find("busy: "); busy != std::string_view::npos && busy <= 16 &&
                                             text.ends_with("try again later")) {
    // The phrase may start up to 16 bytes into the text, so what precedes it is cut off before the
    // budget is told apart: in "entries: busy: the daemon holds ..." it starts at 9, and the
    // answer is "max-bytes".
    return text.substr(busy).starts_with("busy: the daemon holds ") ? "max-bytes" : "user-max-bytes";
  }
  for (const RefusalText& refusal : kRefusals) {
    // The length test comes first because substr throws when its start lies past the end, and it
    // keeps the two pieces from overlapping: "id " and " is held by another user" need at least 3
    // + 24 = 27 bytes.
    if (text.size() >= refusal.starts.size() + refusal.ends.size() &&
        text.substr(0, refusal.starts.size()) == refusal.starts &&
        text.substr(text.size() - refusal.ends.size()) == refusal.ends) {
      return refusal.limit;
    }
  }
  return std::nullopt;
}

std::optional<rpc::TraceRecord> RefusalRecord(std::string_view operation, std::string_view id,
                                              const rpc::Principal& user, std::string_view text) {
  const auto limit = RefusalLimit(text);
  if (!limit) return std::nullopt;
  rpc::TraceRecord record(rpc::TraceEvent::Refused);
  record.user = user.account();
  record.limit = std::string(*limit);
  // An id refused for its length may be as long as a message: the record
  // keeps its start, and says how long it was.
  if (id.size() > kLongestTracedId) {
    // Noted before the cut below, after which the full length is no longer known.
    record.more.push_back({"ID_BYTES", std::to_string(id.size())});
    id = id.substr(0, kLongestTracedId);
  }
  record.id = std::string(id);
  record.more.push_back({"OPERATION", std::string(operation)});
  record.message = std::string(operation) + (id.empty() ? "" : " " + Quoted(id)) + " by " + record.user +
                   " refused: " + std::string(text);
  return record;
}

rpc::TraceRecord RegisteredRecord(std::string_view id, const rpc::Principal& holder, const rpc::Principal* exporter,
                                  bool hasObject) {
  rpc::TraceRecord record(rpc::TraceEvent::Registered);
  record.id = std::string(id);
  record.user = holder.account();
  if (exporter != nullptr) {
    record.peer = exporter->address;
    if (exporter->pid != 0) record.peer += " pid " + std::to_string(exporter->pid);
  }
  // A null exporter leaves the peer empty, so an entry with an object then reads "an object of a
  // peer gone".
  record.message = "registered " + Quoted(id) + " for " + record.user +
                   (hasObject ? ", an object of " + (record.peer.empty() ? std::string("a peer gone") : record.peer)
                              : ", without object");
  return record;
}

rpc::TraceRecord RemovedRecord(std::string_view id, const rpc::Principal* holder) {
  rpc::TraceRecord record(rpc::TraceEvent::Removed);
  record.id = std::string(id);
  // With no holder the user field stays empty, and the message is the same either way.
  if (holder != nullptr) record.user = holder->account();
  record.message = "removed " + Quoted(id) + ": the owner of its object is gone";
  return record;
}

}  // namespace TMonRegistrySvr
