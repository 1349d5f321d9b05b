@0xeab586f445913e55;
# A counter that a process serves and registers with monregd. It extends
# TeleoMon.T, the type of every object the registry holds.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("example");

using TeleoMon = import "/monregd/TeleoMon.capnp";

interface Counter extends(TeleoMon.T) {
  increment @0 (by :Int64) -> (value :Int64);
  # Adds `by` and returns the new value.
}
