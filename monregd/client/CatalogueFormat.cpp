#include "CatalogueFormat.h"

#include "Etcd.h"

namespace monreg::catalogue {
namespace {

// The bytes a decoded JSON string stands for: the decoder gives each \u00XX
// as the UTF-8 of U+00XX, which is turned back into the byte XX.
std::string Bytes(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    if ((c == 0xc2 || c == 0xc3) && i + 1 < utf8.size()) {
      out.push_back(static_cast<char>(((c & 0x03) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3f)));
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

template <typename Read>
auto Decode(std::string_view value, Read read) -> decltype(read(std::declval<capnp::json::Value::Reader>())) {
  std::optional<decltype(read(std::declval<capnp::json::Value::Reader>()))> out;
  KJ_IF_MAYBE(failed, kj::runCatchingExceptions([&] {
    etcd::Json json(kj::arrayPtr(value.data(), value.size()));
    if (json.root().which() == capnp::json::Value::OBJECT) out = read(json.root());
  })) {
    (void)failed;
  }
  return out ? *out : decltype(read(std::declval<capnp::json::Value::Reader>())){};
}

}  // namespace

std::string HostNameProblem(std::string_view host) {
  if (host.empty()) return "the host name is empty";
  if (host.size() > 253) return "the host name is longer than 253 bytes";
  if (host.find('/') != std::string_view::npos) return "the host name holds a \"/\"";
  return {};
}

std::string HostKey(std::string_view host) { return std::string(kHostsPrefix) + std::string(host); }

std::string IdKey(std::string_view id, std::string_view host) {
  return std::string(kIdsPrefix) + std::string(id) + "/" + std::string(host);
}

std::optional<IdAndHost> ParseIdKey(std::string_view key) {
  if (!key.starts_with(kIdsPrefix)) return std::nullopt;
  key.remove_prefix(kIdsPrefix.size());
  const size_t slash = key.rfind('/');
  if (slash == std::string_view::npos || slash + 1 == key.size()) return std::nullopt;
  return IdAndHost{std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

std::optional<std::string> ParseHostKey(std::string_view key) {
  if (!key.starts_with(kHostsPrefix) || key.size() == kHostsPrefix.size()) return std::nullopt;
  return std::string(key.substr(kHostsPrefix.size()));
}

std::string JsonString(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c >= 0x7f) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += ch;
    }
  }
  return out + "\"";
}

std::string Encode(const HostRecord& record) {
  return "{\"endpoint\": " + JsonString(record.endpoint) + ", \"version\": " + JsonString(record.version) +
         ", \"since\": " + std::to_string(record.since) + "}";
}

std::string Encode(const EntryRecord& record) {
  return std::string("{\"object\": ") + (record.object ? "true" : "false") + ", \"holder\": " +
         JsonString(record.holder) + ", \"since\": " + std::to_string(record.since) + "}";
}

std::optional<HostRecord> DecodeHost(std::string_view value) {
  return Decode(value, [](capnp::json::Value::Reader root) -> std::optional<HostRecord> {
    if (!etcd::Field(root, "endpoint")) return std::nullopt;
    return HostRecord{Bytes(etcd::Text(root, "endpoint")), Bytes(etcd::Text(root, "version")),
                      etcd::Number(root, "since")};
  });
}

std::optional<EntryRecord> DecodeEntry(std::string_view value) {
  return Decode(value, [](capnp::json::Value::Reader root) -> std::optional<EntryRecord> {
    if (!etcd::Field(root, "object")) return std::nullopt;
    return EntryRecord{etcd::Flag(root, "object"), Bytes(etcd::Text(root, "holder")), etcd::Number(root, "since")};
  });
}

}  // namespace monreg::catalogue
