// The trace for operators, read back from a journal socket of the test's own
// and from the daemon's standard error: what each event records, the rate
// limit under a flood, a journal that takes nothing, and the settings.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "Harness.h"
#include "JournalSocket.h"
#include "TlsLab.h"
#include "runtime/rpc/Trace.h"

namespace {

using namespace harness;
using monregd_testing::JournalSocket;

// The lines of `text` that match `pattern`.
std::vector<std::string> Lines(const std::string& text, const std::string& pattern) {
  std::vector<std::string> lines;
  const std::regex re(pattern);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string line = text.substr(at, end - at);
    if (std::regex_search(line, re)) lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::map<std::string, std::string> JournalSettings(const JournalSocket& journal, const char* level = "info") {
  return {{"MONREGD_LOG", "journal"}, {"MONREGD_JOURNAL_SOCKET", journal.path()}, {"MONREGD_LOG_LEVEL", level}};
}

// A client connection of its own on `daemon`'s Unix socket, left open.
int Connect(const Daemon& daemon) {
  const std::string path = daemon.address().substr(5);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
  return fd;
}

// Whether the peer of `fd` closes it within `timeout`.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  pollfd ready{fd, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(TraceJournal, EntryCarriesEveryFieldRawAndTheMessageEscaped) {
  JournalSocket journal;
  rpc::Trace trace(rpc::JournalSink(journal.path(), "monregd"), {});
  rpc::TraceRecord record(rpc::TraceEvent::OwnerDead);
  record.id = "two\nlines";
  record.user = "uid:1000";
  record.peer = "unix pid 42";
  record.count = 3;
  record.more.push_back({"SOURCE", "x.c++:1"});
  record.message = "owner \x1b[2J gone";
  trace.record(record);
  const auto fields = journal.next();
  ASSERT_TRUE(fields);
  const std::map<std::string, std::string> expected = {
      {"MESSAGE", "owner \\x1b[2J gone"}, {"PRIORITY", "6"},           {"SYSLOG_IDENTIFIER", "monregd"},
      {"MONREGD_EVENT", "owner-dead"},    {"MONREGD_ID", "two\nlines"}, {"MONREGD_USER", "uid:1000"},
      {"MONREGD_PEER", "unix pid 42"},    {"MONREGD_COUNT", "3"},       {"MONREGD_SOURCE", "x.c++:1"},
  };
  EXPECT_EQ(*fields, expected);
}

// A journal that is not there, or that reads nothing: records are dropped
// and counted, and recording does not wait for it.
TEST(TraceJournal, JournalThatTakesNothingDropsRecords) {
  rpc::Trace absent(rpc::JournalSink("/nonexistent/journal/socket", "monregd"), {});
  absent.record(rpc::TraceRecord(rpc::TraceEvent::Start));
  EXPECT_TRUE(absent.flush(5s));
  EXPECT_EQ(absent.dropped(), 1u);

  JournalSocket unread;
  rpc::Trace::Options options;
  options.level = rpc::TraceLevel::Debug;
  options.maxQueued = 16;
  rpc::Trace trace(rpc::JournalSink(unread.path(), "monregd"), options);
  const auto before = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) trace.record(rpc::TraceRecord(rpc::TraceEvent::Registered));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  EXPECT_GT(trace.dropped(), 0u);
}

// Unset, the daemon writes nothing anywhere; with the journal, it records its
// start, with its endpoint and the settings that differ from the defaults,
// and its stop with the signal.
TEST(Trace, StartAndStopGoToTheJournalAndNothingElse) {
  {
    Daemon quiet;
    quiet.process().signal(SIGTERM);
    ASSERT_TRUE(quiet.process().wait());
    EXPECT_EQ(quiet.process().errors(), "");
  }
  JournalSocket journal;
  auto settings = JournalSettings(journal);
  settings["MONREGD_USER_MAX_ENTRIES"] = "7";
  Daemon daemon({}, {}, settings);
  const auto start = journal.nextWith("MONREGD_EVENT", "start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->at("MONREGD_ENDPOINT"), daemon.address());
  EXPECT_EQ(start->at("PRIORITY"), "6");
  EXPECT_NE(start->at("MONREGD_SETTINGS").find("MONREGD_USER_MAX_ENTRIES=7"), std::string::npos);
  EXPECT_EQ(start->at("MONREGD_SETTINGS").find("MONREGD_MAX_ENTRIES"), std::string::npos);

  daemon.process().signal(SIGTERM);
  const auto stop = journal.nextWith("MONREGD_EVENT", "stop");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->at("MONREGD_SIGNAL"), "SIGTERM");
  ASSERT_TRUE(daemon.process().wait());
  EXPECT_EQ(daemon.process().errors(), "");
}

// A flood of refusals by one user's quota: one line at once, with the id
// escaped as monreg shows it, and every refusal counted in status and as
// left out by the rate limit.
TEST(Trace, RefusalFloodGivesOneLineAndCountsEveryRefusal) {
  constexpr int kRefused = 200;
  Daemon daemon({}, {},
                {{"MONREGD_LOG", "stderr"}, {"MONREGD_USER_MAX_ENTRIES", "1"}, {"MONREGD_ROOT_EXEMPT", "0"}});
  View view(daemon);
  view.registerNone("held");
  int refused = 0;
  for (int i = 0; i < kRefused; ++i) {
    try {
      view.registerNone(i == 0 ? "evil\nmonregd: info: start" : "b" + std::to_string(i));
    } catch (const kj::Exception&) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, kRefused);
  const auto status = view.client().status().wait(view.waitScope());
  EXPECT_EQ(status.refusals, static_cast<std::uint64_t>(kRefused));
  EXPECT_EQ(status.logRecordsLeftOut, static_cast<std::uint64_t>(kRefused - 1));

  std::vector<std::string> lines;
  EXPECT_TRUE(Eventually([&] {
    lines = Lines(daemon.process().errors(), "^monregd: warning: refused ");
    return !lines.empty();
  }));
  ASSERT_EQ(lines.size(), 1u) << daemon.process().errors();
  EXPECT_NE(lines[0].find(R"(id="evil\nmonregd: info: start")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" limit=user-max-entries "), std::string::npos) << lines[0];
  EXPECT_TRUE(Lines(daemon.process().errors(), "^monregd: info: start").size() == 1);

  // At the stop, the rest are said at once, before their minute is over.
  daemon.process().signal(SIGTERM);
  ASSERT_TRUE(daemon.process().wait());
  const auto leftOut = Lines(daemon.process().errors(), "^monregd: warning: left-out user=uid:[0-9]+ count=" +
                                                            std::to_string(kRefused - 1) + " kind=refused: ");
  EXPECT_EQ(leftOut.size(), 1u) << daemon.process().errors();
}

// Each refusal names the bound that made it, as the settings call it; an id
// refused for its length is kept in part.
TEST(Trace, RefusalsNameTheirBound) {
  const std::string longId(3000, 'x');
  const struct {
    const char* limit;
    std::map<std::string, std::string> settings;
    std::function<void(View&)> act;
    std::string id;
  } cases[] = {
      {"max-id-bytes", {{"MONREGD_MAX_ID_BYTES", "2048"}}, [&](View& v) { v.registerNone(longId); },
       longId.substr(0, 1024)},
      {"user-max-id-bytes", {{"MONREGD_USER_MAX_ID_BYTES", "16"}, {"MONREGD_MAX_ID_BYTES", "16"}},
       [](View& v) {
         v.registerNone("0123456789");
         v.registerNone("abcdefghij");
       },
       "abcdefghij"},
      {"user-max-watches", {{"MONREGD_USER_MAX_WATCHES", "1"}},
       [](View& v) {
         auto first = v.client().watch("", [](const auto&, bool) {}).wait(v.waitScope());
         v.client().watch("", [](const auto&, bool) {}).wait(v.waitScope());
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    JournalSocket journal;
    auto settings = JournalSettings(journal);
    settings.insert(c.settings.begin(), c.settings.end());
    settings["MONREGD_ROOT_EXEMPT"] = "0";
    Daemon daemon({}, {}, settings);
    View view(daemon);
    EXPECT_ANY_THROW(c.act(view));
    const auto refused = journal.nextWith("MONREGD_EVENT", "refused");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->at("MONREGD_LIMIT"), c.limit);
    EXPECT_EQ(refused->count("MONREGD_ID") ? refused->at("MONREGD_ID") : "", c.id);
    EXPECT_EQ(refused->count("MONREGD_ID_BYTES"), c.id.size() == 1024 ? 1u : 0u);
  }
}

// A stopped owner: the heartbeat finds it dead, and its record says whose
// entries went, and how many.
TEST(Trace, OwnerFoundDeadByTheHeartbeatSaysHowManyEntriesWent) {
  JournalSocket journal;
  Daemon daemon({}, {}, JournalSettings(journal));
  auto owner = StartPeer(daemon, {"register", "x", "y", "z"});
  owner->signal(SIGSTOP);
  const auto dead = journal.nextWith("MONREGD_EVENT", "owner-dead", 20s);
  owner->signal(SIGCONT);
  ASSERT_TRUE(dead);
  EXPECT_EQ(dead->at("MONREGD_COUNT"), "3");
  EXPECT_EQ(dead->at("MONREGD_USER"), "uid:" + std::to_string(::getuid()));
  EXPECT_NE(dead->at("MONREGD_PEER").find("pid " + std::to_string(owner->pid())), std::string::npos);
  View view(daemon);
  EXPECT_EQ(view.client().status().wait(view.waitScope()).removalsHeartbeat, 1u);
}

// At debug level every registration and removal is recorded; a journal that
// reads nothing makes the daemon drop records, count them, and go on.
TEST(Trace, RegistrationsAtDebugAndAJournalThatTakesNothing) {
  JournalSocket journal;
  {
    Daemon daemon({}, {}, JournalSettings(journal, "debug"));
    auto owner = StartPeer(daemon, {"register", "svc"});
    const auto registered = journal.nextWith("MONREGD_EVENT", "registered");
    ASSERT_TRUE(registered);
    EXPECT_EQ(registered->at("MONREGD_ID"), "svc");
    owner->kill();
    const auto removed = journal.nextWith("MONREGD_EVENT", "removed");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->at("MONREGD_ID"), "svc");
  }

  JournalSocket unread;
  Daemon daemon({}, {}, JournalSettings(unread, "debug"));
  View view(daemon);
  auto& registry = view.client().registry();
  constexpr int kEntries = 3000;
  for (int sent = 0; sent < kEntries;) {
    kj::Vector<kj::Promise<void>> window;
    for (int i = 0; i < 200 && sent < kEntries; ++i, ++sent) {
      auto request = registry.registerRequest();
      request.setId("e" + std::to_string(sent));
      window.add(request.send().ignoreResult());
    }
    kj::joinPromises(window.releaseAsArray()).wait(view.waitScope());
  }
  const auto status = view.client().status().wait(view.waitScope());
  EXPECT_EQ(status.entries, static_cast<std::uint64_t>(kEntries));
  EXPECT_GT(status.logRecordsDropped, 0u);
}

// A user's connection past its cap is closed and recorded, and counted.
TEST(Trace, ConnectionRefusedAtTheCapIsRecorded) {
  Daemon daemon({}, {},
                {{"MONREGD_LOG", "stderr"}, {"MONREGD_USER_MAX_CONNECTIONS", "1"}, {"MONREGD_ROOT_EXEMPT", "0"}});
  // The start's probe may hold the one connection for a moment yet.
  std::optional<View> view;
  ASSERT_TRUE(Eventually([&] {
    try {
      view.emplace(daemon);
      return true;
    } catch (const std::exception&) {
      return false;
    }
  }));
  const auto before = view->client().status().wait(view->waitScope()).connectionsRefused;
  const int extra = Connect(daemon);
  EXPECT_TRUE(ClosedByPeer(extra, 5s));
  ::close(extra);
  EXPECT_EQ(view->client().status().wait(view->waitScope()).connectionsRefused, before + 1);
  // However many were refused, the rate limit lets one record through.
  EXPECT_TRUE(Eventually([&] {
    return Lines(daemon.process().errors(), "^monregd: warning: connection-refused user=uid:[0-9]+ .*"
                                            "limit=user-max-connections: ")
               .size() == 1;
  })) << daemon.process().errors();
}

// Sends a metrics request whose headers pass the HTTP library's bound to
// 127.0.0.1:`port`, and waits for the connection to end.
void OversizedRequest(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 20000; ++i) request += "X-" + std::to_string(i) + ": a\r\n";
  request += "\r\n";
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
  char buffer[4096];
  pollfd ready{fd, POLLIN, 0};
  while (::poll(&ready, 1, 5000) > 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

// The HTTP library's complaint about a metrics peer's request never reaches
// standard error by itself: without a trace it goes nowhere; with one, it is
// a rate-limited record.
TEST(Trace, MetricsPeersCannotWriteOnStandardError) {
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "no trace");
    const int port = FreePort();
    std::map<std::string, std::string> settings = {{"MONREGD_METRICS", std::to_string(port)}};
    if (traced) settings["MONREGD_LOG"] = "stderr";
    Daemon daemon({}, {}, settings);
    for (int i = 0; i < 3; ++i) OversizedRequest(port);
    View view(daemon);  // the daemon still serves
    EXPECT_TRUE(view.list().empty());
    daemon.process().signal(SIGTERM);
    ASSERT_TRUE(daemon.process().wait());
    const std::string errors = daemon.process().errors();
    EXPECT_EQ(Lines(errors, "http").size(), traced ? 1u : 0u) << errors;
    if (traced) {
      EXPECT_EQ(Lines(errors, "^monregd: warning: library-error .*source=").size(), 1u) << errors;
    }
  }
}

TEST(Trace, SettingsThatCannotBeUsedStopTheStart) {
  const struct {
    std::map<std::string, std::string> env;
    const char* message;
  } cases[] = {
      {{{"MONREGD_LOG", "syslog"}}, ": MONREGD_LOG: \"syslog\" is neither journal nor stderr\n"},
      {{{"MONREGD_LOG", "stderr"}, {"MONREGD_LOG_LEVEL", "loud"}},
       ": MONREGD_LOG_LEVEL: \"loud\" is none of error, warning, info, debug\n"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    auto env = c.env;
    env["MONREGD_ADDRESS"] = "unix:" + dir.path() + "/monregd.sock";
    Child daemon({DaemonPath()}, env);
    const auto status = daemon.wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2);
    EXPECT_EQ(daemon.errors(), DaemonPath() + c.message);
  }
}

// Failed TLS handshakes, which moved no counter before: a peer that speaks
// no TLS and a client whose certificate another authority signed.
TEST(Trace, FailedTlsHandshakesAreRecordedAndCounted) {
  tlslab::Pki pki;
  const auto daemonFiles = pki.issue("monregd", "DNS:localhost");
  const auto alice = pki.issue("alice", "DNS:alice");
  const auto stranger = pki.issue("mallory", "DNS:mallory", tlslab::Pki::Authority::Other);
  const std::string address = "tls:localhost:" + std::to_string(FreePort());
  tlslab::TlsDaemon daemon(address, daemonFiles, alice, {}, nullptr, {{"MONREGD_LOG", "stderr"}});

  const std::string port = address.substr(address.rfind(':') + 1);
  tlslab::RunToEnd({"/bin/bash", "-c", "printf 'GET / HTTP/1.0\\r\\n\\r\\n' >/dev/tcp/127.0.0.1/" + port});
  EXPECT_FALSE(tlslab::Reachable(address, stranger));

  std::uint64_t failed = 0;
  EXPECT_TRUE(Eventually([&] {
    const auto run = RunCli({"status"}, monregd_testing::TlsEnv(address, alice));
    const auto found = Lines(run.out, "^tlsHandshakesFailed\t");
    failed = found.empty() ? 0 : std::stoull(found[0].substr(found[0].find('\t') + 1));
    return failed >= 2;
  }));
  EXPECT_EQ(failed, 2u);
  // Both from one host: one record, the other left out for now.
  const auto lines = Lines(daemon.process().errors(), "^monregd: warning: tls-failed user=127\\.0\\.0\\.1 ");
  EXPECT_EQ(lines.size(), 1u) << daemon.process().errors();
}

}  // namespace
