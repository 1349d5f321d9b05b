/*
 * Turns an address written as unix:PATH, tls:HOST:PORT or HOST:PORT into an Endpoint and back into
 * text. Parse() picks the form by prefix, checks each part and reports a bad one through Bad(),
 * which throws with the whole input quoted. ToString() puts the tls: prefix in front of what
 * SocketAddress() gives, which has none.
 */
#include "runtime/rpc/Endpoint.h"

#include <sys/un.h>

#include <charconv>

namespace rpc {
namespace {

[[noreturn]] void Bad(std::string_view text, std::string_view why) {
  std::string message = "invalid address \"";
  message.append(text);
  message += "\": ";
  message.append(why);
  throw AddressError(message);
}

}  // namespace

Endpoint Endpoint::Parse(std::string_view text) {
  Endpoint endpoint;
  constexpr std::string_view unixPrefix = "unix:";
  if (text.starts_with(unixPrefix)) {
    endpoint.kind = Kind::Unix;
    endpoint.path = std::string(text.substr(unixPrefix.size()));
    if (endpoint.path.empty()) Bad(text, "the socket path is empty");
    // A path as long as sun_path is refused too, which leaves one byte for the terminating NUL.
    if (endpoint.path.size() >= sizeof(sockaddr_un::sun_path)) Bad(text, "the socket path is too long");
    if (endpoint.path.find('\0') != std::string::npos) Bad(text, "the socket path holds a NUL");
    return endpoint;
  }

  std::string_view hostPort = text;
  constexpr std::string_view tlsPrefix = "tls:";
  if (text.starts_with(tlsPrefix)) {
    endpoint.kind = Kind::Tls;
    hostPort = text.substr(tlsPrefix.size());
  }
  // The last colon splits host from port, so "[::1]:80" gives "[::1]" and "80".
  const size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) Bad(text, "expected HOST:PORT, tls:HOST:PORT or unix:PATH");
  std::string_view host = hostPort.substr(0, colon);
  const std::string_view port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    Bad(text, "an IPv6 address must be written in brackets");
  }
  if (host.empty()) Bad(text, "the host is empty");

  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars takes no sign or space, and stops at the first other character: "80x" parses as 80
  // but ends early, so the end is compared as well.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value == 0 ||
      value > 65535) {
    Bad(text, "the port must be a number from 1 to 65535");
  }
  endpoint.host = std::string(host);
  endpoint.port = static_cast<std::uint16_t>(value);
  return endpoint;
}

std::string Endpoint::ToString() const {
  if (kind == Kind::Tls) return "tls:" + SocketAddress();
  return SocketAddress();
}

std::string Endpoint::SocketAddress() const {
  if (kind == Kind::Unix) return "unix:" + path;
  // Parse() stripped the brackets, so a colon in the host marks IPv6 and they are put back.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace rpc
