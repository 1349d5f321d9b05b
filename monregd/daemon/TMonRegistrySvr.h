// The registry of monitored objects: clients register references to their
// objects under text ids, list the ids and look objects up; an entry goes away
// by itself when the process that owns its object dies.
//
// Every entry is held by the user (principal account) that registered it:
// another user's register of its id is refused, root's is not. What each
// user holds is bounded by the quotas of Limits.h, and the registry as a
// whole by its totals.
#pragma once

#include <monregd/TeleoMon.capnp.h>

#include <kj/io.h>
#include <kj/memory.h>

#include "Limits.h"

namespace rpc {
class DeathNotifier;
class ServerContext;
class Service;
}

namespace TMonRegistrySvr {

// A new, empty registry, every caller of which is this process. `notifier`
// must outlive it.
TeleoMon::Registry::Client New(rpc::DeathNotifier& notifier, const Limits& limits = {});

struct ServiceOptions {
  // A listening socket to serve metrics on (GET /metrics), if any.
  kj::Maybe<kj::AutoCloseFd> metrics;
};

// A new, empty registry as a service to publish: each connection reaches it
// through a view that knows the caller's principal, as a monreg::Directory
// (which a TeleoMon::Registry client also reaches). `server` must outlive it.
kj::Own<rpc::Service> NewService(rpc::ServerContext& server, const Limits& limits = {}, ServiceOptions options = {});

}  // namespace TMonRegistrySvr
