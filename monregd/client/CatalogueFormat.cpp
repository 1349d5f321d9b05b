#include "CatalogueFormat.h"

#include "Etcd.h"

#include <algorithm>
#include <stdexcept>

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

std::vector<std::string> CatalogueUrls(const std::string& text) {
  if (text.empty()) throw std::invalid_argument("MONREG_CATALOGUE is not set: name the etcd cluster, as etcd:https://HOST:2379[,URL...]");
  if (text.rfind("etcd:", 0) != 0) throw std::invalid_argument("MONREG_CATALOGUE=" + text + ": expected etcd:URL[,URL...]");
  std::vector<std::string> urls;
  std::string rest = text.substr(5);
  for (size_t start = 0; start <= rest.size();) {
    const size_t comma = std::min(rest.find(',', start), rest.size());
    std::string url = rest.substr(start, comma - start);
    start = comma + 1;
    while (!url.empty() && url.back() == '/') url.pop_back();
    const bool scheme = url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
    const size_t hostAt = url.find("://") + 3;
    if (!scheme || url.size() == hostAt || url.find('/', hostAt) != std::string::npos) {
      throw std::invalid_argument("MONREG_CATALOGUE: \"" + url +
                                  "\" is not an etcd client URL (http://HOST:PORT or https://HOST:PORT)");
    }
    urls.push_back(url);
  }
  return urls;
}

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
