// Where the daemon listens and clients connect, and the name its registry is
// published under there.
#pragma once

#include <string>
#include <vector>

namespace monreg {

// The endpoint used when MONREGD_ADDRESS is not set.
inline constexpr const char* kDefaultAddress = "127.0.0.1:48620";

// The first endpoint of MONREGD_ADDRESS when it is set and not empty
// ("HOST:PORT", "tls:HOST:PORT" or "unix:PATH", or a comma-separated list of
// them, which a daemon serves all at once and clients take the first of),
// kDefaultAddress otherwise.
std::string DefaultAddress();

// Every endpoint of MONREGD_ADDRESS in its order (an empty item stays, for
// the parser to refuse), or kDefaultAddress alone.
std::vector<std::string> DefaultAddresses();

// The items of a comma-separated list of endpoints, in order.
std::vector<std::string> SplitAddresses(const std::string& list);

// The PEM files of this side of a "tls:" address: MONREGD_TLS_CERT (its
// certificate), MONREGD_TLS_KEY (its private key, readable by its owner only)
// and MONREGD_TLS_CA (the authority that signs the other side's certificate).
struct TlsFiles {
  std::string certificate;
  std::string key;
  std::string authority;
};

// The three variables, each empty when not set.
TlsFiles DefaultTlsFiles();

// The names of the credentials (systemd's LoadCredential=NAME:PATH, found in
// $CREDENTIALS_DIRECTORY) that stand for TLS files left unset: so that a
// service running as a user of its own reads a key only root may read.
struct TlsCredentials {
  const char* certificate;
  const char* key;
  const char* authority;
};
inline constexpr TlsCredentials kTlsCredentials{"tls-cert", "tls-key", "tls-ca"};

// `files` with each empty one replaced by the credential `names` gives it in
// `directory`, when the directory is set (not empty) and holds that file.
TlsFiles OrCredentials(TlsFiles files, const std::string& directory, const TlsCredentials& names = kTlsCredentials);

// The name of the registry in the daemon's name service.
inline constexpr const char* kRegistryName = "TeleoMon.Registry";

}  // namespace monreg
