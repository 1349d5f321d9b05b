// The name service: the bootstrap object of every connection, which resolves
// the names published in this process. Each connection has its own, which
// gives its peer a view of each service of its own, the same one every time.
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

// One connection's name service: `services` is the server's, `peer` the
// connection's principal.
class ConnectionNames final : public NameService::Server {
 public:
  ConnectionNames(Services& services, PrincipalRef peer) : services_(services), peer_(kj::mv(peer)) {}

  kj::Promise<void> get(GetContext context) override;

 private:
  Services& services_;
  const PrincipalRef peer_;
  std::unordered_map<std::string, capnp::Capability::Client> views_;
};

}  // namespace rpc
