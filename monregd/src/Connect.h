// What the client library's connections to the daemon share: opening the
// socket, looking the registry up, and how a failure to reach it reads.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>
#include <monregd/NameService.capnp.h>

#include <string>

namespace monreg::detail {

// A connected socket to the daemon at `address` ("HOST:PORT" or "unix:PATH"),
// tuned so that a small call does not wait for more to send.
kj::Promise<kj::Own<kj::AsyncIoStream>> Connect(kj::AsyncIoContext& io, const std::string& address);

// The name look-up of the registry over `rpc`. Its pipelined `getObj()` takes
// calls at once; they fail, like the look-up, when the name is not published.
capnp::RemotePromise<rpc::NameService::GetResults> LookUpRegistry(capnp::TwoPartyClient& rpc);

// "cannot reach monregd at ADDRESS: REASON"
std::string UnreachableText(const std::string& address, const kj::Exception& reason);

}  // namespace monreg::detail
