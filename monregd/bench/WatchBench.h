// The benchmark's watch phase (`--only watch`): how fast and how cheaply the
// daemon tells watchers of changes, and how a stopped watcher costs it.
//
//   kill -9 of an owner -> a watcher's `removed`, idle and under a get load;
//   100 watchers of one prefix under 1,000 registrations/s: every watcher
//       gets every change, and the daemon's CPU time per delivered change;
//   a SIGSTOPped watcher under 100,000 changes: the daemon's memory;
//   `lookup` p50 beside `get` p50, taking turns in one run.
//
// It starts daemons and worker processes of its own (itself in a watch
// worker mode) and ends them all.
#pragma once

#include <kj/async-io.h>

#include <optional>
#include <string>
#include <vector>

namespace bench {

inline constexpr const char* kWatchWorkerFlag = "--watch-worker";

struct WatchFigure {
  std::string figure;
  std::string unit;
  double value;
  std::string target;
  std::optional<bool> met;
};

// Runs the phase on this thread's event loop.
std::vector<WatchFigure> WatchPhase(kj::AsyncIoContext& io);

// The worker modes, args[0] naming one; returns the exit status.
int RunWatchWorker(const std::vector<std::string>& args);

}  // namespace bench
