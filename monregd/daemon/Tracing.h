// The daemon's side of the trace for operators: where it goes (MONREGD_LOG,
// MONREGD_LOG_LEVEL), and the records that the daemon and its registry make
// (the runtime makes those of its peers: cut off, found dead, refused).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Limits.h"
#include "runtime/rpc/Principal.h"
#include "runtime/rpc/Trace.h"

namespace TMonRegistrySvr {

// Where the journal's socket is unless MONREGD_JOURNAL_SOCKET says otherwise.
inline constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

// The trace the environment asks for: MONREGD_LOG=journal or stderr, at
// MONREGD_LOG_LEVEL (error, warning, info, debug; info when unset). Unset or
// empty MONREGD_LOG: a trace that writes nothing, and counts. Throws
// rpc::TraceSettingError, naming the variable.
std::unique_ptr<rpc::Trace> TraceFromEnvironment(const std::function<const char*(const char*)>& getenv);

// A setting that differs from its default, for the start record.
struct Setting {
  std::string name;  // the environment variable
  std::string value;
};
// The limits that differ from the defaults, and the other settings that
// `getenv` sets (socket mode, metrics, insecure plain TCP, log level).
std::vector<Setting> ChangedSettings(const Limits& limits, const std::function<const char*(const char*)>& getenv);
rpc::TraceRecord StartRecord(const std::vector<std::string>& endpoints, const std::vector<Setting>& changed);
rpc::TraceRecord StopRecord(int signal);
rpc::TraceRecord FailedRecord(std::string message);

// The bound a refusal's text names ("user-max-entries", ...), as the trace
// calls it: an empty name for a refusal that no bound made (an id held by
// another user); none for an error that is no refusal.
std::optional<std::string_view> RefusalLimit(std::string_view text);
// The record of `operation`'s refusal of a call by `user`'s account (of an id
// when the call names one); none when `text` is no refusal.
std::optional<rpc::TraceRecord> RefusalRecord(std::string_view operation, std::string_view id,
                                              const rpc::Principal& user, std::string_view text);

// An entry registered by `holder`, with or without an object of `exporter`'s.
rpc::TraceRecord RegisteredRecord(std::string_view id, const rpc::Principal& holder, const rpc::Principal* exporter,
                                  bool hasObject);
// An entry removed, its owner gone.
rpc::TraceRecord RemovedRecord(std::string_view id, const rpc::Principal* holder);

}  // namespace TMonRegistrySvr
