// What the tests of monregd across hosts set up: a daemon listening over TLS
// with certificates of Certificates.h, clients with a given certificate, and
// network namespaces joined by veth pairs.
#pragma once

#include <kj/async-io.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Certificates.h"
#include "Harness.h"
#include "monregd/Client.h"

namespace tlslab {

using namespace std::chrono_literals;
using harness::Child;
using harness::TempDir;
using monregd_testing::Which;
using monregd_testing::TlsEnv;
using Pki = monregd_testing::Certificates;

// What a program run to its end gave: its exit status (-1 when it did not
// exit of itself in time), standard output and error.
struct Ran {
  int status;
  std::string out, err;
};
Ran RunToEnd(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {},
             std::chrono::milliseconds timeout = 20s);

// True when a daemon serves the registry at `address` to a client with
// `files`; connects on `io`, or on an event loop of its own.
bool Reachable(kj::AsyncIoContext& io, const std::string& address, const monreg::TlsFiles& files);
bool Reachable(const std::string& address, const monreg::TlsFiles& files);

// monregd over TLS at `address` with `files` (its certificate, key and the
// authority of its clients), run by `launcher` when given (ip netns exec ...).
// Ready once a client with `probe` is served, or once `ready` says so when
// given (a client elsewhere).
class TlsDaemon {
 public:
  TlsDaemon(std::string address, const monreg::TlsFiles& files, const monreg::TlsFiles& probe,
            std::vector<std::string> launcher = {}, std::function<bool()> ready = nullptr,
            const std::map<std::string, std::string>& extraEnv = {});
  const std::string& address() const { return address_; }
  Child& process() { return *child_; }

 private:
  std::string address_;
  std::optional<Child> child_;
};

// An owner process (tests/RegistryPeer.cpp) at `address` with `files`, run by
// `launcher` when given; returns once it says it is ready.
std::unique_ptr<Child> StartPeer(const std::string& address, const monreg::TlsFiles& files,
                                 std::vector<std::string> args, std::vector<std::string> launcher = {});

// The registry as seen from this process, over TLS with `files`.
class View {
 public:
  View(const std::string& address, const monreg::TlsFiles& files);
  // Another connection on the event loop of `sameThread`.
  View(View& sameThread, const std::string& address, const monreg::TlsFiles& files);
  ~View() noexcept;
  std::vector<std::string> list();  // sorted
  bool has(const std::string& id);
  // Calls a method on the object under `id`, which only its owner can answer;
  // true when the owner did (T has no methods: it answers "unimplemented").
  bool ownerAnswers(const std::string& id);
  // Registers an entry without object under `id`; the daemon's error, or
  // empty when it took it.
  std::string registerNone(const std::string& id);
  kj::AsyncIoContext& io() { return io_; }
  monreg::Client& client() { return client_; }

 private:
  std::unique_ptr<kj::AsyncIoContext> ownIo_;
  kj::AsyncIoContext& io_;
  monreg::Client client_;
};

// Network namespaces made for one test, named "monregd-test-PID-N-...", and
// deleted with it, with everything in them (a namespace's veth ends go with
// it). Namespaces of this kind left by a test process that no longer runs are
// deleted first.
class Namespaces {
 public:
  // False, with the reason, where namespaces cannot be made here.
  static bool Available(std::string& why);
  Namespaces();
  ~Namespaces();
  Namespaces(const Namespaces&) = delete;
  Namespaces& operator=(const Namespaces&) = delete;

  // Makes a namespace with its loopback up; returns its name.
  std::string add(const std::string& tag);
  // A veth pair between namespaces `a` and `b`, the ends addressed
  // `addressA` and `addressB` (CIDR) and up; returns the name of `a`'s end.
  std::string link(const std::string& a, const std::string& addressA, const std::string& b,
                   const std::string& addressB);
  // A bridge in namespace `ns` (a switch for the hosts plugged into it),
  // up; returns its name.
  std::string bridge(const std::string& ns);
  // A veth pair from namespace `host`, its end addressed `address` (CIDR)
  // and up, to the bridge `bridgeName` in namespace `ns`; returns the name of
  // the host's end.
  std::string plug(const std::string& host, const std::string& address, const std::string& ns,
                   const std::string& bridgeName);
  // The launcher that runs a program in namespace `ns`.
  std::vector<std::string> in(const std::string& ns) const;
  // Runs `ip` with `args` in namespace `ns`; throws when it fails.
  void ip(const std::string& ns, std::vector<std::string> args);

 private:
  std::string prefix_;
  std::vector<std::string> made_;
  int links_ = 0;
};

}  // namespace tlslab
