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
//       capability, as get and register do) or tcp (the echo floor). Each
//       register and take passes a new object under one id. Connects, says "connected", waits for "go", keeps WINDOW
//       calls in flight until "stop", then says how many completed. The
//       event loop polls its descriptors every few turns, so that "stop" is
//       seen however fast the calls complete.
#pragma once

#include <string>
#include <vector>

namespace bench {

inline constexpr const char* kWorkerFlag = "--worker";

// Runs the mode named by args[0]; returns the exit status.
int RunWorker(const std::vector<std::string>& args);

}  // namespace bench
