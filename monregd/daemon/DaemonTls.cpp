/*
 * Decides how an endpoint may be listened on. A TLS endpoint gets settings loaded from the files
 * DaemonTlsFiles() names, a loopback one gets none, and another plain one is refused unless the
 * environment allows it. An empty result therefore means plain TCP, and a refusal is a
 * StartupError.
 */
#include "DaemonTls.h"

#include <cstdlib>
#include <string>

#include "monregd/Address.h"
#include "runtime/Params.h"
#include "runtime/Process.h"
#include "runtime/rpc/ListenSocket.h"

namespace monregd {
namespace {

// Just the exact text "1" counts; "true" or "yes" leaves the refusal in place.
bool Insecure() {
  const char* set = std::getenv("MONREGD_INSECURE");
  return set != nullptr && std::string(set) == "1";
}

}  // namespace

monreg::TlsFiles DaemonTlsFiles() {
  // systemd sets this for a unit that is given credentials; getenv() returns null when it is
  // unset.
  const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
  return monreg::OrCredentials(monreg::DefaultTlsFiles(), dir != nullptr ? dir : "");
}

std::optional<rpc::TlsSettings> ListenSecurity(const rpc::Endpoint& endpoint) {
  if (endpoint.kind == rpc::Endpoint::Kind::Tls) {
    const monreg::TlsFiles files = DaemonTlsFiles();
    // One missing file is enough to refuse: there is no fallback from TLS to plain TCP.
    if (files.certificate.empty() || files.key.empty() || files.authority.empty()) {
      throw StartupError("MONREGD_ADDRESS=" + endpoint.ToString() +
                         " needs MONREGD_TLS_CERT, MONREGD_TLS_KEY and MONREGD_TLS_CA (PEM files: the "
                         "daemon's certificate, its private key, and the authority that signs the "
                         "clients' certificates), or the credentials tls-cert, tls-key and tls-ca");
    }
    try {
      return rpc::TlsSettings::Load({files.certificate, files.key, files.authority});
    } catch (const rpc::TlsFileError& e) {
      // Turned into a StartupError with the same text, so the caller has one type to handle.
      throw StartupError(e.what());
    }
  }
  // Tested before the override, so a loopback endpoint needs no variable and prints no warning.
  if (rpc::LoopbackOnly(endpoint)) return std::nullopt;
  if (!Insecure()) {
    throw StartupError(
        "MONREGD_ADDRESS=" + endpoint.ToString() +
        " is not a loopback address, and plain TCP would let anyone on the network register, "
        "replace and read entries. To serve other hosts, listen with TLS: MONREGD_ADDRESS=tls:" +
        endpoint.SocketAddress() +
        " with MONREGD_TLS_CERT, MONREGD_TLS_KEY and MONREGD_TLS_CA (see monregd(8)). "
        "MONREGD_INSECURE=1 listens in the clear anyway");
  }
  std::ostream* err = runtime::StdErr();
  runtime::PutText(err, runtime::GetParam(0) + ": warning: MONREGD_INSECURE=1: listening at " +
                            endpoint.ToString() +
                            " in the clear; anyone who reaches it may register, replace and read entries\n");
  runtime::Flush(err);
  return std::nullopt;
}

}  // namespace monregd
