/*
 * Runs tables of endpoint texts through Parse and checks the fields, the text printed back, the
 * address for the socket and whether only this host can reach the place. Texts that name no usable
 * endpoint have to throw AddressError. SCOPED_TRACE tells which row failed, since the rows share
 * their assertions.
 */
#include "runtime/rpc/Endpoint.h"
#include "runtime/rpc/ListenSocket.h"

#include <gtest/gtest.h>

namespace {

using rpc::Endpoint;

TEST(Endpoint, ParsesTcpAndUnixFormsAndPrintsThemBack) {
  struct Case {
    const char* text;
    Endpoint::Kind kind;
    const char* host;
    int port;
    const char* path;
  };
  const Case cases[] = {
      {"127.0.0.1:48620", Endpoint::Kind::Tcp, "127.0.0.1", 48620, ""},
      {"localhost:1", Endpoint::Kind::Tcp, "localhost", 1, ""},
      {"[::1]:65535", Endpoint::Kind::Tcp, "::1", 65535, ""},
      {"unix:/run/monregd.sock", Endpoint::Kind::Unix, "", 0, "/run/monregd.sock"},
      {"unix:relative.sock", Endpoint::Kind::Unix, "", 0, "relative.sock"},
      {"tls:monregd.example:7000", Endpoint::Kind::Tls, "monregd.example", 7000, ""},
      {"tls:[::1]:7000", Endpoint::Kind::Tls, "::1", 7000, ""},
      {"tls:10.0.0.5:1", Endpoint::Kind::Tls, "10.0.0.5", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Endpoint e = Endpoint::Parse(c.text);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.path, c.path);
    // Parse strips the brackets from an IPv6 host, so "[::1]:65535" gives "::1" and printing has
    // to put them back.
    EXPECT_EQ(e.ToString(), c.text);
    // What the socket connects to: the same place without "tls:".
    EXPECT_EQ(e.SocketAddress(), std::string_view(c.text).substr(e.kind == Endpoint::Kind::Tls ? 4 : 0));
  }
}

TEST(Endpoint, RejectsWhatIsNoEndpoint) {
  // Ports run from 1 to 65535 with nothing after the digits, and an IPv6 host needs brackets: in
  // "::1:80" the port could not be told from the address.
  const char* bad[] = {"",           "nohost",          ":1",         "host:",   "host:0",
                       "host:65536", "host:12x",        "host:-1",    "::1:80",  "unix:",
                       "[]:80",      "host: 80",        "tls:",       "tls:host", "tls:host:0",
                       "tls:unix:/x", "tls::80"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Endpoint::Parse(text), rpc::AddressError);
  }
  // The path has 201 characters, more than the 108 bytes of sun_path on Linux.
  EXPECT_THROW(Endpoint::Parse("unix:/" + std::string(200, 'x')), rpc::AddressError);
}

// Plain TCP is allowed where only this host can reach the endpoint.
TEST(Endpoint, LoopbackOnlyWhereNoOtherHostCanReachIt) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:1", true},        {"127.200.3.4:1", true},   {"[::1]:1", true},
      {"localhost:1", true},        {"[::ffff:127.0.0.1]:1", true}, {"unix:/run/x.sock", true},
      {"0.0.0.0:1", false},         {"[::]:1", false},         {"10.213.0.1:1", false},
      {"128.0.0.1:1", false},       {"[::ffff:10.0.0.1]:1", false}, {"tls:0.0.0.0:1", false},
  };
  for (const auto& [text, loopback] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(rpc::LoopbackOnly(Endpoint::Parse(text)), loopback);
  }
}

}  // namespace
