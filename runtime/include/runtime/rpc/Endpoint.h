// Where a listener listens and a client connects: a TCP host and port, or a
// Unix socket path.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace rpc {

// The text does not name an endpoint.
struct AddressError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct Endpoint {
  enum class Kind { Tcp, Unix };

  Kind kind = Kind::Tcp;
  std::string host;        // Tcp: a name or address literal, without brackets
  std::uint16_t port = 0;  // Tcp: 1 to 65535
  std::string path;        // Unix: the socket file

  // "HOST:PORT" (an IPv6 literal in brackets: "[::1]:PORT") or "unix:PATH".
  static Endpoint Parse(std::string_view text);

  // The text form, which Parse reads back and kj's network parses too.
  std::string ToString() const;

  bool operator==(const Endpoint&) const = default;
};

}  // namespace rpc
