# The trivial interface of the benchmark's Cap'n Proto floor: one empty call,
# served by the same runtime that serves the registry.
@0xb1f3c2a4d5e60718;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("monbench");

interface Ping {
  ping @0 () -> ();
}
