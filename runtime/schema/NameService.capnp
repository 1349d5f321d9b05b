# The bootstrap object of every listener: resolves the names of the objects
# that the serving process published. Publication happens only inside that
# process; a peer can look names up, never publish or replace them.
@0xe4f92b6de6b488b6;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("rpc");

interface NameService {
  get @0 (name :Text) -> (obj :Capability);
  # The object published under `name`; fails with "no object published under NAME"
  # when there is none.
}
