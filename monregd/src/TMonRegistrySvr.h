// The registry of monitored objects: clients register references to their
// objects under text ids, list the ids and look objects up; an entry goes away
// by itself when the process that owns its object dies.
#pragma once

#include <monregd/TeleoMon.capnp.h>

#include <kj/io.h>
#include <kj/memory.h>

namespace rpc {
class DeathNotifier;
class ServerContext;
class Service;
}

namespace TMonRegistrySvr {

// A new, empty registry. `notifier` must outlive it.
TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier);

struct ServiceOptions {
  // A listening socket to serve metrics on (GET /metrics), if any.
  kj::Maybe<kj::AutoCloseFd> metrics;
};

// A new, empty registry as a service to publish: each connection reaches it
// through a view that knows the caller's principal, as a monreg::Directory
// (which a TeleoMon::Registry client also reaches). `server` must outlive it.
kj::Own<rpc::Service> NewService(rpc::ServerContext& server, ServiceOptions options = {});

}  // namespace TMonRegistrySvr
