// monregd: the per-host registry daemon. Starts listening, publishes one
// registry under "TeleoMon.Registry", and then serves it for ever; all the
// work happens on the RPC runtime's event-loop thread, while this thread only
// sleeps.
#include <capnp/capability.h>
#include <kj/exception.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "DaemonTls.h"
#include "Limits.h"
#include "TMonRegistrySvr.h"
#include "monregd/Address.h"
#include "runtime/Params.h"
#include "runtime/Process.h"
#include "runtime/rpc/Server.h"

namespace {

constexpr const char* kListenFailed = ": listen failed.  Is a monregd already running?\n";
constexpr double kPauseSeconds = 5.0;
constexpr int kFailureStatus = 1;
constexpr int kUsageStatus = 2;

[[noreturn]] void Fail(const std::string& message, int status) {
  std::ostream* err = runtime::StdErr();
  runtime::PutText(err, runtime::GetParam(0) + message);
  runtime::Flush(err);
  runtime::Exit(status);
}

// Publication failures leave the daemon running, silently, without the
// registry: whatever clients see then is the name service's own error.
void Publish(rpc::Server& server, const TMonRegistrySvr::Limits& limits) {
  try {
    server.publishService(monreg::kRegistryName, [&limits](rpc::ServerContext& context) {
      return TMonRegistrySvr::NewService(context, limits);
    });
  } catch (const kj::Exception&) {
  } catch (const std::system_error&) {
  }
}

}  // namespace

int main() {
  rpc::Endpoint endpoint;
  try {
    endpoint = rpc::Endpoint::Parse(monreg::DefaultAddress());
  } catch (const rpc::AddressError& e) {
    Fail(std::string(": MONREGD_ADDRESS: ") + e.what() + "\n", kUsageStatus);
  }
  std::optional<rpc::TlsSettings> tls;
  try {
    tls = monregd::ListenSecurity(endpoint);
  } catch (const monregd::StartupError& e) {
    Fail(std::string(": ") + e.what() + "\n", kUsageStatus);
  }

  TMonRegistrySvr::Limits limits;
  try {
    limits = TMonRegistrySvr::LimitsFromEnvironment([](const char* name) { return std::getenv(name); });
  } catch (const TMonRegistrySvr::LimitsError& e) {
    Fail(std::string(": ") + e.what() + "\n", kUsageStatus);
  }

  // A connection per client: as many as the system lets this process hold.
  runtime::RaiseDescriptorLimit();

  try {
    rpc::Server server(limits.serverOptions());
    monregd::Listen(server, endpoint, tls);
    // The publication holds the registry for the life of the process.
    Publish(server, limits);
    for (;;) runtime::Pause(kPauseSeconds);
  } catch (const rpc::ListenFailure&) {
    Fail(kListenFailed, kFailureStatus);
  }
}
