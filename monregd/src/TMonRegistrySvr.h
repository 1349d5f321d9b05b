// The registry of monitored objects: clients register references to their
// objects under text ids, list the ids and look objects up; an entry goes away
// by itself when the process that owns its object dies.
#pragma once

#include <monregd/TeleoMon.capnp.h>

namespace rpc {
class DeathNotifier;
}

namespace TMonRegistrySvr {

// A new, empty registry. `notifier` must outlive it.
TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier);

}  // namespace TMonRegistrySvr
