// The benchmark's client processes: the bench runs itself in these modes.
//
//   owner ADDRESS PREFIX CONNECTIONS ENTRIES
//       opens CONNECTIONS connections to the daemon and says "connected";
//       on each "go" registers ENTRIES more objects of its own on each (ids
//       of 16 bytes: Id16(PREFIX, n)) and says "ready"; holds them until
//       killed.
//   load KIND ADDRESS WINDOW
//       KIND is get or register (the daemon), bare (the Cap'n Proto floor's
//       empty call), give or take (its calls that return and take a
//       capability, as get and register do), tcp (the echo floor), echo (one
//       get of kTargetId, then calls on the Echo it returned, routed by the
//       daemon) or straight (the same calls over a connection of its own to
//       an echo owner's listener at ADDRESS). Each register and take passes
//       a new object under one id. Connects, says "connected", waits for
//       "go", keeps WINDOW calls in flight until "stop", then says how many
//       completed; all but tcp add the p50 and p99 of one call in
//       microseconds ("COUNT P50 P99"). The event loop polls its descriptors
//       every few turns, so that "stop" is seen however fast the calls
//       complete.
//   echo-owner DAEMON LISTEN
//       registers an Echo under kTargetId at DAEMON and serves the same
//       object straight to whoever connects to LISTEN; says "ready".
//   dbus-...
//       the D-Bus service and callers (Dbus.h).
#pragma once

#include <string>
#include <vector>

namespace bench {

inline constexpr const char* kWorkerFlag = "--worker";

// Runs the mode named by args[0]; returns the exit status.
int RunWorker(const std::vector<std::string>& args);

}  // namespace bench
