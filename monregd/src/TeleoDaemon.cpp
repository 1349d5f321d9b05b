// monregd: the per-host registry daemon. Starts listening, publishes one
// registry under "TeleoMon.Registry", and then serves it for ever; all the
// work happens on the RPC runtime's event-loop thread, while this thread only
// sleeps.
#include <capnp/capability.h>
#include <kj/exception.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "Limits.h"
#include "Metrics.h"
#include "TMonRegistrySvr.h"
#include "runtime/rpc/ListenSocket.h"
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

// The socket metrics are served on, when MONREGD_METRICS names one.
kj::Maybe<kj::AutoCloseFd> OpenMetrics() {
  const char* setting = std::getenv("MONREGD_METRICS");
  if (setting == nullptr || *setting == '\0') return nullptr;
  rpc::Endpoint endpoint;
  try {
    endpoint = TMonRegistrySvr::MetricsEndpoint(setting);
  } catch (const rpc::AddressError& e) {
    Fail(std::string(": MONREGD_METRICS: ") + e.what() + "\n", kUsageStatus);
  }
  try {
    return rpc::OpenListenSocket(endpoint);
  } catch (const rpc::ListenFailure& e) {
    Fail(": metrics listen failed at " + endpoint.ToString() + ": " + e.what() + "\n", kFailureStatus);
  }
}

// Publication failures leave the daemon running, silently, without the
// registry: whatever clients see then is the name service's own error.
void Publish(rpc::Server& server, const TMonRegistrySvr::Limits& limits, kj::Maybe<kj::AutoCloseFd> metrics) {
  try {
    server.publishService(monreg::kRegistryName, [&limits, &metrics](rpc::ServerContext& context) {
      return TMonRegistrySvr::NewService(context, limits, {kj::mv(metrics)});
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

  TMonRegistrySvr::Limits limits;
  try {
    limits = TMonRegistrySvr::LimitsFromEnvironment([](const char* name) { return std::getenv(name); });
  } catch (const TMonRegistrySvr::LimitsError& e) {
    Fail(std::string(": ") + e.what() + "\n", kUsageStatus);
  }

  // A connection per client: as many as the system lets this process hold.
  runtime::RaiseDescriptorLimit();

  kj::Maybe<kj::AutoCloseFd> metrics = OpenMetrics();

  try {
    rpc::Server server(limits.serverOptions());
    server.listen(endpoint);
    // The publication holds the registry for the life of the process.
    Publish(server, limits, kj::mv(metrics));
    for (;;) runtime::Pause(kPauseSeconds);
  } catch (const rpc::ListenFailure&) {
    Fail(kListenFailed, kFailureStatus);
  }
}
