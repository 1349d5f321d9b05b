#include "TlsLab.h"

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

Ran RunToEnd(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
        std::chrono::milliseconds timeout) {
  Child child(std::move(argv), env);
  const auto status = child.wait(timeout);
  if (!status || !WIFEXITED(*status)) return {-1, child.output(), child.errors()};
  return {WEXITSTATUS(*status), child.output(), child.errors()};
}

std::string Which(const std::string& name) {
  std::string path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

namespace {

void MustRun(std::vector<std::string> argv) {
  const std::string what = argv.front();
  const Ran ran = RunToEnd(std::move(argv));
  if (ran.status != 0) throw std::runtime_error(what + " failed: " + ran.err);
}

const char* Name(Pki::Authority which) { return which == Pki::Authority::Main ? "ca" : "other-ca"; }

// P-256 keys: quick to make, and quick handshakes.
std::vector<std::string> NewKey() {
  return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
}

}  // namespace

Pki::Pki() {
  const std::string openssl = Which("openssl");
  if (openssl.empty()) throw std::runtime_error("no openssl on PATH");
  for (auto which : {Authority::Main, Authority::Other}) {
    const std::string base = dir() + "/" + Name(which);
    std::vector<std::string> argv = {openssl, "req", "-x509"};
    for (auto& a : NewKey()) argv.push_back(a);
    argv.insert(argv.end(), {"-keyout", base + ".key", "-out", base + ".pem", "-days", "2", "-subj",
                             std::string("/CN=monregd test ") + Name(which)});
    MustRun(argv);
  }
}

std::string Pki::authority(Authority which) const { return dir() + "/" + Name(which) + ".pem"; }

monreg::TlsFiles Pki::issue(const std::string& cn, const std::string& san, Authority by, int days, Authority trust) {
  const std::string openssl = Which("openssl");
  const std::string base = dir() + "/" + cn + "-" + Name(by) + (days < 0 ? "-expired" : "");
  const std::string ca = dir() + "/" + Name(by);
  std::vector<std::string> request = {openssl, "req"};
  for (auto& a : NewKey()) request.push_back(a);
  request.insert(request.end(), {"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn});
  MustRun(request);
  {
    Child ext({"/bin/sh", "-c", "printf 'subjectAltName=%s\\n' \"$SAN\" > \"$OUT\""}, {{"SAN", san}, {"OUT", base + ".ext"}});
    ext.wait();
  }
  MustRun({openssl, "x509", "-req", "-in", base + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
           "-CAcreateserial", "-out", base + ".pem", "-days", std::to_string(days), "-extfile", base + ".ext"});
  ::chmod((base + ".key").c_str(), 0600);
  return {base + ".pem", base + ".key", authority(trust)};
}

namespace {

// openssl's UTCTime: YYMMDDHHMMSSZ.
std::string UtcTime(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[16];
  std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &tm);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace

// `openssl x509` counts validity in days only; `openssl ca` takes dates, and
// needs a database of its own.
monreg::TlsFiles Pki::issueUntil(const std::string& cn, const std::string& san,
                                 std::chrono::system_clock::time_point end) {
  const std::string openssl = Which("openssl");
  const std::string base = dir() + "/" + cn + "-until";
  const std::string db = dir() + "/ca-db";
  std::filesystem::create_directories(db);
  WriteFile(db + "/index.txt", "");
  WriteFile(db + "/serial", "1000\n");
  WriteFile(db + "/ca.cnf",
            "[ca]\ndefault_ca = test\n[test]\ndatabase = " + db + "/index.txt\nnew_certs_dir = " + db +
                "\nserial = " + db + "/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                "[any]\ncommonName = supplied\n");
  WriteFile(base + ".ext", "subjectAltName=" + san + "\n");
  std::vector<std::string> request = {openssl, "req"};
  for (auto& a : NewKey()) request.push_back(a);
  request.insert(request.end(), {"-keyout", base + ".key", "-out", base + ".csr", "-subj", "/CN=" + cn});
  MustRun(request);
  const std::string ca = dir() + "/" + Name(Authority::Main);
  MustRun({openssl, "ca", "-batch", "-notext", "-config", db + "/ca.cnf", "-cert", ca + ".pem", "-keyfile",
           ca + ".key", "-in", base + ".csr", "-out", base + ".pem", "-extfile", base + ".ext", "-startdate",
           UtcTime(std::chrono::system_clock::now() - std::chrono::hours(1)), "-enddate", UtcTime(end)});
  ::chmod((base + ".key").c_str(), 0600);
  return {base + ".pem", base + ".key", authority()};
}

std::map<std::string, std::string> Env(const std::string& address, const monreg::TlsFiles& files) {
  return {{"MONREGD_ADDRESS", address},
          {"MONREGD_TLS_CERT", files.certificate},
          {"MONREGD_TLS_KEY", files.key},
          {"MONREGD_TLS_CA", files.authority}};
}

bool Reachable(const std::string& address, const monreg::TlsFiles& files) {
  auto io = kj::setupAsyncIo();
  return Reachable(io, address, files);
}

bool Reachable(kj::AsyncIoContext& io, const std::string& address, const monreg::TlsFiles& files) {
  try {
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
  auto env = Env(address_, files);
  env.insert(extraEnv.begin(), extraEnv.end());
  child_.emplace(std::move(launcher), env);
  const bool up = harness::Eventually([&] {
    if (child_->wait(0ms)) throw std::runtime_error("monregd exited at start: " + child_->errors());
    return ready ? ready() : Reachable(address_, probe);
  }, 10s, 50ms);
  if (!up) throw std::runtime_error("monregd did not start at " + address_);
}

std::unique_ptr<Child> StartPeer(const std::string& address, const monreg::TlsFiles& files,
                                 std::vector<std::string> args, std::vector<std::string> launcher) {
  launcher.push_back(harness::PeerPath());
  for (auto& a : args) launcher.push_back(std::move(a));
  auto peer = std::make_unique<Child>(std::move(launcher), Env(address, files));
  auto line = peer->readLine();
  if (line != "ready") {
    peer->wait(2s);
    throw std::runtime_error("peer not ready: " + line.value_or("(nothing)") + " " + peer->errors());
  }
  return peer;
}

View::View(const std::string& address, const monreg::TlsFiles& files)
    : ownIo_(std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo())), io_(*ownIo_), client_(io_, address, files) {}

View::View(View& sameThread, const std::string& address, const monreg::TlsFiles& files)
    : io_(sameThread.io_), client_(io_, address, files) {}

View::~View() noexcept = default;

std::vector<std::string> View::list() {
  auto response = client_.registry().listRequest().send().wait(io_.waitScope);
  std::vector<std::string> ids;
  for (auto id : response.getIds()) ids.emplace_back(id.cStr());
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool View::has(const std::string& id) {
  auto ids = list();
  return std::binary_search(ids.begin(), ids.end(), id);
}

bool View::ownerAnswers(const std::string& id) {
  auto get = client_.registry().getRequest();
  get.setId(id);
  auto obj = get.send().wait(io_.waitScope).getObj();
  auto call = obj.typelessRequest(capnp::typeId<TeleoMon::T>(), 0, nullptr);
  auto result = call.send().then([](auto&&) { return kj::Exception::Type::FAILED; },
                                 [](kj::Exception&& e) { return e.getType(); });
  return result.wait(io_.waitScope) == kj::Exception::Type::UNIMPLEMENTED;
}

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
    if (words >> name) names.push_back(name);
  }
  return names;
}

// Namespaces of earlier test processes that were killed before they could
// delete theirs.
void DeleteStale() {
  for (const std::string& name : ListNamespaces()) {
    if (name.rfind(kNamespacePrefix, 0) != 0) continue;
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
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) RunToEnd({Which("ip"), "netns", "delete", *it});
}

std::string Namespaces::add(const std::string& tag) {
  const std::string name = prefix_ + tag;
  MustRun({Which("ip"), "netns", "add", name});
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

std::vector<std::string> Namespaces::in(const std::string& ns) const { return {Which("ip"), "netns", "exec", ns}; }

void Namespaces::ip(const std::string& ns, std::vector<std::string> args) {
  args.insert(args.begin(), {Which("ip"), "-n", ns});
  MustRun(std::move(args));
}

}  // namespace tlslab
