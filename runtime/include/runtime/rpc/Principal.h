// Who is at the other end of a connection: found once, when the connection is
// accepted, and kept with it for its whole life.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace rpc {

struct Principal {
  enum class Kind {
    User,         // a local process whose uid the kernel vouches for
    Certificate,  // a peer that proved a certificate's subject
    Anonymous,    // nothing known: every such peer is the same principal
  };
  static constexpr std::uint32_t kUnknownUid = 0xffffffff;

  Kind kind = Kind::Anonymous;
  std::uint32_t uid = kUnknownUid;  // User: the peer's uid
  std::uint32_t pid = 0;            // the peer's pid where the kernel tells it (Unix sockets); else 0
  std::string name;                 // Certificate: the subject's common name
  std::string address;              // "unix", "127.0.0.1:53122", "[::1]:40000", "monregd" for this process

  // The identity that holds entries and is charged quotas: the same for every
  // connection of one uid or one certificate subject ("uid:1000",
  // "cn:NAME", "anonymous").
  std::string account() const;
  // Root on this host: may replace any entry, and is not held to the
  // per-principal quotas by default.
  bool privileged() const { return kind == Kind::User && uid == 0; }
  bool sameAccount(const Principal& other) const;
};

// Connections, their entries and their charges share one Principal.
using PrincipalRef = std::shared_ptr<const Principal>;

// The principal of this process itself, for the objects it serves.
PrincipalRef ThisProcess();

// The principal of the peer of `fd`, a connected socket: its uid and pid on a
// Unix socket; its uid on a TCP connection from this host (socket
// diagnostics); anonymous otherwise. Never fails: what cannot be found is
// unknown. `address` is always set.
Principal IdentifyPeer(int fd);

// The address of the peer of `fd`, as IdentifyPeer() sets it, without
// looking up who the peer is.
std::string PeerAddress(int fd);
// This end of `fd` named the same way: what the peer's IdentifyPeer() finds
// as its address.
std::string LocalAddress(int fd);

}  // namespace rpc
