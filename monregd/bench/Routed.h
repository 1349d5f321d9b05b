// The routed-call phases of monregd_bench: calls on a reference from `get`,
// which the daemon forwards to the object's owner, and lookups, at several
// shapes of load (connections x calls in flight on each), over a Unix socket
// and loopback TCP; beside them the same call made straight to the owner
// (the floor), and the same two with the D-Bus buses (a name's method called
// through the bus, and GetNameOwner). Every caller is a process of its own
// with one connection.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <kj/async-io.h>

namespace bench {

struct RoutedSizes {
  std::vector<std::pair<int, int>> shapes;  // connections x in flight
  std::vector<std::pair<int, int>> dbusShapes;
  std::chrono::milliseconds time;  // per kind, shape and run
  int runs;
  bool dbusTcp;  // also dbus-daemon over loopback TCP
};

RoutedSizes FullRoutedSizes();
RoutedSizes ShortRoutedSizes();

// The figures of one kind of call at each shape, in the order of the shapes.
struct RoutedRow {
  std::string transport;  // "unix" or "tcp"
  std::string kind;       // "monregd routed call", ...
  std::string server;     // whose CPU the CPU figures are: "daemon", "owner", "bus"
  std::vector<std::pair<int, int>> shapes;
  std::vector<double> rate;  // calls/s
  std::vector<double> cpu;   // the server's CPU per call, microseconds
  std::vector<double> p50;   // one call, microseconds (median over the callers)
  std::vector<double> p99;
};

// monregd's routed calls, the straight floor and lookups; throws when a
// measurement fails to run.
std::vector<RoutedRow> RoutedPhase(kj::AsyncIoContext& io, const RoutedSizes& sizes);

// The same with dbus-daemon and, when it can be started, dbus-broker. A bus
// that is not installed or does not start is reported on standard error and
// left out; throws only when a started bus's measurement fails.
std::vector<RoutedRow> DbusPhase(const RoutedSizes& sizes);

void PrintRoutedTable(const std::vector<RoutedRow>& rows);

}  // namespace bench
