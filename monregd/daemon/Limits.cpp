/*
 * Builds the daemon's limits from the environment and passes them on in the forms its servers
 * take. LimitsFromEnvironment() starts from the defaults in Limits, overwrites the fields whose
 * variables are set, and has Check() test the result as a whole. LimitSettings() turns limits back
 * into variable names and values through the same table that is used for reading. serverOptions()
 * and metricsBounds() copy the fields into the option structs of the RPC and metrics sides.
 */
#include "Limits.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace TMonRegistrySvr {
namespace {

// The settings a host's admin may change, by environment variable (in the
// systemd unit: Environment= or EnvironmentFile=). Each is a decimal number;
// MONREGD_ROOT_EXEMPT is 0 or 1.
struct Setting {
  const char* variable;
  // A pointer to member, so one loop can read or write whichever field a row names.
  std::uint64_t Limits::*field;
};
// A row added here is both read from the environment and listed by LimitSettings(), in this order.
constexpr Setting kSettings[] = {
    {"MONREGD_MAX_ID_BYTES", &Limits::maxIdBytes},
    {"MONREGD_MAX_ENTRIES", &Limits::maxEntries},
    {"MONREGD_MAX_TOTAL_ID_BYTES", &Limits::maxTotalIdBytes},
    {"MONREGD_USER_MAX_ENTRIES", &Limits::entriesPerUser},
    {"MONREGD_USER_MAX_ID_BYTES", &Limits::idBytesPerUser},
    {"MONREGD_USER_MAX_CALLS", &Limits::callsPerUser},
    {"MONREGD_USER_MAX_CONNECTIONS", &Limits::connectionsPerUser},
    {"MONREGD_USER_MAX_WATCHES", &Limits::watchesPerUser},
    {"MONREGD_USER_MAX_BYTES", &Limits::bytesPerUser},
    {"MONREGD_MAX_BYTES", &Limits::maxHeldBytes},
    {"MONREGD_METRICS_USER_MAX_CONNECTIONS", &Limits::metricsConnectionsPerUser},
    {"MONREGD_METRICS_MAX_CONNECTIONS", &Limits::maxMetricsConnections},
    {"MONREGD_METRICS_WRITE_TIMEOUT_MS", &Limits::metricsWriteTimeoutMs},
    {"MONREGD_TLS_MAX_HANDSHAKES", &Limits::tlsHandshakes},
    {"MONREGD_TLS_SOURCE_MAX_HANDSHAKES", &Limits::tlsHandshakesPerSource},
};
// Kept out of the table because it is a switch: its values are checked against 0 and 1, not parsed
// as a number.
constexpr const char* kRootExempt = "MONREGD_ROOT_EXEMPT";

std::uint64_t Number(const char* variable, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars() stops at the first character it cannot use, so the end is compared too: "64k"
  // parses as 64 but leaves the "k" and is refused. A sign, a leading space or a value beyond 64
  // bits is refused as well.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    throw LimitsError(std::string(variable) + ": not a number: " + std::string(text));
  }
  return value;
}

// A Cap'n Proto word is 8 bytes, so 16 words read as "128 bytes".
std::string Words(std::uint64_t words) { return std::to_string(words * 8) + " bytes"; }

}  // namespace

// Throws at the first rule broken, so an admin with several bad settings sees them one at a time.
void Check(const Limits& l) {
  const std::uint64_t list = ListReplyWords(l.maxEntries, l.maxTotalIdBytes);
  if (list > l.maxMessageWords()) {
    throw LimitsError("MONREGD_MAX_ENTRIES, MONREGD_MAX_TOTAL_ID_BYTES: a full registry's list would take " +
                      Words(list) + ", more than a message may (" + Words(l.maxMessageWords()) + ")");
  }
  // At 0, Accounts::checkId() would let through nothing but an empty id.
  if (l.maxIdBytes == 0) throw LimitsError("MONREGD_MAX_ID_BYTES: must be at least 1");
  // A Registration of another user watches its own id.
  if (l.watchesPerUser == 0) throw LimitsError("MONREGD_USER_MAX_WATCHES: must be at least 1");
  if (l.tlsHandshakesPerSource == 0) throw LimitsError("MONREGD_TLS_SOURCE_MAX_HANDSHAKES: must be at least 1");
  if (l.tlsHandshakesPerSource > l.tlsHandshakes) {
    throw LimitsError("MONREGD_TLS_SOURCE_MAX_HANDSHAKES: more than MONREGD_TLS_MAX_HANDSHAKES");
  }
  // Otherwise an id of allowed length could never be registered: with 1000 bytes per id and 500 in
  // total, an id of 600 passes the length check but not the totals.
  if (l.maxIdBytes > l.maxTotalIdBytes) {
    throw LimitsError("MONREGD_MAX_ID_BYTES: more than MONREGD_MAX_TOTAL_ID_BYTES");
  }
  if (l.maxIdBytes > l.idBytesPerUser) {
    throw LimitsError("MONREGD_MAX_ID_BYTES: more than MONREGD_USER_MAX_ID_BYTES");
  }
  // Words to bytes. With the next check this gives an order: a full list fits a user's share, and
  // that share fits the total.
  if (list * 8 > l.bytesPerUser) {
    throw LimitsError("MONREGD_USER_MAX_BYTES: less than a full registry's list takes (" + Words(list) +
                      "); raise it or lower MONREGD_MAX_ENTRIES, MONREGD_MAX_TOTAL_ID_BYTES");
  }
  if (l.bytesPerUser > l.maxHeldBytes) throw LimitsError("MONREGD_USER_MAX_BYTES: more than MONREGD_MAX_BYTES");
  if (l.metricsConnectionsPerUser == 0) throw LimitsError("MONREGD_METRICS_USER_MAX_CONNECTIONS: must be at least 1");
  if (l.metricsConnectionsPerUser > l.maxMetricsConnections) {
    throw LimitsError("MONREGD_METRICS_USER_MAX_CONNECTIONS: more than MONREGD_METRICS_MAX_CONNECTIONS");
  }
  if (l.metricsWriteTimeoutMs == 0) throw LimitsError("MONREGD_METRICS_WRITE_TIMEOUT_MS: must be at least 1");
  // Fixed at build time; checked here for completeness.
  if (l.maxMessageWords() * 8 > l.maxQueuedBytes()) throw LimitsError("reply queue smaller than the largest reply");
}

Limits LimitsFromEnvironment(const std::function<const char*(const char*)>& getenv) {
  Limits limits;
  for (const Setting& setting : kSettings) {
    const char* text = getenv(setting.variable);
    // Unset and empty both keep the default, so a line such as "MONREGD_MAX_BYTES=" is no error.
    if (text == nullptr || *text == '\0') continue;
    limits.*setting.field = Number(setting.variable, text);
  }
  if (const char* text = getenv(kRootExempt); text != nullptr && *text != '\0') {
    const std::string_view value(text);
    if (value != "0" && value != "1") throw LimitsError(std::string(kRootExempt) + ": not 0 or 1: " + text);
    limits.rootExempt = value == "1";
  }
  // Checked only once everything is read, since the rules compare settings with one another and a
  // half-read set could break one that the full set keeps.
  Check(limits);
  return limits;
}

std::vector<std::pair<std::string, std::string>> LimitSettings(const Limits& limits) {
  std::vector<std::pair<std::string, std::string>> settings;
  for (const Setting& setting : kSettings) {
    // Shows the value in force, whether it was set or is the default.
    settings.emplace_back(setting.variable, std::to_string(limits.*setting.field));
  }
  settings.emplace_back(kRootExempt, limits.rootExempt ? "1" : "0");
  return settings;
}

rpc::ServerOptions Limits::serverOptions() const {
  rpc::ServerOptions options;
  options.maxMessageWords = maxMessageWords();
  options.maxQueuedBytes = maxQueuedBytes();
  options.connectionsPerAccount = connectionsPerUser;
  // The same flag that exempts privileged users from the quotas in Accounts.
  options.exemptPrivileged = rootExempt;
  options.memory.perAccount = bytesPerUser;
  options.memory.total = maxHeldBytes;
  options.maxHandshakes = tlsHandshakes;
  options.handshakesPerSource = tlsHandshakesPerSource;
  return options;
}

MetricsBounds Limits::metricsBounds() const {
  MetricsBounds bounds;
  bounds.connectionsPerUser = metricsConnectionsPerUser;
  bounds.connections = maxMetricsConnections;
  // Bounded far beyond any sensible setting, so that the conversion cannot overflow.
  constexpr std::uint64_t kMaxMs = 1000ull * 1000 * 1000 * 1000;
  // The cap of 10^12 ms is 10^18 ns, which fits the signed 64-bit nanosecond count of a
  // kj::Duration (about 9.2 * 10^18).
  bounds.writeTimeout = static_cast<std::int64_t>(std::min(metricsWriteTimeoutMs, kMaxMs)) * kj::MILLISECONDS;
  return bounds;
}

}  // namespace TMonRegistrySvr
