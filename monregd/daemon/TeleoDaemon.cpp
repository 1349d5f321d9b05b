// monregd: the per-host registry daemon. Starts listening, publishes one
// registry under "TeleoMon.Registry", and then serves it until SIGTERM or
// SIGINT; all the work happens on the RPC runtime's event-loop thread, while
// this thread only waits for those signals.
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>

#include <capnp/capability.h>
#include <kj/exception.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "DaemonTls.h"
#include "Limits.h"
#include "Metrics.h"
#include "PassedSockets.h"
#include "TMonRegistrySvr.h"
#include "Tracing.h"
#include "runtime/rpc/ListenSocket.h"
#include "monregd/Address.h"
#include "runtime/Params.h"
#include "runtime/Process.h"
#include "runtime/rpc/Principal.h"
#include "runtime/rpc/Server.h"

namespace {

constexpr const char* kListenFailed = ": listen failed.  Is a monregd already running?\n";
constexpr int kFailureStatus = 1;
constexpr int kUsageStatus = 2;
// How long the last records may take to reach the trace's destination.
constexpr std::chrono::seconds kTraceFlushTime{1};

// A Unix socket the daemon binds is open to every local user unless
// MONREGD_SOCKET_MODE says otherwise, as the default TCP endpoint on the
// loopback is: the daemon tells its peers apart by their user ids, so that
// who may do what is decided per user, and the mode only says who may
// connect at all (0660 for a group, 0600 for the daemon's own user).
constexpr unsigned kDefaultSocketMode = 0666;

[[noreturn]] void Fail(const std::string& message, int status) {
  std::ostream* err = runtime::StdErr();
  runtime::PutText(err, runtime::GetParam(0) + message);
  runtime::Flush(err);
  runtime::Exit(status);
}

// MONREGD_SOCKET_MODE: permission bits in octal, 000 to 777.
unsigned SocketMode() {
  const char* set = std::getenv("MONREGD_SOCKET_MODE");
  if (set == nullptr || *set == '\0') return kDefaultSocketMode;
  const std::string text = set;
  unsigned mode = 0;
  bool valid = text.size() >= 3 && text.size() <= 4;
  for (char c : text) {
    valid = valid && c >= '0' && c <= '7';
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  if (!valid || mode > 0777) {
    Fail(": MONREGD_SOCKET_MODE: invalid mode \"" + text + "\": expected permissions in octal, 000 to 777\n",
         kUsageStatus);
  }
  return mode;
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

// The socket file this daemon bound, known by its inode, so that at the end
// it removes that file and never one that another daemon has bound since.
struct OwnSocketFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;

  static OwnSocketFile Of(const std::string& path) {
    OwnSocketFile file{path};
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      file.device = st.st_dev;
      file.inode = st.st_ino;
    }
    return file;
  }

  void remove() const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device && st.st_ino == inode) {
      ::unlink(path.c_str());
    }
  }
};

// An endpoint of MONREGD_ADDRESS, checked: TLS settings for a "tls:" one.
struct CheckedEndpoint {
  rpc::Endpoint endpoint;
  std::optional<rpc::TlsSettings> tls;
};

// Every endpoint of MONREGD_ADDRESS, parsed and checked before any is bound.
// Exits with the usage status on the first that is bad.
std::vector<CheckedEndpoint> CheckEndpoints() {
  std::vector<CheckedEndpoint> checked;
  for (const std::string& text : monreg::DefaultAddresses()) {
    rpc::Endpoint endpoint;
    try {
      endpoint = rpc::Endpoint::Parse(text);
    } catch (const rpc::AddressError& e) {
      Fail(std::string(": MONREGD_ADDRESS: ") + e.what() + "\n", kUsageStatus);
    }
    for (const CheckedEndpoint& earlier : checked) {
      if (earlier.endpoint == endpoint) {
        Fail(": MONREGD_ADDRESS: " + endpoint.ToString() + " is listed twice\n", kUsageStatus);
      }
    }
    if (endpoint.kind == rpc::Endpoint::Kind::Unix) SocketMode();  // a bad setting fails before anything starts
    try {
      checked.push_back({endpoint, monregd::ListenSecurity(endpoint)});
    } catch (const monregd::StartupError& e) {
      Fail(std::string(": ") + e.what() + "\n", kUsageStatus);
    }
  }
  return checked;
}

// The sockets a service manager passed in (LISTEN_FDS, for this process by
// LISTEN_PID), which it keeps open across restarts of the daemon so that
// clients connecting meanwhile wait in the backlog. Each must be a listening
// stream socket.
std::vector<int> PassedDescriptors() {
  const int passed = sd_listen_fds(1);
  std::vector<int> fds;
  for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + passed; ++fd) {
    if (sd_is_socket(fd, AF_UNSPEC, SOCK_STREAM, 1) <= 0) {
      Fail(": descriptor " + std::to_string(fd) + " passed in (LISTEN_FDS) is not a listening stream socket\n",
           kFailureStatus);
    }
    fds.push_back(fd);
  }
  return fds;
}

// A listening socket and how it is served.
struct Listening {
  kj::AutoCloseFd fd;
  std::optional<rpc::TlsSettings> tls;
};

// What the daemon listens on: the sockets passed in when there are any (it
// binds nothing then), else every endpoint, bound here. Binding stops at the
// first endpoint that is taken (ListenFailure), with the socket files bound
// before it removed again, so that nothing is left bound. `files` receives
// the socket files bound, to remove at the end.
std::vector<Listening> OpenListeners(const std::vector<CheckedEndpoint>& endpoints,
                                     std::vector<monregd::PassedSocket> passed, std::vector<OwnSocketFile>& files) {
  std::vector<Listening> listening;
  if (!passed.empty()) {
    for (monregd::PassedSocket& socket : passed) listening.push_back({kj::AutoCloseFd(socket.fd), socket.tls});
    return listening;
  }
  try {
    for (const CheckedEndpoint& checked : endpoints) {
      const bool isUnix = checked.endpoint.kind == rpc::Endpoint::Kind::Unix;
      kj::AutoCloseFd fd = isUnix ? rpc::OpenListenSocket(checked.endpoint, SocketMode())
                                : rpc::OpenListenSocket(checked.endpoint);
      if (isUnix) files.push_back(OwnSocketFile::Of(checked.endpoint.path));
      listening.push_back({kj::mv(fd), checked.tls});
    }
  } catch (const rpc::ListenFailure&) {
    for (const OwnSocketFile& file : files) file.remove();
    throw;
  }
  return listening;
}

// What the daemon serves, as the start record names it: the sockets passed
// in by their bound addresses, else the endpoints; and the metrics endpoint.
std::vector<std::string> Endpoints(const std::vector<CheckedEndpoint>& checked,
                                   const std::vector<monregd::PassedSocket>& passed) {
  std::vector<std::string> endpoints;
  for (const monregd::PassedSocket& socket : passed) {
    endpoints.push_back((socket.tls ? "tls:" : "") + rpc::LocalAddress(socket.fd) + " (passed in)");
  }
  if (passed.empty()) {
    for (const CheckedEndpoint& endpoint : checked) endpoints.push_back(endpoint.endpoint.ToString());
  }
  const char* metrics = std::getenv("MONREGD_METRICS");
  if (metrics != nullptr && *metrics != '\0') endpoints.push_back("metrics " + std::string(metrics));
  return endpoints;
}

// The signals that end the daemon, blocked in every thread (the loop thread
// inherits this thread's mask) and taken here by sigwait.
sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// Ends the process by `signal`, as it would have ended without a handler,
// so that whoever waits for it sees the same status.
[[noreturn]] void DieBy(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

}  // namespace

int main() {
  // Large blocks (a long reply, a watch's backlog) get pages of their own,
  // which go back to the system when freed: glibc would otherwise raise this
  // threshold after the first such free and put the next ones in its heap,
  // among small blocks that keep the pages.
  ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  const std::vector<CheckedEndpoint> endpoints = CheckEndpoints();
  std::vector<monregd::PassedSocket> passed;
  try {
    // A passed socket is checked as an endpoint is: whatever address it is
    // bound to, it is served in the clear only where the daemon would listen
    // in the clear itself.
    std::vector<rpc::Endpoint> named;
    std::vector<std::optional<rpc::TlsSettings>> security;
    for (const CheckedEndpoint& checked : endpoints) {
      named.push_back(checked.endpoint);
      security.push_back(checked.tls);
    }
    passed = monregd::MatchPassedSockets(PassedDescriptors(), named, security);
  } catch (const monregd::StartupError& e) {
    Fail(std::string(": ") + e.what() + "\n", kUsageStatus);
  }

  TMonRegistrySvr::Limits limits;
  try {
    limits = TMonRegistrySvr::LimitsFromEnvironment([](const char* name) { return std::getenv(name); });
  } catch (const TMonRegistrySvr::LimitsError& e) {
    Fail(std::string(": ") + e.what() + "\n", kUsageStatus);
  }

  std::unique_ptr<rpc::Trace> trace;
  try {
    trace = TMonRegistrySvr::TraceFromEnvironment([](const char* name) { return std::getenv(name); });
  } catch (const rpc::TraceSettingError& e) {
    Fail(std::string(": ") + e.what() + "\n", kUsageStatus);
  }

  // A connection per client: as many as the system lets this process hold.
  runtime::RaiseDescriptorLimit();

  kj::Maybe<kj::AutoCloseFd> metrics = OpenMetrics();

  const std::vector<std::string> served = Endpoints(endpoints, passed);
  std::vector<OwnSocketFile> socketFiles;
  std::vector<Listening> listeners;
  try {
    listeners = OpenListeners(endpoints, std::move(passed), socketFiles);
  } catch (const rpc::ListenFailure& e) {
    trace->record(TMonRegistrySvr::FailedRecord(std::string("listen failed: ") + e.what()));
    trace->flush(kTraceFlushTime);
    Fail(kListenFailed, kFailureStatus);
  }

  const sigset_t termination = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &termination, nullptr);
  try {
    rpc::Server server(limits.serverOptions(), trace.get());
    // The publication holds the registry for the life of the process. It
    // comes first, so that no client is accepted before the registry is
    // there: on sockets already listening, clients may be waiting.
    Publish(server, limits, kj::mv(metrics));
    for (Listening& listener : listeners) {
      if (listener.tls) {
        server.serve(kj::mv(listener.fd), *listener.tls);
      } else {
        server.serve(kj::mv(listener.fd));
      }
    }
    trace->record(TMonRegistrySvr::StartRecord(
        served, TMonRegistrySvr::ChangedSettings(limits, [](const char* name) { return std::getenv(name); })));
    // Ready: a service manager that waits for it (Type=notify) starts what
    // depends on the daemon now. Without NOTIFY_SOCKET this does nothing.
    sd_notify(0, "READY=1");
    int signal = 0;
    while (sigwait(&termination, &signal) != 0) {
    }
    sd_notify(0, "STOPPING=1");
    for (const OwnSocketFile& file : socketFiles) file.remove();
    trace->summarize();
    trace->record(TMonRegistrySvr::StopRecord(signal));
    trace->flush(kTraceFlushTime);
    DieBy(signal);
  } catch (const rpc::ListenFailure& e) {
    for (const OwnSocketFile& file : socketFiles) file.remove();
    trace->record(TMonRegistrySvr::FailedRecord(std::string("listen failed: ") + e.what()));
    trace->flush(kTraceFlushTime);
    Fail(kListenFailed, kFailureStatus);
  }
}
