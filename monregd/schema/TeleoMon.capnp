# The registry of monitored objects, published by monregd under the name
# "TeleoMon.Registry" (look it up through NameService.get).
@0xc9a901f09363d9ca;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("TeleoMon");

interface T {}
# A monitored object. Clients derive their own interfaces from it
# (interface Counter extends(TeleoMon.T) {...}) and narrow what `get` returns.

interface Registry {
  register @0 (obj :T, id :Text) -> ();
  # Stores `obj` (which may be unset: an entry without object) under `id`,
  # replacing an earlier entry of the same user (root: of any user); fails,
  # changing nothing, when another user holds `id` or a limit refuses it
  # (monregd(8)). The entry goes away by itself when the process that owns
  # `obj` dies. Registers of one id take effect in the order they arrive.

  list @1 () -> (ids :List(Text));
  # The ids of all entries, in no particular order.

  get @2 (id :Text) -> (obj :T);
  # The object under `id`; unset when there is no entry or it holds no object.
}
