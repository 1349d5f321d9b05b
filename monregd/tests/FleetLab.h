// Three hosts for real, for the fleet's tests and its benchmark: network
// namespaces the lab makes, joined by a bridge, with addresses of its own
// (10.231.N.1-3); each host runs an etcd member (a cluster of three over TLS
// with client certificates made here), a monregd with a Unix and a TLS
// endpoint, and a monreg-catalogue. Everything it starts ends with it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "TlsLab.h"

namespace fleetlab {

using namespace tlslab;
using harness::Eventually;

inline std::vector<std::string> Plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The mirrors' lease, short for the tests.
inline constexpr auto kTtl = 3s;

// Three hosts, A, B and C, each with its etcd member, daemon and mirror.
class Fleet {
 public:
  struct Host {
    std::string name, ns, ip;
    monreg::TlsFiles files;
    std::string unixAddress, tlsAddress;
    std::unique_ptr<Child> etcd, daemon, mirror;
  };

  Fleet() {
    std::random_device random;
    const std::string net = "10.231." + std::to_string(1 + random() % 254) + ".";
    const std::string sw = hosts_.add("switch");
    hosts_.bridge(sw);
    int n = 1;
    for (const char* name : {"A", "B", "C"}) {
      Host& host = all_[name];
      host.name = name;
      host.ns = hosts_.add(name);
      host.ip = net + std::to_string(n++);
      hosts_.plug(host.ns, host.ip + "/24", sw, "br0");
      // kj's TLS checks the host name it was given against DNS names only.
      host.files = pki_.issue(std::string("host") + name, "DNS:" + host.ip + ",IP:" + host.ip);
      host.unixAddress = "unix:" + dir_.path() + "/" + name + ".sock";
      host.tlsAddress = "tls:" + host.ip + ":7000";
    }
    for (auto& [name, host] : all_) startEtcd(host, "new");
    // Lambdas take the bindings as references of their own: a structured
    // binding cannot be captured before C++20 compilers caught up (clang 14).
    for (auto& [name, bound] : all_) {
      Host& host = bound;
      if (!Eventually([&] { return etcdctl(host, {"endpoint", "health"}).status == 0; }, 30s, 200ms)) {
        throw std::runtime_error("etcd on " + name + " did not start: " + etcdctl(host, {"endpoint", "health"}).err);
      }
    }
    for (auto& [name, host] : all_) startDaemon(host);
    for (auto& [name, host] : all_) startMirror(host);
    for (auto& [bound, host] : all_) {
      const std::string& name = bound;
      if (!Eventually([&] { return hostsListed().count(name) == 1; }, 20s, 100ms)) {
        const auto status = host.mirror->wait(0ms);
        throw std::runtime_error("the mirror of " + name + " did not come up (" +
                                 (status ? "ended, " + std::to_string(*status) : "running") + "): " + host.mirror->errors() + host.mirror->output() +
                                 "; monreg fleet hosts on C: " + cli(all_.at("C"), {"fleet", "hosts"}).err);
      }
    }
  }

  Host& operator[](const std::string& name) { return all_.at(name); }

  // What the sanitizers said on the mirrors' standard error (a sanitized
  // build), or "": a mirror that goes on after a report would hide it.
  std::string sanitizerReports() {
    std::string reports;
    for (auto& [name, host] : all_) {
      if (!host.mirror) continue;
      const std::string errors = host.mirror->errors();
      for (const char* mark : {"ERROR: AddressSanitizer", "runtime error:", "WARNING: ThreadSanitizer"}) {
        if (errors.find(mark) != std::string::npos) reports += "mirror of " + name + ": " + errors + "\n";
      }
    }
    return reports;
  }

  std::string catalogue() const {
    std::string urls;
    for (const auto& [name, host] : all_) urls += (urls.empty() ? "etcd:https://" : ",https://") + host.ip + ":2379";
    return urls;
  }

  // What every process of `host` runs with: the daemon's two endpoints,
  // the host's certificate, the catalogue.
  std::map<std::string, std::string> env(const Host& host) const {
    auto env = TlsEnv(host.unixAddress + "," + host.tlsAddress, host.files);
    env["MONREG_CATALOGUE"] = catalogue();
    env["MONREG_CATALOGUE_HOST"] = host.name;
    env["MONREG_CATALOGUE_TTL"] = std::to_string(kTtl.count());
    return env;
  }

  Ran cli(const Host& host, std::vector<std::string> args) {
    return RunToEnd(Plus(Plus(hosts_.in(host.ns), {harness::CliPath()}), args), env(host), 15s);
  }

  std::vector<std::string> in(const Host& host) const { return hosts_.in(host.ns); }

  // Runs nft in `host`'s namespace; throws when it fails.
  void nft(const Host& host, const std::string& rules) {
    const Ran ran = RunToEnd(Plus(hosts_.in(host.ns), {Which("nft"), rules}), {}, 10s);
    if (ran.status != 0) throw std::runtime_error("nft " + rules + ": " + ran.err);
  }

  // The name of the host whose etcd member leads, or "".
  std::string leader() {
    for (auto& [name, host] : all_) {
      const Ran ran = etcdctl(host, {"endpoint", "status", "-w", "simple"});
      // URL, ID, VERSION, DB SIZE, IS LEADER, ...
      std::vector<std::string> fields;
      std::istringstream in(ran.out);
      for (std::string field; std::getline(in, field, ',');) fields.push_back(field.substr(field.find_first_not_of(' ')));
      if (fields.size() > 4 && fields[4] == "true") return name;
    }
    return "";
  }

  Ran etcdctl(const Host& host, std::vector<std::string> args) {
    std::vector<std::string> argv = Plus(hosts_.in(host.ns), {Which("etcdctl"), "--endpoints=https://" + host.ip + ":2379",
                                                             "--cacert=" + host.files.authority,
                                                             "--cert=" + host.files.certificate,
                                                             "--key=" + host.files.key, "--dial-timeout=2s",
                                                             "--command-timeout=3s"});
    return RunToEnd(Plus(argv, args), {{"ETCDCTL_API", "3"}}, 10s);
  }

  // The keys under `prefix` as etcd holds them, read on `host`.
  std::set<std::string> keys(const Host& host, const std::string& prefix) {
    const Ran ran = etcdctl(host, {"get", "--prefix", "--keys-only", prefix});
    std::set<std::string> keys;
    std::istringstream lines(ran.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) keys.insert(line);
    }
    return keys;
  }

  // `monreg fleet list` on C, as lines.
  std::set<std::string> fleetList(const std::string& on = "C") {
    const Ran ran = cli(all_.at(on), {"fleet", "list"});
    std::set<std::string> lines;
    std::istringstream in(ran.out);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    return lines;
  }

  std::set<std::string> hostsListed() {
    const Ran ran = cli(all_.at("C"), {"fleet", "hosts"});
    std::set<std::string> names;
    std::istringstream in(ran.out);
    for (std::string line; std::getline(in, line);) names.insert(line.substr(0, line.find('\t')));
    return names;
  }

  void startEtcd(Host& host, const std::string& state) {
    std::string cluster;
    for (const auto& [name, other] : all_) {
      cluster += (cluster.empty() ? "" : ",") + std::string("e") + name + "=https://" + other.ip + ":2380";
    }
    const std::string client = "https://" + host.ip + ":2379", peer = "https://" + host.ip + ":2380";
    const std::string log = dir_.path() + "/etcd-" + host.name + ".log";
    std::vector<std::string> argv = {
        Which("etcd"), "--name=e" + host.name, "--data-dir=" + dir_.path() + "/etcd-" + host.name,
        "--listen-client-urls=" + client, "--advertise-client-urls=" + client, "--listen-peer-urls=" + peer,
        "--initial-advertise-peer-urls=" + peer, "--initial-cluster=" + cluster,
        "--initial-cluster-state=" + state, "--initial-cluster-token=monregd-test",
        "--cert-file=" + host.files.certificate, "--key-file=" + host.files.key,
        "--trusted-ca-file=" + host.files.authority, "--client-cert-auth",
        "--peer-cert-file=" + host.files.certificate, "--peer-key-file=" + host.files.key,
        "--peer-trusted-ca-file=" + host.files.authority, "--peer-client-cert-auth",
        "--heartbeat-interval=50", "--election-timeout=500", "--logger=zap", "--log-outputs=" + log};
    // Its gRPC layer writes to standard error whatever the log settings:
    // that goes to the log too (exec: the Child is etcd itself).
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" 2>>\"$LOG\"", "etcd"});
    host.etcd = std::make_unique<Child>(Plus(hosts_.in(host.ns), argv), std::map<std::string, std::string>{{"LOG", log}},
                                        monregd_testing::ChildOptions{.captureErrors = false});
  }

  void startDaemon(Host& host) {
    host.daemon = std::make_unique<Child>(Plus(hosts_.in(host.ns), {harness::DaemonPath()}), env(host));
    if (!Eventually([&] { return harness::Reachable(host.unixAddress); }, 10s, 50ms)) {
      throw std::runtime_error("monregd on " + host.name + " did not start: " + host.daemon->errors());
    }
  }

  void startMirror(Host& host) {
    host.mirror = std::make_unique<Child>(Plus(hosts_.in(host.ns), {MONREG_CATALOGUE_PATH}), env(host));
  }

 private:
  Namespaces hosts_;
  TempDir dir_;
  Pki pki_;
  std::map<std::string, Host> all_;
};

}  // namespace fleetlab
