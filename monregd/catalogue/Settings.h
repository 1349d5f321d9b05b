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

// The TLS files for etcd: MONREG_CATALOGUE_CA, _CERT and _KEY, each
// defaulting to MONREGD_TLS_CA, _CERT and _KEY.
TlsFiles CatalogueTlsFiles(const std::function<const char*(const char*)>& getenv);

struct Settings {
  std::vector<std::string> urls;
  std::string host;       // this host's name in the catalogue
  std::string advertise;  // where other hosts reach this daemon: "tls:HOST:PORT"
  std::chrono::seconds ttl{10};
  TlsFiles tls;           // for https URLs
  std::string daemon;     // where the local daemon is: MONREGD_ADDRESS's first endpoint
};

// Reads every setting from `getenv`; throws SettingsError.
Settings ReadSettings(const std::function<const char*(const char*)>& getenv);

}  // namespace monreg::catalogue
