# The trivial interface of the benchmark's Cap'n Proto floor, served by the
# same runtime that serves the registry: one empty call, and two calls of the
# registry's shapes that do nothing but what any server must to pass a
# capability.
@0xb1f3c2a4d5e60718;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("monbench");

interface Ping {
  ping @0 () -> ();
  # Returns the object the floor holds, as a get returns an entry's object:
  # the server exports it and, when the caller drops it, reads its release.
  # The id is not looked at.
  give @1 (id :Text) -> (obj :Capability);
  # Holds `obj` in place of the object taken before, as a register of one id
  # does: the server imports it and releases the one it replaces. The id is
  # not looked at.
  take @2 (id :Text, obj :Capability) -> ();
}

# What the routed-call phase's owner exports and registers (as a TeleoMon.T):
# one small method, answered at once. Its callers reach it through the daemon
# (a reference from `get`) or straight over a connection to the owner.
interface Echo {
  echo @0 (v :UInt64) -> (v :UInt64);
}
