// monregd over TLS with real processes and certificates made by openssl:
// the registry works as over plain TCP; peers without a good certificate are
// refused at the handshake and disturb nobody; handshakes have a deadline;
// unusable TLS files and plain TCP off loopback stop the daemon at start; and
// a Registration notices a daemon that stopped answering.
#include <arpa/inet.h>
#include <fcntl.h>
#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>
#include <kj/compat/tls.h>
#include <monregd/NameService.capnp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "Reachable.h"
#include "TlsLab.h"
#include "runtime/rpc/ListenSocket.h"

namespace {

using namespace tlslab;
using harness::Eventually;
using harness::FreePort;
using Authority = Pki::Authority;
using Clock = std::chrono::steady_clock;

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Tls : public ::testing::Test {
 protected:
  Pki pki;
  const monreg::TlsFiles daemonFiles = pki.issue("monregd", "DNS:localhost");
  const monreg::TlsFiles alice = pki.issue("alice", "DNS:alice");
  const monreg::TlsFiles bob = pki.issue("bob", "DNS:bob");
  const int port = FreePort();
  const std::string address = "tls:localhost:" + std::to_string(port);
};

TEST_F(Tls, RegisterGetCallAndKillWorkAsOverTcp) {
  TlsDaemon daemon(address, daemonFiles, alice);
  auto owner = StartPeer(address, alice, {"register", "svc", "other"});
  View view(address, bob);
  EXPECT_EQ(view.list(), (std::vector<std::string>{"other", "svc"}));
  EXPECT_TRUE(view.ownerAnswers("svc"));

  // monreg takes the same settings, for a look-up and for a registration.
  const auto get = harness::RunCli({"get", "svc"}, TlsEnv(address, bob));
  EXPECT_EQ(get.status, 0) << get.err;
  Child cli({harness::CliPath(), "register", "from-cli"}, TlsEnv(address, bob));
  EXPECT_TRUE(Eventually([&] { return view.has("from-cli"); }, 5s));

  owner->signal(SIGKILL);
  EXPECT_TRUE(Eventually([&] { return view.list() == std::vector<std::string>{"from-cli"}; }, 2s));
  cli.signal(SIGTERM);
  EXPECT_TRUE(Eventually([&] { return view.list().empty(); }, 2s));
  EXPECT_EQ(daemon.process().errors(), "");
}

TEST_F(Tls, PeersWithoutAGoodCertificateAreRefusedAndDisturbNobody) {
  TlsDaemon daemon(address, daemonFiles, alice);
  auto owner = StartPeer(address, alice, {"register", "svc"});
  View view(address, bob);

  // A client that presents no certificate, with the daemon's authority.
  auto& io = view.io();
  const auto noCertificate = [&] {
    const std::string pem = ReadText(pki.authority());
    kj::TlsCertificate authority(kj::StringPtr(pem.c_str(), pem.size()));
    kj::TlsContext::Options options;
    options.useSystemTrustStore = false;
    options.trustedCertificates = kj::arrayPtr(&authority, 1);
    kj::TlsContext context(kj::mv(options));
    try {
      auto remote = io.provider->getNetwork().parseAddress("localhost", port).wait(io.waitScope);
      auto stream = context.wrapClient(remote->connect().wait(io.waitScope), "localhost").wait(io.waitScope);
      capnp::TwoPartyClient rpc(*stream);
      auto request = rpc.bootstrap().castAs<rpc::NameService>().getRequest();
      request.setName(monreg::kRegistryName);
      request.send().wait(io.waitScope);
      return true;
    } catch (const kj::Exception&) {
      return false;
    }
  };
  struct Case {
    const char* what;
    std::function<bool()> reaches;
  };
  const monreg::TlsFiles otherAuthority = pki.issue("eve", "DNS:eve", Authority::Other, 2, Authority::Main);
  const monreg::TlsFiles expired = pki.issue("old", "DNS:old", Authority::Main, -1);
  const monreg::TlsFiles trustsOther = pki.issue("carol", "DNS:carol", Authority::Main, 2, Authority::Other);
  const Case cases[] = {
      {"no client certificate", noCertificate},
      {"a certificate of another authority", [&] { return Reachable(io, address, otherAuthority); }},
      {"an expired certificate", [&] { return Reachable(io, address, expired); }},
      {"plain TCP on the TLS port",
       [&] { return monregd_testing::Reachable(io, "localhost:" + std::to_string(port)); }},
      {"a client that trusts another authority than the daemon's",
       [&] { return Reachable(io, address, trustsOther); }},
      {"a host name that the daemon's certificate does not name",
       [&] { return Reachable(io, "tls:127.0.0.1:" + std::to_string(port), bob); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.reaches());
    EXPECT_EQ(view.list(), std::vector<std::string>{"svc"});
    EXPECT_TRUE(view.ownerAnswers("svc"));
    EXPECT_TRUE(Reachable(io, address, bob));
  }
  EXPECT_EQ(daemon.process().wait(0ms), std::nullopt);
  EXPECT_EQ(daemon.process().errors(), "");
}

// A certificate's subject is the principal: it holds its ids against other
// subjects and pays its quotas, however many connections it has.
TEST_F(Tls, EachCertificateSubjectHoldsItsIdsAndPaysItsQuota) {
  TlsDaemon daemon(address, daemonFiles, alice, {}, nullptr, {{"MONREGD_USER_MAX_ENTRIES", "2"}});
  auto owner = StartPeer(address, alice, {"register", "a1", "a2"});
  const monreg::TlsFiles aliceAgain = pki.issue("alice", "DNS:elsewhere");  // another certificate, same subject
  View asAlice(address, aliceAgain);
  View asBob(asAlice, address, bob);

  EXPECT_NE(asBob.registerNone("a1").find("held by another user"), std::string::npos);
  EXPECT_NE(asAlice.registerNone("a3").find("quota exceeded: 2 entries"), std::string::npos);
  EXPECT_EQ(asBob.registerNone("b1"), "");
  EXPECT_EQ(asAlice.registerNone("a1"), "");  // its own entry, replaced
  EXPECT_EQ(asBob.list(), (std::vector<std::string>{"a1", "a2", "b1"}));
}

// Registers `count` entries without object from `view`, under ids of
// `width` bytes ("e", the number, then dots), a window of calls at a time.
void FillNone(View& view, int count, size_t width) {
  kj::Vector<kj::Promise<void>> window;
  for (int i = 0; i < count; ++i) {
    std::string id = "e" + std::to_string(i);
    id.resize(width, '.');
    auto request = view.client().registry().registerRequest();
    request.setId(id);
    window.add(request.send().ignoreResult());
    if (window.size() == 64 || i + 1 == count) kj::joinPromises(window.releaseAsArray()).wait(view.io().waitScope);
  }
}

// A holder's address is "cn:" and its subject: 64 characters of three bytes
// take 25 words of an `entries` reply per entry. 4,096 ids of 16,160 bytes
// held by such a subject make a reply of the whole registry just past the
// largest message (their ids alone fit it): the daemon refuses it by name,
// names the holder in full where a reply fits, and `monreg list --long`
// gets them all, page by page.
TEST_F(Tls, EntriesOfALongSubjectPastOneMessageAreRefusedByNameAndListInPages) {
  std::string cn;
  for (int i = 0; i < 64; ++i) cn += "\xe6\xbc\xa2";
  const monreg::TlsFiles longSubject = pki.issue(cn, "DNS:long");
  TlsDaemon daemon(address, daemonFiles, alice, {}, nullptr,
                   {{"MONREGD_MAX_ENTRIES", "8192"},
                    {"MONREGD_MAX_ID_BYTES", "16384"},
                    {"MONREGD_MAX_TOTAL_ID_BYTES", "66900000"},
                    {"MONREGD_USER_MAX_ID_BYTES", "66900000"}});
  View view(address, longSubject);
  constexpr int kEntries = 4096;
  FillNone(view, kEntries, 16160);

  auto request = view.client().directory().entriesRequest();
  request.setPrefix("");
  const std::string error = request.send()
                                .then([](auto&&) { return std::string("(answered)"); },
                                      [](kj::Exception&& e) { return std::string(e.getDescription().cStr()); })
                                .wait(view.io().waitScope);
  EXPECT_NE(error.find("entries: " + std::to_string(kEntries) + " entries are more than one reply holds"),
            std::string::npos)
      << error;

  auto some = view.client().directory().entriesRequest();
  some.setPrefix("e1");
  const auto reply = some.send().wait(view.io().waitScope);
  EXPECT_EQ(reply.getEntries().size(), 1111u);
  for (auto entry : reply.getEntries()) {
    ASSERT_EQ(std::string(entry.getHolder().getAddress().cStr()), "cn:" + cn);
  }
  // monreg asks for pages, which the same estimate ends in time.
  Child cli({harness::CliPath(), "list", "--long"}, TlsEnv(address, longSubject));
  int lines = 0;
  while (const auto line = cli.readLine(30s)) lines += line->find("\tnone\tcn:" + cn + "\t-\t") != std::string::npos;
  EXPECT_EQ(lines, kEntries);
  const auto status = cli.wait(10s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << cli.errors();
  EXPECT_EQ(WEXITSTATUS(*status), 0) << cli.errors();
  EXPECT_EQ(daemon.process().errors(), "");
}

// Certificates that expire while they are in use end nothing: the daemon
// and the connections made before go on; only new handshakes fail.
TEST_F(Tls, CertificatesThatExpireInUseEndNothing) {
  const auto end = std::chrono::system_clock::now() + 4s;
  const auto expiringDaemon = pki.issueUntil("monregd", "DNS:localhost", end);
  const auto expiringOwner = pki.issueUntil("carol", "DNS:carol", end);
  TlsDaemon daemon(address, expiringDaemon, alice);
  auto owner = StartPeer(address, expiringOwner, {"register", "svc"});
  View view(address, bob);
  ASSERT_TRUE(view.ownerAnswers("svc"));

  std::this_thread::sleep_until(end + 1500ms);
  EXPECT_EQ(daemon.process().wait(0ms), std::nullopt);
  EXPECT_EQ(view.list(), std::vector<std::string>{"svc"});
  EXPECT_TRUE(view.ownerAnswers("svc"));
  EXPECT_FALSE(Reachable(view.io(), address, bob)) << "a new client took the expired certificate";
  EXPECT_EQ(daemon.process().errors(), "");
}

// A raw TCP connection to 127.0.0.1:`port` from `source`, a loopback
// address, that has written `bytes`.
int OpenRaw(int port, const std::string& bytes, const char* source = "127.0.0.1") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) < 0) throw std::runtime_error("bind");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) throw std::runtime_error("connect");
  if (!bytes.empty() && ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("write");
  }
  return fd;
}

// True once the peer of `fd` has closed it (EOF or reset).
bool Closed(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::read(fd, &byte, 1) <= 0;
}

TEST_F(Tls, StalledHandshakesAreDroppedAtTheirDeadlineAndHoldUpNobody) {
  TlsDaemon daemon(address, daemonFiles, alice);
  // The first bytes of a ClientHello, and then nothing.
  const std::string halfHello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  const auto opened = Clock::now();
  std::vector<int> stalled;
  for (int i = 0; i < 20; ++i) stalled.push_back(OpenRaw(port, i % 2 == 0 ? "" : halfHello));

  const auto before = Clock::now();
  View view(address, bob);
  EXPECT_TRUE(view.list().empty());
  EXPECT_LT(Clock::now() - before, 2s) << "a new client waited for the stalled handshakes";

  std::vector<Clock::duration> closedAfter(stalled.size(), Clock::duration::max());
  Eventually([&] {
    bool all = true;
    for (size_t i = 0; i < stalled.size(); ++i) {
      if (closedAfter[i] == Clock::duration::max() && Closed(stalled[i])) closedAfter[i] = Clock::now() - opened;
      all = all && closedAfter[i] != Clock::duration::max();
    }
    return all;
  }, 10s, 20ms);
  for (size_t i = 0; i < stalled.size(); ++i) {
    // A connection that sent nothing goes at the first-byte deadline (2 s),
    // one that stopped halfway at the handshake's (5 s).
    const bool silent = i % 2 == 0;
    SCOPED_TRACE(silent ? "silent" : "half a handshake");
    EXPECT_GE(closedAfter[i], silent ? 1500ms : 4s);
    EXPECT_LE(closedAfter[i], silent ? 3500ms : 8s);
    ::close(stalled[i]);
  }
  EXPECT_TRUE(Reachable(view.io(), address, bob));
}

// More silent connections from one host than there are handshake slots in
// all, open at once: that host holds only its own share of the slots, and a
// new client from another address is served at once.
TEST_F(Tls, SilentConnectionsFromOneSourceLeaveOtherSourcesTheirHandshakes) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  constexpr int kSilent = 4100;  // the default bound in all is 4,096
  if (limit.rlim_cur < kSilent + 256) GTEST_SKIP() << "too few descriptors: " << limit.rlim_cur;
  TlsDaemon daemon(address, daemonFiles, alice);
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) silent.push_back(OpenRaw(port, "", "127.0.0.2"));

  const auto before = Clock::now();
  EXPECT_TRUE(Reachable(address, bob)) << "the other source's client was refused";
  EXPECT_LT(Clock::now() - before, 2s);
  for (int fd : silent) ::close(fd);
}

TEST_F(Tls, UnusableFilesStopTheDaemonAtStartNamingTheFile) {
  namespace fs = std::filesystem;
  const std::string dir = pki.dir();
  const std::string openKey = dir + "/open.key";
  fs::copy_file(daemonFiles.key, openKey);
  fs::permissions(openKey, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  const std::string junk = dir + "/junk.pem";
  std::ofstream(junk) << "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n";
  const std::string missing = dir + "/missing.pem";
  const std::string fifo = dir + "/fifo.pem";  // opening it for reading would wait for a writer
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* what;
    monreg::TlsFiles files;
    std::string named;
  };
  const Case cases[] = {
      {"a key that others may read", {daemonFiles.certificate, openKey, daemonFiles.authority}, openKey},
      {"a missing certificate", {missing, daemonFiles.key, daemonFiles.authority}, missing},
      {"a missing authority", {daemonFiles.certificate, daemonFiles.key, missing}, missing},
      {"a certificate that is not PEM", {junk, daemonFiles.key, daemonFiles.authority}, junk},
      {"an authority that is not PEM", {daemonFiles.certificate, daemonFiles.key, junk}, junk},
      {"a key that is not PEM", {daemonFiles.certificate, daemonFiles.certificate, daemonFiles.authority},
       daemonFiles.certificate},
      {"the key of another certificate", {daemonFiles.certificate, alice.key, daemonFiles.authority}, alice.key},
      {"a FIFO for a certificate", {fifo, daemonFiles.key, daemonFiles.authority}, fifo},
  };
  fs::permissions(daemonFiles.certificate, fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Ran ran = RunToEnd({harness::DaemonPath()}, TlsEnv(address, c.files), 10s);
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find(c.named), std::string::npos) << ran.err;
    EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one line: " << ran.err;
    EXPECT_EQ(ran.out, "");
  }
  const Ran unset = RunToEnd({harness::DaemonPath()}, {{"MONREGD_ADDRESS", address}}, 10s);
  EXPECT_EQ(unset.status, 2);
  EXPECT_NE(unset.err.find("MONREGD_TLS_KEY"), std::string::npos) << unset.err;
}

// Under a service manager the daemon may run as a user of its own that cannot
// read a key only root may read: the manager hands the files in as
// credentials (LoadCredential=tls-key:PATH), which stand for unset
// MONREGD_TLS_* variables. A variable that is set still wins.
TEST_F(Tls, TheFilesMayComeAsCredentials) {
  namespace fs = std::filesystem;
  TempDir credentials;
  const std::string dir = credentials.path();
  fs::copy_file(daemonFiles.certificate, dir + "/tls-cert");
  fs::copy_file(daemonFiles.key, dir + "/tls-key");
  fs::copy_file(daemonFiles.authority, dir + "/tls-ca");
  fs::permissions(dir + "/tls-key", fs::perms::owner_read);
  const std::map<std::string, std::string> handedIn = {{"CREDENTIALS_DIRECTORY", dir}};
  {
    TlsDaemon daemon(address, {"", "", ""}, alice, {}, nullptr, handedIn);
    View view(address, alice);
    EXPECT_EQ(view.registerNone("svc"), "");
    EXPECT_EQ(view.list(), std::vector<std::string>{"svc"});
    EXPECT_EQ(daemon.process().errors(), "");
  }
  const std::string missing = dir + "/missing.pem";
  auto withVariable = TlsEnv(address, {missing, "", ""});
  withVariable.insert(handedIn.begin(), handedIn.end());
  const Ran overridden = RunToEnd({harness::DaemonPath()}, withVariable, 10s);
  EXPECT_EQ(overridden.status, 2);
  EXPECT_NE(overridden.err.find(missing), std::string::npos) << overridden.err;

  fs::remove(dir + "/tls-key");
  auto withoutKey = TlsEnv(address, {"", "", ""});
  withoutKey.insert(handedIn.begin(), handedIn.end());
  const Ran absent = RunToEnd({harness::DaemonPath()}, withoutKey, 10s);
  EXPECT_EQ(absent.status, 2);
  EXPECT_NE(absent.err.find("MONREGD_TLS_KEY"), std::string::npos) << absent.err;
  EXPECT_NE(absent.err.find("tls-key"), std::string::npos) << absent.err;
}

// A client's TLS files that cannot be used are a mistake in its settings:
// every command says which file and why, in one plain line, with status 2,
// and tries nothing.
TEST_F(Tls, ClientFilesThatCannotBeUsedAreBadSettings) {
  namespace fs = std::filesystem;
  const std::string missing = pki.dir() + "/missing.pem";
  const std::string openKey = pki.dir() + "/client-open.key";
  fs::copy_file(alice.key, openKey);
  fs::permissions(openKey, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
  struct Case {
    const char* what;
    monreg::TlsFiles files;
    std::string message;  // the start of the line after "monreg: "
  };
  const Case cases[] = {
      {"a missing certificate", {missing, alice.key, alice.authority}, "TLS certificate " + missing + ": "},
      {"a missing authority", {alice.certificate, alice.key, missing}, "TLS authority " + missing + ": "},
      {"a key that others may read", {alice.certificate, openKey, alice.authority}, "TLS key " + openKey + ": "},
      {"no key", {alice.certificate, "", alice.authority}, "a tls: address needs MONREGD_TLS_CERT"},
  };
  for (const auto& c : cases) {
    for (const std::vector<std::string> args : {std::vector<std::string>{"list"}, {"get", "x"}, {"register", "x"},
                                                {"wait", "x", "--timeout", "20"}, {"status"}}) {
      SCOPED_TRACE(std::string(c.what) + ": " + args[0]);
      std::vector<std::string> argv = {harness::CliPath()};
      argv.insert(argv.end(), args.begin(), args.end());
      const Ran ran = RunToEnd(argv, TlsEnv(address, c.files), 10s);
      EXPECT_EQ(ran.status, 2);
      EXPECT_EQ(ran.err.rfind("monreg: " + c.message, 0), 0u) << ran.err;
      EXPECT_EQ(ran.err.find('\n'), ran.err.size() - 1) << "one line: " << ran.err;
      EXPECT_EQ(ran.err.find("e.what()"), std::string::npos) << ran.err;
    }
  }
}

// A listening socket passed in by a service manager (LISTEN_FDS) at a tls:
// endpoint is served over TLS like one the daemon binds, never in the clear.
TEST_F(Tls, APassedListeningSocketIsServedOverTls) {
  kj::AutoCloseFd listening = rpc::OpenListenSocket(rpc::Endpoint::Parse(address));
  ::fcntl(listening, F_SETFD, 0);  // inherited by the launcher, as systemd's is
  TlsDaemon daemon(address, daemonFiles, alice, {SOCKET_ACTIVATE_PATH, std::to_string(listening.get())});
  EXPECT_TRUE(Reachable(address, bob));
  EXPECT_FALSE(harness::Reachable("localhost:" + std::to_string(port)));
  EXPECT_TRUE(Reachable(address, bob));
}

TEST(PlainTcp, IsRefusedOffLoopbackUnlessInsecureIsSaidAndThenWarnedOnce) {
  for (const std::string host : {"0.0.0.0", "[::]"}) {
    SCOPED_TRACE(host);
    const std::string address = host + ":" + std::to_string(FreePort());
    const Ran ran = RunToEnd({harness::DaemonPath()}, {{"MONREGD_ADDRESS", address}}, 10s);
    EXPECT_EQ(ran.status, 2);
    EXPECT_NE(ran.err.find("MONREGD_ADDRESS=tls:" + address), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("MONREGD_TLS_CERT"), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "");
  }

  const int port = FreePort();
  Child daemon({harness::DaemonPath()}, {{"MONREGD_ADDRESS", "0.0.0.0:" + std::to_string(port)}, {"MONREGD_INSECURE", "1"}});
  const std::string local = "127.0.0.1:" + std::to_string(port);
  ASSERT_TRUE(Eventually([&] { return harness::Reachable(local); }));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(harness::Reachable(local));
  const std::string err = daemon.errors();
  EXPECT_NE(err.find("warning: MONREGD_INSECURE=1"), std::string::npos) << err;
  EXPECT_EQ(err.find('\n'), err.size() - 1) << "warned more than once: " << err;
}

// A daemon that stops answering (SIGSTOP: its socket stays open) is left by
// a Registration within its ping interval and timeout (3 s + 5 s), and
// registered with again once it answers.
TEST(Registration, LeavesADaemonThatStopsAnsweringAndComesBack) {
  harness::Daemon daemon;
  Child peer({REGISTRATION_PEER_PATH, "pinged"}, daemon.env());
  ASSERT_EQ(peer.readLine(), "pinged connecting");
  ASSERT_EQ(peer.readLine(), "pinged registered");

  daemon.process().signal(SIGSTOP);
  const auto stopped = Clock::now();
  std::optional<std::string> line;
  while ((line = peer.readLine(12s)) && line->rfind("pinged waiting", 0) != 0) {
  }
  const auto noticed = Clock::now() - stopped;
  daemon.process().signal(SIGCONT);
  ASSERT_TRUE(line.has_value()) << "the stopped daemon was not noticed";
  EXPECT_NE(line->find("did not answer"), std::string::npos) << *line;
  EXPECT_LE(noticed, 9s);

  while ((line = peer.readLine(15s)) && *line != "pinged registered") {
  }
  EXPECT_TRUE(line.has_value());
  harness::View view(daemon);
  EXPECT_TRUE(Eventually([&] { return view.list() == std::vector<std::string>{"pinged"}; }, 5s));
}

}  // namespace
