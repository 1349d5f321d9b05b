/*
 * Translates between the catalogue's records and the keys and values stored in etcd, and checks
 * the catalogue setting and host names. IdKey and HostKey build keys that ParseIdKey and
 * ParseHostKey take apart; Encode writes values through JsonString, and DecodeHost and DecodeEntry
 * read them back through FlatObject. Decoding insists on one member per record and lets the others
 * fall back to empty or 0. No state is kept between calls.
 */
#include "CatalogueFormat.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <stdexcept>

#include "runtime/Escape.h"

namespace monreg::catalogue {
namespace {

// A flat JSON object of our values: string, number and boolean members,
// read by hand because the JSON parser at hand turns \u escapes into other
// bytes. A \u00XX escape stands for the byte XX (that is how every byte
// outside printable ASCII is written); a larger code point for its UTF-8.
// Members map to their text: a string's bytes, a number's or boolean's
// literal. None when the text is not such an object.
using Members = std::map<std::string, std::string>;

// Good for one read(), since at_ is not reset. text_ is a view, so the text must outlive the
// object; the Members returned are copies.
class FlatObject {
 public:
  explicit FlatObject(std::string_view text) : text_(text) {}

  // A failure anywhere gives none, not a partial result. A repeated name keeps its last value.
  // {"a":1,} fails because a name must follow the comma, and a nested object or array fails
  // because literal() finds nothing to take.
  std::optional<Members> read() {
    Members members;
    space();
    if (!take('{')) return std::nullopt;
    space();
    if (take('}')) return end(members);
    for (;;) {
      space();
      auto name = string();
      space();
      if (!name || !take(':')) return std::nullopt;
      space();
      auto value = peek() == '"' ? string() : literal();
      if (!value) return std::nullopt;
      members[*name] = *value;
      space();
      if (take('}')) return end(members);
      if (!take(',')) return std::nullopt;
    }
  }

 private:
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  bool take(char c) {
    if (peek() != c) return false;
    ++at_;
    return true;
  }
  void space() {
    while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr) ++at_;
  }
  std::optional<Members> end(Members& members) {
    space();
    if (at_ != text_.size()) return std::nullopt;
    return std::move(members);
  }
  // The characters are taken without judging them: Integer() and DecodeEntry() decide later
  // whether the text is a usable number or boolean.
  std::optional<std::string> literal() {
    const size_t start = at_;
    while (at_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[at_])) || std::strchr("+-.", text_[at_]))) ++at_;
    if (at_ == start) return std::nullopt;
    return std::string(text_.substr(start, at_ - start));
  }
  // Shifts in four bits a digit: "00e9" goes 0, 0, 0xe, 0xe9.
  std::optional<unsigned> hex4() {
    if (at_ + 4 > text_.size()) return std::nullopt;
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      value <<= 4;
      if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
      else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
      else return std::nullopt;
    }
    return value;
  }
  std::optional<std::string> string() {
    if (!take('"')) return std::nullopt;
    std::string out;
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (at_ == text_.size()) return std::nullopt;
      const char e = text_[at_++];
      switch (e) {
        case '"': case '\\': case '/': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xd800 && *cp < 0xdc00 && take('\\') && take('u')) {
            const auto low = hex4();
            if (!low) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xd800) << 10) + (*low - 0xdc00);
          }
          if (*cp <= 0xff) {
            out += static_cast<char>(*cp);
          } else {
            runtime::AppendUtf8(out, *cp);
          }
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::string_view text_;
  size_t at_ = 0;
};

// A missing member gives 0, and so does text that is no number or overflows 64 bits, because
// from_chars then leaves `value` untouched. It stops at the first character that does not fit:
// "12.5" gives 12.
std::int64_t Integer(const Members& members, const std::string& name) {
  const auto at = members.find(name);
  if (at == members.end()) return 0;
  std::int64_t value = 0;
  std::from_chars(at->second.data(), at->second.data() + at->second.size(), value);
  return value;
}

std::string Member(const Members& members, const std::string& name) {
  const auto at = members.find(name);
  return at == members.end() ? "" : at->second;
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
    // Without "://" this wraps round to 2, which does no harm because !scheme is tested first.
    // Trailing slashes are gone by now, so a "/" after the host means a path, which is refused.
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

// Nothing is escaped, so `host` must already satisfy HostNameProblem: with a "/" in it, ParseIdKey
// would split the key at another place.
std::string IdKey(std::string_view id, std::string_view host) {
  return std::string(kIdsPrefix) + std::string(id) + "/" + std::string(host);
}

std::optional<IdAndHost> ParseIdKey(std::string_view key) {
  if (!key.starts_with(kIdsPrefix)) return std::nullopt;
  key.remove_prefix(kIdsPrefix.size());
  // "/monreg/v1/ids/a/b/h1" gives id "a/b" and host "h1". A key that ends in "/" names no host and
  // is refused.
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
  const auto members = FlatObject(value).read();
  if (!members || !members->count("endpoint")) return std::nullopt;
  return HostRecord{Member(*members, "endpoint"), Member(*members, "version"), Integer(*members, "since")};
}

std::optional<EntryRecord> DecodeEntry(std::string_view value) {
  const auto members = FlatObject(value).read();
  // `object` is the one member a record cannot lack; a missing holder or since becomes empty or 0,
  // and unknown members are ignored.
  if (!members || !members->count("object")) return std::nullopt;
  const std::string object = Member(*members, "object");
  if (object != "true" && object != "false") return std::nullopt;
  return EntryRecord{object == "true", Member(*members, "holder"), Integer(*members, "since")};
}

}  // namespace monreg::catalogue
