// Where a listener listens and a client connects: a TCP host and port, the
// same over TLS, or a Unix socket path.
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
  enum class Kind { Tcp, Tls, Unix };

  Kind kind = Kind::Tcp;
  std::string host;        // Tcp, Tls: a name or address literal, without brackets
  std::uint16_t port = 0;  // Tcp, Tls: 1 to 65535
  std::string path;        // Unix: the socket file

  // "HOST:PORT" (an IPv6 literal in brackets: "[::1]:PORT"), "tls:HOST:PORT"
  // or "unix:PATH".
  static Endpoint Parse(std::string_view text);

  // The text form, which Parse reads back.
  std::string ToString() const;
  // The socket's address as kj's network parses it: ToString() without "tls:".
  std::string SocketAddress() const;

  bool operator==(const Endpoint&) const = default;
};

}  // namespace rpc
