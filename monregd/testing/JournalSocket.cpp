/*
 * Receives log entries on a Unix datagram socket and splits each into a map from field name to
 * value. The constructor binds the socket inside a new temporary directory, and senders reach it
 * through path(). One datagram is one entry: next() waits for it and hands it to
 * ParseJournalEntry, and nextWith() repeats next() until a field matches.
 */
#include "JournalSocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace monregd_testing {

JournalSocket::JournalSocket() {
  std::string pattern = (std::filesystem::temp_directory_path() / "monregd-journal-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  dir_ = pattern;
  path_ = dir_ + "/socket";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot bind a journal socket at " + path_);
  }
}

JournalSocket::~JournalSocket() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::optional<JournalSocket::Entry> JournalSocket::next(std::chrono::milliseconds timeout) {
  pollfd ready{fd_, POLLIN, 0};
  // Zero is a timeout and a negative result an error; both come back as no entry.
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  // recv drops whatever part of a datagram does not fit, so the buffer is a generous 1 MiB and is
  // cut to the received length afterwards.
  std::string datagram(1 << 20, '\0');
  const ssize_t n = ::recv(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  datagram.resize(static_cast<std::size_t>(n));
  return ParseJournalEntry(datagram);
}

std::optional<JournalSocket::Entry> JournalSocket::nextWith(const std::string& field, const std::string& value,
                                                            std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The time left is worked out anew for each entry, so a stream of entries that do not match
    // cannot stretch the wait. Those entries are consumed and a later next() will not see them.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) return std::nullopt;
    auto entry = next(left);
    if (!entry) return std::nullopt;
    auto found = entry->find(field);
    if (found != entry->end() && found->second == value) return entry;
  }
}

JournalSocket::Entry ParseJournalEntry(const std::string& datagram) {
  JournalSocket::Entry fields;
  std::size_t at = 0;
  while (at < datagram.size()) {
    // Whichever comes first decides the form: '=' starts a value on the same line, a newline
    // announces a length and a binary value. A name that occurs twice keeps its last value.
    const std::size_t end = datagram.find_first_of("=\n", at);
    if (end == std::string::npos) break;
    const std::string name = datagram.substr(at, end - at);
    if (datagram[end] == '=') {
      const std::size_t newline = datagram.find('\n', end);
      // Without a closing newline the length computed here is huge, and substr cuts it to the rest
      // of the datagram.
      fields[name] = datagram.substr(end + 1, newline - end - 1);
      if (newline == std::string::npos) break;
      at = newline + 1;
      continue;
    }
    if (end + 9 > datagram.size()) break;
    std::uint64_t size = 0;
    // The lowest byte comes first, so the loop runs from the last byte down: 3 followed by seven
    // zero bytes gives 3.
    for (int i = 7; i >= 0; --i) size = size << 8 | static_cast<unsigned char>(datagram[end + 1 + i]);
    fields[name] = datagram.substr(end + 9, size);
    // Skips the newline after the name, 8 length bytes, the value and its closing newline. For MSG
    // with the value "a\nb", end is 3 and size 3, so the value starts at 12 and the next field at
    // 16.
    at = end + 9 + size + 1;
  }
  return fields;
}

}  // namespace monregd_testing
