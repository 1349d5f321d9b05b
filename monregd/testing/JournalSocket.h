// A datagram socket of a test's own that stands for the journal's: it reads
// the entries sent to it, in the journal's native protocol, field by field.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace monregd_testing {

class JournalSocket final {
 public:
  // Binds a socket in a private directory; throws when it cannot.
  JournalSocket();
  ~JournalSocket();
  JournalSocket(const JournalSocket&) = delete;
  JournalSocket& operator=(const JournalSocket&) = delete;

  const std::string& path() const { return path_; }
  using Entry = std::map<std::string, std::string>;
  // The next entry's fields, once one arrives within `timeout`.
  std::optional<Entry> next(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next entry whose `field` is `value`, skipping the others.
  std::optional<Entry> nextWith(const std::string& field, const std::string& value,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// The fields of one datagram of the journal's native protocol: NAME=value
// lines, and NAME, a newline, a 64-bit little-endian length and the value
// for a value with newlines.
JournalSocket::Entry ParseJournalEntry(const std::string& datagram);

}  // namespace monregd_testing
