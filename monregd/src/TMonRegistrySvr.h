// The registry of monitored objects: clients register references to their
// objects under text ids, list the ids and look objects up; an entry goes away
// by itself when the process that owns its object dies.
#pragma once

#include <monregd/TeleoMon.capnp.h>

#include <kj/memory.h>

namespace rpc {
class DeathNotifier;
class ServerContext;
class Service;
}

namespace TMonRegistrySvr {

// A new, empty registry. `notifier` must outlive it.
TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier);

// A new, empty registry as a service to publish: each connection reaches it
// through a view that knows the caller's principal. `server` must outlive it.
kj::Own<rpc::Service> NewService(rpc::ServerContext& server);

}  // namespace TMonRegistrySvr
