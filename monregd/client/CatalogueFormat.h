// The catalogue's keys and values in etcd, fixed so that outside tools
// (etcdctl) read them too:
//   /monreg/v1/hosts/HOST     {"endpoint": "tls:...", "version": "...", "since": MS}
//   /monreg/v1/ids/ID/HOST    {"object": BOOL, "holder": "uid:0", "since": MS}
// ID is the id's bytes as they are: HOST holds no "/", so the last "/" ends
// the id. Values are JSON in ASCII: every byte of a string outside printable
// ASCII is written as \u00XX, so that any bytes survive and the text is valid
// UTF-8. MS: milliseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monreg::catalogue {

inline constexpr std::string_view kHostsPrefix = "/monreg/v1/hosts/";
inline constexpr std::string_view kIdsPrefix = "/monreg/v1/ids/";

// The members' client URLs of a catalogue setting, "etcd:URL[,URL...]", each
// "http://HOST:PORT" or "https://HOST:PORT"; throws std::invalid_argument
// saying what is wrong.
std::vector<std::string> CatalogueUrls(const std::string& setting);

// A host name as the catalogue takes it: not empty, at most 253 bytes, no
// "/". Returns why not, or empty when it is good.
std::string HostNameProblem(std::string_view host);

std::string HostKey(std::string_view host);
std::string IdKey(std::string_view id, std::string_view host);

// The id and host of an id key; none for another key.
struct IdAndHost {
  std::string id, host;
};
std::optional<IdAndHost> ParseIdKey(std::string_view key);
// The host of a host key; none for another key.
std::optional<std::string> ParseHostKey(std::string_view key);

struct HostRecord {
  std::string endpoint;
  std::string version;
  std::int64_t since = 0;
  bool operator==(const HostRecord&) const = default;
};

struct EntryRecord {
  bool object = false;
  std::string holder;  // "uid:0", "cn:NAME", "anonymous"
  std::int64_t since = 0;
  bool operator==(const EntryRecord&) const = default;
};

std::string Encode(const HostRecord& record);
std::string Encode(const EntryRecord& record);
// None when the value is not such a record.
std::optional<HostRecord> DecodeHost(std::string_view value);
std::optional<EntryRecord> DecodeEntry(std::string_view value);

// `bytes` as a JSON string in ASCII (quotes included), each byte outside
// printable ASCII, and '"' and '\\', escaped.
std::string JsonString(std::string_view bytes);

}  // namespace monreg::catalogue
