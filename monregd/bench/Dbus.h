// The D-Bus side of the routed-call benchmark: the two buses, started by the
// benchmark itself from Debian's packages without a service manager, and the
// service and callers that run as this program's worker modes (sd-bus).
//
//   dbus-service ADDRESS NAME
//       connects to the bus at ADDRESS, owns NAME and serves one method,
//       Echo(t) -> t, on kEchoPath; says "ready" and serves until killed.
//   dbus-load KIND ADDRESS NAME WINDOW
//       KIND is call (Echo on NAME, routed by the bus) or lookup (the bus's
//       own GetNameOwner(NAME)). Says "connected", waits for "go", keeps
//       WINDOW calls in flight until "stop" (or end of input), then says
//       "COUNT P50 P99" (one call's time in microseconds).
//
// Addresses are D-Bus addresses ("unix:path=...", "tcp:host=...,port=...").
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "Processes.h"

namespace bench {

inline constexpr const char* kEchoPath = "/bench/Echo";
inline constexpr const char* kEchoInterface = "org.bench.Echo";

// Runs the worker mode named by args[0] ("dbus-..."); returns the exit status.
int RunDbusWorker(const std::vector<std::string>& args);

// A bus of the benchmark's own, listening where its addresses say.
class Bus {
 public:
  virtual ~Bus() = default;
  virtual const std::string& name() const = 0;
  virtual pid_t pid() const = 0;
  // The D-Bus address on a Unix socket, and on loopback TCP ("" when the bus
  // cannot listen there).
  virtual const std::string& unixAddress() const = 0;
  virtual const std::string& tcpAddress() const = 0;
};

// dbus-daemon with a configuration written into `dir`: a Unix socket and a
// free loopback port, everything allowed, limits far above the benchmark's.
// Throws when it cannot be started.
std::unique_ptr<Bus> StartDbusDaemon(const std::string& dir);

// dbus-broker, driven as its own launcher would drive it, but without a
// service manager: a controller connection on a socket pair and one
// listening Unix socket handed over with AddListener. It serves Unix sockets
// only (it needs the peer's credentials). Throws when it cannot be started.
std::unique_ptr<Bus> StartDbusBroker(const std::string& dir);

}  // namespace bench
