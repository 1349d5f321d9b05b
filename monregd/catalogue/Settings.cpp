/*
 * Builds one checked Settings value out of environment variables, which are looked up through a
 * function the caller passes in. ReadSettings works through them in a fixed order: etcd URLs, host
 * name, the daemon's endpoints and the advertised one, time to live, then the TLS files, whose
 * check needs the URLs read at the start. The first problem found ends the reading with an
 * exception, so a caller gets either a complete Settings or one message. An empty variable counts
 * as an unset one throughout.
 */
#include "Settings.h"

#include <unistd.h>

#include <charconv>
#include <climits>

#include "CatalogueFormat.h"
#include "runtime/rpc/Endpoint.h"

namespace monreg::catalogue {
namespace {

// Both bounds are allowed values, in seconds. The mirror renews its lease after a whole-second
// third of this: 10 / 3 gives 3.
constexpr int kMinTtl = 2, kMaxTtl = 300, kDefaultTtl = 10;

// The null test is needed because a std::string must not be built from a null pointer.
std::string Get(const std::function<const char*(const char*)>& getenv, const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? value : "";
}

std::string Or(const std::string& value, const std::string& fallback) { return value.empty() ? fallback : value; }

// A wildcard address is where a daemon listens, never where others reach it.
bool Wildcard(const std::string& host) { return host == "0.0.0.0" || host == "::" || host.empty(); }

}  // namespace

TlsFiles CatalogueTlsFiles(const std::function<const char*(const char*)>& getenv) {
  const std::string credentials = Get(getenv, "CREDENTIALS_DIRECTORY");
  // Each file falls back by itself, so a certificate named for the catalogue can be paired with
  // the daemon's CA.
  const TlsFiles variables = {Or(Get(getenv, "MONREG_CATALOGUE_CERT"), Get(getenv, "MONREGD_TLS_CERT")),
                              Or(Get(getenv, "MONREG_CATALOGUE_KEY"), Get(getenv, "MONREGD_TLS_KEY")),
                              Or(Get(getenv, "MONREG_CATALOGUE_CA"), Get(getenv, "MONREGD_TLS_CA"))};
  // The inner call goes first, so that catalogue-cert is tried before tls-cert; the other way
  // round, the daemon's own credentials would win where both exist.
  return OrCredentials(OrCredentials(variables, credentials, kCatalogueCredentials), credentials);
}

TlsFiles DaemonTlsFiles(const std::function<const char*(const char*)>& getenv) {
  return OrCredentials({Get(getenv, "MONREGD_TLS_CERT"), Get(getenv, "MONREGD_TLS_KEY"), Get(getenv, "MONREGD_TLS_CA")},
                       Get(getenv, "CREDENTIALS_DIRECTORY"));
}

Settings ReadSettings(const std::function<const char*(const char*)>& getenv) {
  Settings settings;
  try {
    // A bad URL list is rethrown as SettingsError, which main turns into a message and status 2;
    // it does not catch std::invalid_argument.
    settings.urls = CatalogueUrls(Get(getenv, "MONREG_CATALOGUE"));
  } catch (const std::invalid_argument& e) {
    throw SettingsError(e.what());
  }

  settings.host = Get(getenv, "MONREG_CATALOGUE_HOST");
  if (settings.host.empty()) {
    // The buffer is zeroed and its last byte withheld from gethostname, so that a name cut to fit
    // still ends in a NUL.
    char name[HOST_NAME_MAX + 1] = {};
    ::gethostname(name, sizeof name - 1);
    settings.host = name;
  }
  // The name ends every id key this host writes, and a resync finds its own keys by that suffix,
  // so it is checked whether it was set or came from the system.
  if (const std::string problem = HostNameProblem(settings.host); !problem.empty()) {
    throw SettingsError("MONREG_CATALOGUE_HOST=" + settings.host + ": " + problem);
  }

  const std::vector<std::string> endpoints = [&] {
    const std::string set = Get(getenv, "MONREGD_ADDRESS");
    return set.empty() ? std::vector<std::string>{kDefaultAddress} : SplitAddresses(set);
  }();
  settings.daemon = endpoints.front();
  settings.advertise = Get(getenv, "MONREG_CATALOGUE_ADVERTISE");
  if (settings.advertise.empty()) {
    // The first tls: endpoint wins. Given a local endpoint, tls:a:7000 and tls:b:7000, the mirror
    // connects to the local one and advertises tls:a:7000.
    for (const std::string& text : endpoints) {
      if (text.rfind("tls:", 0) == 0) {
        settings.advertise = text;
        break;
      }
    }
  }
  if (settings.advertise.empty()) {
    throw SettingsError("MONREG_CATALOGUE_ADVERTISE is not set and MONREGD_ADDRESS has no tls: endpoint: "
                        "name the endpoint other hosts reach this daemon at, as tls:HOST:PORT");
  }
  try {
    const rpc::Endpoint endpoint = rpc::Endpoint::Parse(settings.advertise);
    if (endpoint.kind != rpc::Endpoint::Kind::Tls || Wildcard(endpoint.host)) {
      throw SettingsError("MONREG_CATALOGUE_ADVERTISE=" + settings.advertise +
                          ": other hosts need a tls:HOST:PORT endpoint with a host they can reach, not a wildcard "
                          "(set MONREG_CATALOGUE_ADVERTISE when MONREGD_ADDRESS listens on every address)");
    }
  } catch (const rpc::AddressError& e) {
    throw SettingsError(std::string("MONREG_CATALOGUE_ADVERTISE: ") + e.what());
  }

  if (const std::string ttl = Get(getenv, "MONREG_CATALOGUE_TTL"); !ttl.empty()) {
    int value = 0;
    const auto [end, ec] = std::from_chars(ttl.data(), ttl.data() + ttl.size(), value);
    // The whole text must be a number in range: "10s" stops before its end, "+10" does not parse,
    // and a number too large for int sets ec.
    if (ec != std::errc() || end != ttl.data() + ttl.size() || value < kMinTtl || value > kMaxTtl) {
      throw SettingsError("MONREG_CATALOGUE_TTL=" + ttl + ": expected seconds, " + std::to_string(kMinTtl) + " to " +
                          std::to_string(kMaxTtl));
    }
    settings.ttl = std::chrono::seconds(value);
  } else {
    settings.ttl = std::chrono::seconds(kDefaultTtl);
  }

  settings.tls = CatalogueTlsFiles(getenv);
  settings.daemonTls = DaemonTlsFiles(getenv);
  bool https = false;
  for (const std::string& url : settings.urls) https = https || url.rfind("https://", 0) == 0;
  // One https URL among several is enough to need all three files. Only their names are checked
  // here; main loads them afterwards.
  if (https && (settings.tls.certificate.empty() || settings.tls.key.empty() || settings.tls.authority.empty())) {
    throw SettingsError("MONREG_CATALOGUE names https:// members: set MONREG_CATALOGUE_CERT, MONREG_CATALOGUE_KEY "
                        "and MONREG_CATALOGUE_CA (or MONREGD_TLS_CERT, MONREGD_TLS_KEY and MONREGD_TLS_CA), or "
                        "pass the credentials catalogue-cert, catalogue-key and catalogue-ca (or tls-cert, "
                        "tls-key and tls-ca)");
  }
  return settings;
}

}  // namespace monreg::catalogue
