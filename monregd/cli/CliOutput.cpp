/*
 * Builds JSON strings in memory and writes finished text to standard output, retrying until all of
 * it is out or a write fails.
 */
#include "CliOutput.h"

#include <unistd.h>

#include <cerrno>

namespace monreg::cli {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x20) {
      switch (c) {
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        default: out += "\\u00"; out += kHex[c >> 4]; out += kHex[c & 15];
      }
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t length = runtime::Utf8Length(text, i);
    if (length == 0) {
      out += "\xef\xbf\xbd";
      // Only one byte is skipped, so that what follows a broken sequence survives: byte 0xc3
      // before "A" gives U+FFFD, then A.
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  out += '"';
}

int WriteStdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    // A write may take only part of the text, as on a pipe; the rest goes round again.
    text.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

}  // namespace monreg::cli
