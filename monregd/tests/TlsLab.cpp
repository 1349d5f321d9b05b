/*
 * Runs the daemon, its peers and client views over TLS, and lays out network namespaces joined by
 * veth pairs or a bridge for them to run in. A launcher, such as the words from Namespaces::in(),
 * goes in front of a program's own arguments, so the same start code works inside and outside a
 * namespace. Starting a daemon or a peer returns only once it is ready, and throws with its error
 * output otherwise. Namespace names carry the process id, which lets a later run recognise and
 * delete those left by a dead one.
 */
#include "TlsLab.h"

#include "Certificates.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tlslab {

using monregd_testing::MustRun;

Ran RunToEnd(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        std::chrono::milliseconds timeout) {
  Child child(std::move(argv), env);
  const auto status = child.wait(timeout);
  // A timeout and a death by signal both give -1, which no normal exit can produce (0 to 255),
  // along with whatever was output so far.
  if (!status || !WIFEXITED(*status)) return {-1, child.output(), child.errors()};
  return {WEXITSTATUS(*status), child.output(), child.errors()};
}

// Sets up an event loop of its own. KJ allows one per thread, so a thread that already has one
// must use the overload taking its context.
bool Reachable(const std::string& address, const monreg::TlsFiles& files) {
  auto io = kj::setupAsyncIo();
  return Reachable(io, address, files);
}

bool Reachable(kj::AsyncIoContext& io, const std::string& address, const monreg::TlsFiles& files) {
  try {
    // Constructing the client is the whole test. Only Unreachable becomes false; any other
    // exception goes on to the caller.
    monreg::Client probe(io, address, files);
    return true;
  } catch (const monreg::Unreachable&) {
    return false;
  }
}

TlsDaemon::TlsDaemon(std::string address, const monreg::TlsFiles& files, const monreg::TlsFiles& probe,
                     std::vector<std::string> launcher, std::function<bool()> ready,
                     const std::map<std::string, std::string>& extraEnv)
    : address_(std::move(address)) {
  launcher.push_back(harness::DaemonPath());
  auto env = TlsEnv(address_, files);
  // insert() keeps existing keys, so extraEnv can add variables but not replace one that TlsEnv
  // set.
  env.insert(extraEnv.begin(), extraEnv.end());
  child_.emplace(std::move(launcher), env);
  const bool up = harness::Eventually([&] {
    // A daemon that has already exited ends the wait at once with its own error text, instead of
    // using up the 10 s.
    if (child_->wait(0ms)) throw std::runtime_error("monregd exited at start: " + child_->errors());
    return ready ? ready() : Reachable(address_, probe);
  }, 10s, 50ms);
  if (!up) throw std::runtime_error("monregd did not start at " + address_);
}

std::unique_ptr<Child> StartPeer(const std::string& address, const monreg::TlsFiles& files,
                                 std::vector<std::string> args, std::vector<std::string> launcher) {
  launcher.push_back(harness::PeerPath());
  for (auto& a : args) launcher.push_back(std::move(a));
  auto peer = std::make_unique<Child>(std::move(launcher), TlsEnv(address, files));
  auto line = peer->readLine();
  if (line != "ready") {
    peer->wait(2s);
    throw std::runtime_error("peer not ready: " + line.value_or("(nothing)") + " " + peer->errors());
  }
  return peer;
}

// io_ refers to the context ownIo_ holds, and client_ uses it, so ownIo_ must be declared first in
// the class.
View::View(const std::string& address, const monreg::TlsFiles& files)
    : ownIo_(std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo())), io_(*ownIo_), client_(io_, address, files) {}

// Borrows the other view's event loop, so sameThread must outlive this view.
View::View(View& sameThread, const std::string& address, const monreg::TlsFiles& files)
    : io_(sameThread.io_), client_(io_, address, files) {}

View::~View() noexcept = default;

std::vector<std::string> View::list() { return harness::SortedIds(client_, io_.waitScope); }

bool View::has(const std::string& id) {
  auto ids = list();
  return std::binary_search(ids.begin(), ids.end(), id);
}

bool View::ownerAnswers(const std::string& id) {
  auto get = client_.registry().getRequest();
  get.setId(id);
  auto obj = get.send().wait(io_.waitScope).getObj();
  // Calls method 0 with no parameters. An object that implements nothing, like the peer's, answers
  // UNIMPLEMENTED, which shows the call got through to it; a lost connection gives another type,
  // and a call that succeeds is mapped to FAILED, so both return false. A failing get() throws
  // instead.
  auto call = obj.typelessRequest(capnp::typeId<TeleoMon::T>(), 0, nullptr);
  auto result = call.send().then([](auto&&) { return kj::Exception::Type::FAILED; },
                                 [](kj::Exception&& e) { return e.getType(); });
  return result.wait(io_.waitScope) == kj::Exception::Type::UNIMPLEMENTED;
}

// Registers id without an object. Returns an empty string on success, or else the text of the
// refusal.
std::string View::registerNone(const std::string& id) {
  auto request = client_.registry().registerRequest();
  request.setId(id);
  return request.send().then([](auto&&) { return std::string(); },
                             [](kj::Exception&& e) { return std::string(e.getDescription().cStr()); })
      .wait(io_.waitScope);
}

namespace {

constexpr const char* kNamespacePrefix = "monregd-test-";

std::vector<std::string> ListNamespaces() {
  const Ran ran = RunToEnd({Which("ip"), "netns", "list"});
  std::vector<std::string> names;
  std::istringstream lines(ran.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string name;
    // The name is the first word; ip may print an id after it.
    if (words >> name) names.push_back(name);
  }
  return names;
}

// Namespaces of earlier test processes that were killed before they could
// delete theirs.
void DeleteStale() {
  for (const std::string& name : ListNamespaces()) {
    if (name.rfind(kNamespacePrefix, 0) != 0) continue;
    // strtol stops at the dash after the number: "monregd-test-4242-0-a" gives 4242. Signal 0 only
    // tests for existence, and just ESRCH counts as dead, so namespaces of a running process stay.
    const long pid = std::strtol(name.c_str() + std::string(kNamespacePrefix).size(), nullptr, 10);
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) < 0 && errno == ESRCH)) {
      RunToEnd({Which("ip"), "netns", "delete", name});
    }
  }
}

int Sequence() {
  static int next = 0;
  return next++;
}

}  // namespace

bool Namespaces::Available(std::string& why) {
  if (::geteuid() != 0) {
    why = "network namespaces need root";
    return false;
  }
  if (Which("ip").empty()) {
    why = "no ip(8) (iproute2) on PATH";
    return false;
  }
  // Being root isn't enough in some containers, so a namespace is really added and deleted again.
  const std::string probe = kNamespacePrefix + std::to_string(::getpid()) + "-probe";
  const Ran added = RunToEnd({Which("ip"), "netns", "add", probe});
  if (added.status != 0) {
    why = "ip netns add failed: " + added.err;
    return false;
  }
  RunToEnd({Which("ip"), "netns", "delete", probe});
  return true;
}

Namespaces::Namespaces()
    : prefix_(kNamespacePrefix + std::to_string(::getpid()) + "-" + std::to_string(Sequence()) + "-") {
  DeleteStale();
}

Namespaces::~Namespaces() {
  // Results are ignored, so one failed delete doesn't keep the others from being tried.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) RunToEnd({Which("ip"), "netns", "delete", *it});
}

std::string Namespaces::add(const std::string& tag) {
  const std::string name = prefix_ + tag;
  MustRun({Which("ip"), "netns", "add", name});
  // Recorded before the next command, which may fail, so that the destructor still deletes it. The
  // loopback of a new namespace starts down.
  made_.push_back(name);
  ip(name, {"link", "set", "lo", "up"});
  return name;
}

std::string Namespaces::link(const std::string& a, const std::string& addressA, const std::string& b,
                             const std::string& addressB) {
  // Interface names are at most 15 characters: "mt" PID "l" N "a".
  const std::string base = "mt" + std::to_string(::getpid() % 10000000) + "l" + std::to_string(links_++);
  const std::string endA = base + "a", endB = base + "b";
  MustRun({Which("ip"), "link", "add", endA, "netns", a, "type", "veth", "peer", "name", endB, "netns", b});
  ip(a, {"addr", "add", addressA, "dev", endA});
  ip(b, {"addr", "add", addressB, "dev", endB});
  ip(a, {"link", "set", endA, "up"});
  ip(b, {"link", "set", endB, "up"});
  return endA;
}

std::string Namespaces::bridge(const std::string& ns) {
  // The name is fixed, so a namespace can have just one such bridge.
  ip(ns, {"link", "add", "br0", "type", "bridge"});
  ip(ns, {"link", "set", "br0", "up"});
  return "br0";
}

std::string Namespaces::plug(const std::string& host, const std::string& address, const std::string& ns,
                             const std::string& bridgeName) {
  const std::string base = "mt" + std::to_string(::getpid() % 10000000) + "l" + std::to_string(links_++);
  const std::string endA = base + "a", endB = base + "b";
  MustRun({Which("ip"), "link", "add", endA, "netns", host, "type", "veth", "peer", "name", endB, "netns", ns});
  ip(host, {"addr", "add", address, "dev", endA});
  // This end becomes a port of the bridge and gets no address; only the host's end has one. The
  // bridge must exist by now.
  ip(ns, {"link", "set", endB, "master", bridgeName});
  ip(host, {"link", "set", endA, "up"});
  ip(ns, {"link", "set", endB, "up"});
  return endA;
}

std::vector<std::string> Namespaces::in(const std::string& ns) const { return {Which("ip"), "netns", "exec", ns}; }

void Namespaces::ip(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {Which("ip"), "-n", ns});
  MustRun(std::move(args));
}

}  // namespace tlslab
