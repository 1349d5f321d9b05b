// monreg-catalogue's settings, from its environment.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "monregd/Address.h"

namespace monreg::catalogue {

// A setting is missing or bad; what() says which and why.
struct SettingsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The credentials that stand for MONREG_CATALOGUE_CERT, _KEY and _CA.
inline constexpr TlsCredentials kCatalogueCredentials{"catalogue-cert", "catalogue-key", "catalogue-ca"};

// The TLS files for etcd, each the first of these that is set or there:
// MONREG_CATALOGUE_CERT (_KEY, _CA), MONREGD_TLS_CERT (_KEY, _CA), the
// credential catalogue-cert (-key, -ca), the credential tls-cert (-key, -ca);
// credentials are read from $CREDENTIALS_DIRECTORY, as the service manager
// passes them in. Empty when none is.
TlsFiles CatalogueTlsFiles(const std::function<const char*(const char*)>& getenv);

// The TLS files for a tls: endpoint of the local daemon: MONREGD_TLS_CERT
// (_KEY, _CA), else the credential tls-cert (-key, -ca), as the daemon
// takes its own.
TlsFiles DaemonTlsFiles(const std::function<const char*(const char*)>& getenv);

struct Settings {
  std::vector<std::string> urls;
  std::string host;       // this host's name in the catalogue
  std::string advertise;  // where other hosts reach this daemon: "tls:HOST:PORT"
  std::chrono::seconds ttl{10};
  TlsFiles tls;           // for https URLs
  TlsFiles daemonTls;     // for a tls: daemon endpoint
  std::string daemon;     // where the local daemon is: MONREGD_ADDRESS's first endpoint
};

// Reads every setting from `getenv`; throws SettingsError.
Settings ReadSettings(const std::function<const char*(const char*)>& getenv);

}  // namespace monreg::catalogue
