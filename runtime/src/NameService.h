// The name service: the bootstrap object of every connection, which resolves
// the names published in this process. Each user has its own, which gives
// all its connections one view of each service, the same one every time.
// Peers can only look up.
#pragma once

#include <capnp/capability.h>

#include <string>
#include <unordered_map>

#include "runtime/rpc/NameService.capnp.h"
#include "runtime/rpc/Principal.h"
#include "runtime/rpc/Server.h"

namespace rpc {

using Services = std::unordered_map<std::string, kj::Own<Service>>;

// An object shared by every connection, published as a service.
class SharedService final : public Service {
 public:
  explicit SharedService(capnp::Capability::Client obj) : obj_(kj::mv(obj)) {}
  capnp::Capability::Client connect(PrincipalRef) override { return obj_; }

 private:
  capnp::Capability::Client obj_;
};

class UserNames;

// The name services in use, one per user (account): every connection of a
// user reaches the registry, and each service, through the same objects,
// since what a view may know of its caller is its user. A name service
// leaves the index when its last connection lets go of it.
class NamesByUser final : public kj::Refcounted {
 public:
  explicit NamesByUser(Services& services) : services_(services) {}

  // The name service of `peer`'s user: the one in use, else a new one.
  capnp::Capability::Client namesFor(const PrincipalRef& peer);

 private:
  friend class UserNames;
  Services& services_;
  std::unordered_map<std::string, UserNames*> names_;
};

// One user's name service: `peer` is the principal of the user's first
// connection (every connection of a user shares its account and privilege).
class UserNames final : public NameService::Server {
 public:
  UserNames(NamesByUser& index, PrincipalRef peer);
  ~UserNames();

  kj::Promise<void> get(GetContext context) override;

 private:
  friend class NamesByUser;
  kj::Own<NamesByUser> index_;
  const PrincipalRef peer_;
  const std::string account_;
  std::unordered_map<std::string, capnp::Capability::Client> views_;
};

}  // namespace rpc
