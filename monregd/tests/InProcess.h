// The registry and the RPC layer in one process: a server publishing a
// registry, reached over socket pairs, and clients on threads of their own.
#pragma once

#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>

#include "TMonRegistrySvr.h"
#include "runtime/rpc/NameService.capnp.h"
#include "runtime/rpc/Server.h"

namespace in_process {

using namespace std::chrono_literals;

class Object final : public TeleoMon::T::Server {};

// A heartbeat on a test's own time scale.
rpc::ServerOptions Heartbeat(kj::Duration pingAfter, kj::Duration deadAfter, kj::Duration tick);

// A server publishing a registry, reached over socket pairs.
class InProcessDaemon {
 public:
  // Records in `trace`, when given, what the server does to its peers.
  explicit InProcessDaemon(rpc::ServerOptions options = {}, rpc::Trace* trace = nullptr);
  // The client's end of a new connection.
  kj::AutoCloseFd connect();
  rpc::Server& server() { return server_; }

 private:
  rpc::Server server_;
};

// A client connection on the calling thread's own event loop, whose own
// bootstrap object is `bootstrap` (none by default).
class Session {
 public:
  Session(kj::AsyncIoContext& io, kj::AutoCloseFd fd, kj::Maybe<capnp::Capability::Client> bootstrap = nullptr);

  void registerObject(kj::WaitScope& ws, const std::string& id, TeleoMon::T::Client obj);
  std::set<std::string> list(kj::WaitScope& ws);
  bool holdsObject(kj::WaitScope& ws, const std::string& id);
  // The object published under `name`.
  capnp::Capability::Client lookUp(const std::string& name);
  TeleoMon::Registry::Client& registry() { return registry_; }

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::TwoPartyClient> rpc_;
  TeleoMon::Registry::Client registry_;
};

// Makes `session` register objects that are promises it never resolves, one
// call more than a flow limit of about one call lets through: the server
// then reads nothing more from it. Whether every call has failed (the
// connection gone) within `timeout`.
bool StuckCallsFail(kj::AsyncIoContext& io, Session& session, kj::Duration timeout);

// The server's counters now, as its loop thread sees them.
rpc::ServerCounters Counters(rpc::Server& server);

// Waits, bounded, for `condition` on a thread that runs no event loop.
template <class Condition>
bool EventuallyHolds(Condition&& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Waits, bounded, for `condition` on a session's thread.
template <class Condition>
bool Eventually(kj::WaitScope& ws, kj::Timer& timer, Condition&& condition, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    timer.afterDelay(5 * kj::MILLISECONDS).wait(ws);
  }
}

// A client on a thread of its own that registers an object under `id`, then
// keeps answering the heartbeat, or stops (as a hung process does) on
// request. `bootstrap`, made on the peer's thread, is its bootstrap object.
class PeerThread {
 public:
  using Bootstrap = capnp::Capability::Client (*)();
  PeerThread(InProcessDaemon& daemon, std::string id, Bootstrap bootstrap = nullptr);
  ~PeerThread();
  // The peer's loop stops for `duration`, or until the peer goes: it
  // answers nothing meanwhile.
  void hang(std::chrono::milliseconds duration) { hangFor_ = duration.count(); }

 private:
  void run(std::promise<void>& ready);

  kj::AutoCloseFd fd_;
  const std::string id_;
  const Bootstrap bootstrap_;
  std::promise<void> stop_;
  std::atomic<long> hangFor_{0};  // milliseconds
  std::thread thread_;
};

}  // namespace in_process
