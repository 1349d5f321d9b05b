// Mutual TLS for the runtime's connections: the certificate, key and
// certificate authority of one side, read and checked once, the kj TLS
// contexts made from them for either side of a connection, and the principal
// a peer's certificate proves.
//
// Both sides trust only the given authority (never the system's store): a
// server made from these settings takes only clients whose certificate it
// signed, and a client takes only a server whose certificate it signed for
// the host name the client asked for.
#pragma once

#include <kj/async-io.h>
#include <kj/compat/tls.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "runtime/rpc/Principal.h"

namespace rpc {

// Where the PEM files are.
struct TlsFiles {
  std::string certificate;  // this side's certificate, then any intermediate ones
  std::string key;          // its private key, unencrypted, readable by its owner only
  std::string authority;    // the certificates of the authorities that sign the peers' certificates
};

// A TLS file cannot be used: it is missing or unreadable, a private key that
// others may read, not PEM of the kind expected, or a key that is not the
// certificate's. what() names the file: "TLS key /etc/k.pem: ...".
struct TlsFileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value: copies share the certificates and key, which stay in memory for
// the life of the last copy. Any thread may make contexts from it; each
// context belongs to the thread that uses it.
class TlsSettings {
 public:
  // Reads and checks the three files; throws TlsFileError.
  static TlsSettings Load(const TlsFiles& files);

  // A context for the server side of connections: it presents the
  // certificate and requires a client certificate signed by the authority.
  kj::Own<kj::TlsContext> serverContext() const;
  // A context for the client side: it presents the certificate too, and
  // checks the server's against the authority and the host name.
  kj::Own<kj::TlsContext> clientContext() const;

 private:
  struct Material;
  explicit TlsSettings(std::shared_ptr<const Material> material) : material_(std::move(material)) {}
  std::shared_ptr<const Material> material_;
};

// The principal of a peer that completed a handshake with a server context
// of TlsSettings: Kind::Certificate, named by its certificate's subject common
// name, at `address`. Throws kj::Exception when the certificate names no
// subject, or one with control characters, which no account may be named by.
Principal CertificatePrincipal(kj::PeerIdentity& identity, std::string address);

}  // namespace rpc
