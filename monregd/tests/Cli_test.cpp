// monreg, the command-line client, run as people and scripts run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Harness.h"

namespace {

using namespace harness;

TEST(Cli, ListGetAndRegisterAgainstARealDaemon) {
  Daemon daemon;
  EXPECT_EQ(RunCli({"list"}, daemon.env()).out, "");

  Child holder({CliPath(), "register", "svc"}, daemon.env());
  ASSERT_TRUE(Eventually([&] { return RunCli({"list"}, daemon.env()).out == "svc\n"; }));

  CliRun got = RunCli({"get", "svc"}, daemon.env());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "svc: holds an object\n");

  View view(daemon);
  view.registerNone("empty");
  got = RunCli({"get", "empty"}, daemon.env());
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "empty: holds no object\n");

  got = RunCli({"get", "absent"}, daemon.env());
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.err, "monreg: no entry \"absent\"\n");

  // SIGINT and SIGTERM end `register` cleanly, and its entry goes with it.
  holder.signal(SIGTERM);
  auto status = holder.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(Eventually([&] { return !view.has("svc"); }));

  Child interrupted({CliPath(), "register", "other"}, daemon.env());
  ASSERT_TRUE(Eventually([&] { return view.has("other"); }));
  interrupted.signal(SIGINT);
  status = interrupted.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_TRUE(Eventually([&] { return !view.has("other"); }));
}

// The daemon is killed and another starts at the same address: `register`
// says it lost the connection, registers again, says so, and still ends
// cleanly on SIGTERM.
TEST(Cli, RegisterHoldsItsEntryThroughADaemonRestart) {
  TempDir dir;
  const std::string address = "unix:" + dir.path() + "/monregd.sock";
  std::optional<Daemon> daemon(std::in_place, address);
  Child holder({CliPath(), "register", "svc"}, daemon->env());
  {
    View view(*daemon);
    ASSERT_TRUE(Eventually([&] { return view.has("svc"); }));
  }
  daemon->process().signal(SIGKILL);
  ASSERT_TRUE(daemon->process().wait().has_value());
  daemon.emplace(address);
  View view(*daemon);
  ASSERT_TRUE(Eventually([&] { return view.holdsObject("svc"); }));
  // The entry can be seen before `register` has had the reply; errors()
  // gathers what the running holder has written so far.
  const std::string said = "monreg: lost the connection to monregd at " + address +
                           "; reconnecting\nmonreg: registered \"svc\" again\n";
  EXPECT_TRUE(Eventually([&] { return holder.errors() == said; })) << holder.errors();

  holder.signal(SIGTERM);
  auto status = holder.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(holder.errors(), said);
  EXPECT_TRUE(Eventually([&] { return !view.has("svc"); }));
}

// --long and --json show whether each entry holds an object, sorted by id;
// --json gives every id as a valid JSON string.
TEST(Cli, ListLongAndJson) {
  Daemon daemon;
  EXPECT_EQ(RunCli({"list", "--long"}, daemon.env()).out, "");
  EXPECT_EQ(RunCli({"list", "--json"}, daemon.env()).out, "[]\n");

  Child holder({CliPath(), "register", "svc"}, daemon.env());
  View view(daemon);
  ASSERT_TRUE(Eventually([&] { return view.has("svc"); }));
  view.registerNone("empty");
  view.registerNone("-dash");

  CliRun run = RunCli({"list"}, daemon.env());
  EXPECT_EQ(run.out, "-dash\nempty\nsvc\n");
  const std::string user = "uid:" + std::to_string(::getuid());
  const std::string cli = "uid=" + std::to_string(::getuid()) + ",pid=" + std::to_string(holder.pid()) + ",unix";
  run = RunCli({"list", "--long"}, daemon.env());
  EXPECT_EQ(run.status, 0);
  // id, object, holder, exporter, then the age in seconds.
  EXPECT_TRUE(std::regex_match(run.out, std::regex("-dash\tnone\t" + user + "\t-\t[0-9]+\\.[0-9]\n" +
                                                   "empty\tnone\t" + user + "\t-\t[0-9]+\\.[0-9]\n" +
                                                   "svc\tobject\t" + user + "\t" + cli + "\t[0-9]+\\.[0-9]\n")))
      << run.out;
  run = RunCli({"list", "--json"}, daemon.env());
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            "[\n"
            "  {\"id\": \"-dash\", \"object\": false},\n"
            "  {\"id\": \"empty\", \"object\": false},\n"
            "  {\"id\": \"svc\", \"object\": true}\n"
            "]\n");
  run = RunCli({"list", "--json", "--long"}, daemon.env());
  EXPECT_EQ(run.status, 0);
  const std::string userJson = "\\{\"uid\": " + std::to_string(::getuid()) + ", \"pid\": null, \"address\": \"" + user + "\"\\}";
  const std::string exporterJson = "\\{\"uid\": " + std::to_string(::getuid()) + ", \"pid\": " +
                                   std::to_string(holder.pid()) + ", \"address\": \"unix\"\\}";
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\\{\"id\": \"svc\", \"object\": true, \"holder\": " + userJson +
                                                    ", \"exporter\": " + exporterJson + ", \"ageMs\": [0-9]+\\}\n\\]\n$")))
      << run.out;
  EXPECT_NE(run.out.find("{\"id\": \"empty\", \"object\": false, \"holder\": {"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"exporter\": null"), std::string::npos) << run.out;
}

// watch prints the snapshot, then each change as it happens, in either form,
// and ends cleanly on SIGINT.
TEST(Cli, WatchPrintsTheSnapshotThenEachChange) {
  Daemon daemon;
  View view(daemon);
  view.registerNone("svc/a");
  view.registerNone("other");
  Child plain({CliPath(), "watch", "svc/"}, daemon.env());
  Child json({CliPath(), "watch", "--json", "svc/"}, daemon.env());
  plain.expectLine("svc/a\tpresent\tnone");
  json.expectLine("{\"id\": \"svc/a\", \"change\": \"present\", \"object\": false}");

  auto owner = StartPeer(daemon, {"register", "svc/b"});
  plain.expectLine("svc/b\tregistered\tobject");
  json.expectLine("{\"id\": \"svc/b\", \"change\": \"registered\", \"object\": true}");
  owner->signal(SIGKILL);
  owner->wait();
  plain.expectLine("svc/b\tremoved");
  json.expectLine("{\"id\": \"svc/b\", \"change\": \"removed\", \"object\": false}");

  plain.signal(SIGINT);
  const auto status = plain.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(plain.output(), "") << "nothing but the changes under the prefix";

  // The daemon's end closes the watch with status 3.
  daemon.process().kill();
  const auto lost = json.wait();
  ASSERT_TRUE(lost.has_value());
  EXPECT_TRUE(WIFEXITED(*lost) && WEXITSTATUS(*lost) == 3);
  EXPECT_EQ(json.errors(), "monreg: lost the connection to monregd at " + daemon.address() + "\n");
}

// The figures, then the limits in force: those the daemon was given, and the
// defaults of the rest.
TEST(Cli, StatusPlainAndJson) {
  Daemon daemon({}, {}, {{"MONREGD_USER_MAX_ENTRIES", "77"}, {"MONREGD_ROOT_EXEMPT", "0"},
                         {"MONREGD_METRICS_WRITE_TIMEOUT_MS", "1500"}});
  View view(daemon);
  view.registerNone("a");
  CliRun run = RunCli({"status"}, daemon.env());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("version\t[0-9.]+\nuptimeMs\t[0-9]+\nentries\t1\n"
                                                   "connections\t2\nregistrations\t1\nremovalsClosed\t0\n"
                                                   "removalsHeartbeat\t0\npeersCutOff\t0\nwatches\t0\nrefusals\t0\n"
                                                   "tlsHandshakesFailed\t0\nconnectionsRefused\t0\n"
                                                   "logRecordsDropped\t0\nlogRecordsLeftOut\t0\n"
                                                   "limit\\.maxIdBytes\t1024\nlimit\\.maxEntries\t1048576\n"
                                                   "limit\\.maxTotalIdBytes\t33554432\nlimit\\.entriesPerUser\t77\n"
                                                   "limit\\.idBytesPerUser\t1048576\nlimit\\.callsPerUser\t4096\n"
                                                   "limit\\.connectionsPerUser\t1024\nlimit\\.watchesPerUser\t256\n"
                                                   "limit\\.rootExempt\t0\nlimit\\.maxMessageBytes\t67108864\n"
                                                   "limit\\.maxQueuedBytes\t83886080\n"
                                                   "limit\\.metricsConnectionsPerUser\t8\n"
                                                   "limit\\.maxMetricsConnections\t64\n"
                                                   "limit\\.metricsWriteTimeoutMs\t1500\n"
                                                   "limit\\.bytesPerUser\t67108864\n"
                                                   "limit\\.maxHeldBytes\t268435456\n"
                                                   "limit\\.tlsHandshakes\t4096\n"
                                                   "limit\\.tlsHandshakesPerSource\t64\n")))
      << run.out;
  run = RunCli({"status", "--json"}, daemon.env());
  EXPECT_EQ(run.status, 0);
  EXPECT_TRUE(std::regex_match(run.out, std::regex("\\{\"version\": \"[0-9.]+\", \"uptimeMs\": [0-9]+, \"entries\": 1, "
                                                   "\"connections\": 2, \"registrations\": 1, \"removalsClosed\": 0, "
                                                   "\"removalsHeartbeat\": 0, \"peersCutOff\": 0, \"watches\": 0, \"refusals\": 0, "
                                                   "\"tlsHandshakesFailed\": 0, \"connectionsRefused\": 0, "
                                                   "\"logRecordsDropped\": 0, \"logRecordsLeftOut\": 0, "
                                                   "\"limits\": \\{\"maxIdBytes\": 1024, .*\"entriesPerUser\": 77, .*"
                                                   "\"rootExempt\": false, .*\"metricsWriteTimeoutMs\": 1500, "
                                                   "\"bytesPerUser\": 67108864, \"maxHeldBytes\": 268435456, "
                                                   "\"tlsHandshakes\": 4096, \"tlsHandshakesPerSource\": 64\\}\\}\n")))
      << run.out;
}


TEST(Cli, JsonEscapesEveryId) {
  Daemon daemon;
  View view(daemon);
  const struct {
    std::string id, json;
  } cases[] = {
      {"quote\"back\\slash", R"("quote\"back\\slash")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {std::string("ctl\x01\x1f\x7f", 6), "\"ctl\\u0001\\u001f\x7f\""},
      {"utf8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"utf8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"lone \xff", "\"lone \xef\xbf\xbd\""},
      {"overlong \xc0\xaf", "\"overlong \xef\xbf\xbd\xef\xbf\xbd\""},
      {"surrogate \xed\xa0\x80", "\"surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"beyond \xf4\x90\x80\x80", "\"beyond \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) view.registerNone(c.id);
  const std::string out = RunCli({"list", "--json"}, daemon.env()).out;
  for (const auto& c : cases) {
    EXPECT_NE(out.find("{\"id\": " + c.json + ", \"object\": false}"), std::string::npos) << c.json << "\n" << out;
  }
}

// Every id prints as one line that shows each of its bytes: control bytes,
// backslashes and bytes that are not UTF-8 escaped, valid UTF-8 as it is. The
// same escaping in list, list --long, get and the messages that name an id.
TEST(Cli, TextOutputEscapesEveryId) {
  Daemon daemon;
  View view(daemon);
  const struct {
    std::string id, shown;
  } cases[] = {
      {"plain id", "plain id"},
      {"back\\slash", "back\\\\slash"},
      {"forged\nline", "forged\\nline"},
      {"forged\tobject", "forged\\tobject"},
      {"cr\rback", "cr\\rback"},
      {"\x1b[2Jclear", "\\x1b[2Jclear"},
      {"soh\x01" "del\x7f", "soh\\x01del\\x7f"},
      {"c1 \xc2\x9b" "31m", "c1 \\xc2\\x9b31m"},
      {"utf8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "utf8 \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone \xff", "lone \\xff"},
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      // Invisible format characters, which reorder or hide what follows.
      {"rlo \xe2\x80\xae" "gpj.exe", "rlo \\xe2\\x80\\xaegpj.exe"},        // U+202E
      {"lri \xe2\x81\xa6" "x", "lri \\xe2\\x81\\xa6x"},                    // U+2066
      {"pdi \xe2\x81\xa9" "x", "pdi \\xe2\\x81\\xa9x"},                    // U+2069
      {"zwsp \xe2\x80\x8b" "x", "zwsp \\xe2\\x80\\x8bx"},                  // U+200B
      {"ls \xe2\x80\xa8" "x", "ls \\xe2\\x80\\xa8x"},                      // U+2028
      {"bom \xef\xbb\xbf" "x", "bom \\xef\\xbb\\xbfx"},                    // U+FEFF
      {"tag \xf3\xa0\x80\x81" "x", "tag \\xf3\\xa0\\x80\\x81x"},        // U+E0001
      {"near \xe2\x80\xaf\xe2\x81\xb0", "near \xe2\x80\xaf\xe2\x81\xb0"},  // U+202F, U+2070 are visible
  };
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& c : cases) {
    view.registerNone(c.id);
    sorted.emplace_back(c.id, c.shown);
  }
  std::sort(sorted.begin(), sorted.end());
  std::string list, longList;
  for (const auto& [id, shown] : sorted) {
    list += shown + "\n";
    longList += shown + "\tnone\n";
  }
  EXPECT_EQ(RunCli({"list"}, daemon.env()).out, list);
  // --long: each line the escaped id and "none", then holder, exporter and age.
  std::string longIds;
  std::istringstream longLines(RunCli({"list", "--long"}, daemon.env()).out);
  for (std::string line; std::getline(longLines, line);) {
    const size_t second = line.find('\t', line.find('\t') + 1);
    longIds += line.substr(0, second) + "\n";
  }
  EXPECT_EQ(longIds, longList);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    CliRun run = RunCli({"get", "--", c.id}, daemon.env());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, c.shown + ": holds no object\n");
    run = RunCli({"wait", "--timeout", "0", "--", c.id + "\x1b"}, daemon.env());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "monreg: timed out waiting for \"" + c.shown + "\\x1b\"\n");
  }
}

// A failed write to standard output is reported, with status 4, whatever
// printed it.
TEST(Cli, WriteErrorsAreReported) {
  Daemon daemon;
  View view(daemon);
  view.registerNone("svc");
  const std::vector<std::string> commands[] = {
      {"list"}, {"list", "--long"}, {"list", "--json"}, {"get", "svc"},
      {"help"}, {"--help"}, {"help", "wait"}, {"list", "--help"}, {"--version"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh", CliPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Child cli(argv, daemon.env());
    const auto status = cli.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 4) << *status;
    EXPECT_EQ(cli.errors(), "monreg: cannot write standard output: No space left on device\n");
  }
}

// A reader that goes before monreg is done (`monreg list | head -1`) ends it
// quietly, by the signal of a closed pipe, as it ends other tools.
TEST(Cli, AClosedPipeEndsQuietly) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  Daemon daemon;
  View view(daemon);
  // More than a pipe holds, so that monreg is still writing when head goes.
  for (int i = 0; i < 1000; ++i) view.registerNone(std::to_string(i) + std::string(200, 'x'));
  for (const std::string command : {"list", "list --long", "watch"}) {
    SCOPED_TRACE(command);
    Child cli({"/bin/bash", "-c", "\"$0\" " + command + " | head -1 >/dev/null; echo \"${PIPESTATUS[0]}\"", CliPath()},
              daemon.env());
    const auto status = cli.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(cli.output(), std::to_string(128 + SIGPIPE) + "\n");
    EXPECT_EQ(cli.errors(), "");
  }
}

// What the daemon refuses is reported as a refusal, naming the request and
// the daemon's reason, with a status of its own: not as a daemon that cannot
// be reached.
TEST(Cli, RefusalsAreReportedAsSuch) {
  Daemon daemon({}, {}, {{"MONREGD_MAX_ID_BYTES", "8"}, {"MONREGD_USER_MAX_WATCHES", "1"}, {"MONREGD_ROOT_EXEMPT", "0"}});
  View view(daemon);
  auto held = view.client().watch("", [](const auto&, bool) {}).wait(view.waitScope());  // the one watch allowed
  const std::string watches = "too many watches: uid:0 holds 1, the most one user may hold";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"register", "123456789"}, "monreg: register \"123456789\" refused: id too long: 9 bytes, at most 8\n"},
      {{"wait", "x", "--timeout", "20"}, "monreg: wait \"x\" refused: " + watches + "\n"},
      {{"watch"}, "monreg: watch refused: " + watches + "\n"},
      {{"watch", "svc/"}, "monreg: watch \"svc/\" refused: " + watches + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const CliRun run = RunCli(c.args, daemon.env(), 5s);
    EXPECT_EQ(run.status, 5);
    EXPECT_EQ(run.err, c.err);
  }
  EXPECT_EQ(RunCli({"list"}, daemon.env()).status, 0);
}

// monreg reads MONREGD_ADDRESS as the daemon does: what the daemon refuses,
// every command refuses at once with the daemon's message and status 2, and
// `wait` does not retry it.
TEST(Cli, AddressesAreCheckedAsTheDaemonChecksThem) {
  for (const char* address : {"garbage", "127.0.0.1:0", "127.0.0.1:65536", "::1:7000", ":7000", "unix:",
                              "localhost:port"}) {
    SCOPED_TRACE(address);
    const std::map<std::string, std::string> env = {{"MONREGD_ADDRESS", address}};
    Child daemon({DaemonPath()}, env);
    const auto daemonStatus = daemon.wait();
    ASSERT_TRUE(daemonStatus.has_value());
    EXPECT_TRUE(WIFEXITED(*daemonStatus) && WEXITSTATUS(*daemonStatus) == 2);
    const std::string daemonSaid = daemon.errors();
    const std::string message = daemonSaid.substr(daemonSaid.find(": ") + 2);
    ASSERT_EQ(message.rfind("MONREGD_ADDRESS: invalid address \"", 0), 0u) << daemonSaid;

    for (const auto& args : {std::vector<std::string>{"list"}, {"list", "--json"}, {"get", "x"},
                             {"register", "x"}, {"wait", "x"}, {"wait", "x", "--timeout", "20"}}) {
      SCOPED_TRACE(args[0]);
      const CliRun run = RunCli(args, env, 5s);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, "monreg: " + message);
      EXPECT_EQ(run.out, "");
    }
  }
}

// The bash completion offers commands, options and the ids registered now.
// An id is only ever text to it: one that looks like a command substitution
// is offered quoted and never runs.
TEST(Cli, BashCompletion) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  Daemon daemon;
  View view(daemon);
  TempDir dir;
  const std::string ran = dir.path() + "/ran";
  const std::vector<std::string> ids = {"alpha",  "alpine", "beta gamma", "$(touch " + ran + ")",
                                        "`touch " + ran + "`", "al\\b", "al\nb"};
  for (const auto& id : ids) {
    view.registerNone(id);
  }
  const struct {
    std::vector<std::string> words;
    std::string reply;  // sorted, one per line
  } cases[] = {
      {{"l"}, "list\n"},
      {{"--v"}, "--version\n"},
      {{"list", "--"}, "--help\n--json\n--long\n"},
      {{"help", "w"}, "wait\nwatch\n"},
      {{"help", "wait", ""}, ""},
      {{"wait", "--t"}, "--timeout\n"},
      {{"wait", "--timeout", ""}, ""},
      {{"get", "al"}, "alpha\nalpine\n"},  // the two escaped ids are left out
      {{"wait", "x", "be"}, "beta\\ gamma\n"},
      {{"get", "$"}, "\\$\\(touch\\ " + ran + "\\)\n"},
      {{"get", "`"}, "\\`touch\\ " + ran + "\\`\n"},
      {{"register", "a"}, ""},
      {{"w"}, "wait\nwatch\n"},
      {{"s"}, "status\n"},
      {{"help", "s"}, "status\n"},
      {{"status", "--"}, "--help\n--json\n"},
      {{"watch", "--"}, "--\n--help\n--json\n"},
      {{"watch", "be"}, "beta\\ gamma\n"},
      {{"f"}, "fleet\n"},
      {{"help", "f"}, "fleet\n"},
      {{"fleet", ""}, "get\nhosts\nlist\nwatch\n"},
      {{"fleet", "--json", "l"}, "list\n"},  // options may come before its command
      {{"fleet", "--host", "h", ""}, "get\nhosts\nlist\nwatch\n"},
      {{"fleet", "get", "--"}, "--help\n--host\n"},
      {{"fleet", "watch", "--"}, "--help\n--json\n"},
      {{"fleet", "get", "--host", ""}, ""},
      {{"fleet", "list", "a"}, ""},  // the catalogue's ids are not offered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.back());
    std::vector<std::string> argv = {
        "/bin/bash", "-c",
        "source \"$0\"; COMP_WORDS=(monreg \"${@:2}\"); COMP_CWORD=$(($# - 1)); _monreg \"$1\"; "
        "printf '%s\\n' \"${COMPREPLY[@]}\" | LC_ALL=C sort | sed '/^$/d'",
        MONREG_COMPLETION, CliPath()};
    argv.insert(argv.end(), c.words.begin(), c.words.end());
    Child bash(argv, daemon.env());
    const auto status = bash.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(bash.errors(), "");
    EXPECT_EQ(bash.output(), c.reply);
  }
  EXPECT_NE(::access(ran.c_str(), F_OK), 0) << "an id was run as a command";
}

// The completion offers every command and every option that the usage shows.
TEST(Cli, BashCompletionKnowsTheWholeUsage) {
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no bash";
  const auto complete = [](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {
        "/bin/bash", "-c",
        "source \"$0\"; COMP_WORDS=(monreg \"${@:2}\"); COMP_CWORD=$(($# - 1)); _monreg \"$1\"; "
        "printf '%s\\n' \"${COMPREPLY[@]}\"",
        MONREG_COMPLETION, CliPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    Child bash(argv, NoDaemon());
    bash.wait();
    std::set<std::string> offered;
    std::istringstream lines(bash.output());
    for (std::string line; std::getline(lines, line);) offered.insert(line);
    return offered;
  };
  // "monreg COMMAND [--option] ..." lines of the usage.
  std::map<std::string, std::set<std::string>> usage;
  std::istringstream lines(RunCli({"help"}, {}).out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first, command;
    if (!(words >> first >> command) || first != "monreg" && first != "usage:") continue;
    if (first == "usage:" && !(command == "monreg" && words >> command)) continue;
    if (command.rfind("--", 0) == 0) continue;  // --version: a command of its own, below
    auto& options = usage[command];
    for (std::string word; words >> word;) {
      const auto start = word.find("--");
      if (start == std::string::npos) continue;
      const auto end = word.find_first_of(" ]|", start);
      options.insert(word.substr(start, end == std::string::npos ? std::string::npos : end - start));
    }
  }
  ASSERT_GE(usage.size(), 7u);
  const auto commands = complete({""});
  EXPECT_TRUE(commands.count("--version") && commands.count("--help"));
  for (const auto& [command, options] : usage) {
    SCOPED_TRACE(command);
    EXPECT_TRUE(commands.count(command)) << "not offered as a command";
    const auto offered = complete({command, "--"});
    for (const auto& option : options) EXPECT_TRUE(offered.count(option)) << option << " not offered";
    if (command != "help") EXPECT_TRUE(offered.count("--help"));
  }
}

// `wait` returns once the id is there, whether it is already, comes later, or
// comes from a daemon that was not running yet; it times out with 1, or with
// 3 when no daemon answered.
TEST(Cli, WaitForAnId) {
  TempDir dir;
  const std::string address = "unix:" + dir.path() + "/monregd.sock";
  const std::map<std::string, std::string> env = {{"MONREGD_ADDRESS", address}};

  CliRun run = RunCli({"wait", "x", "--timeout", "0.2"}, env);
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.err.rfind("monreg: timed out waiting for \"x\": cannot reach monregd at " + address + ": ", 0), 0u)
      << run.err;

  // Started before the daemon exists.
  Child early({CliPath(), "wait", "late", "--timeout=20"}, env);
  std::this_thread::sleep_for(300ms);
  Daemon daemon(address);
  View view(daemon);
  EXPECT_FALSE(early.wait(200ms).has_value());
  view.registerNone("late");
  auto status = early.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(early.errors(), "");

  for (const char* timeout : {"0", "1e-3", "inf"}) {
    run = RunCli({"wait", "--timeout", timeout, "late"}, env);
    EXPECT_EQ(run.status, 0) << timeout;
  }
  EXPECT_EQ(RunCli({"wait", "late"}, env).status, 0);

  const auto start = std::chrono::steady_clock::now();
  run = RunCli({"wait", "absent", "--timeout", "0.3"}, env);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "monreg: timed out waiting for \"absent\"\n");
  EXPECT_EQ(run.out, "");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
}

TEST(Cli, UsageErrorsAndHelp) {
  const auto env = NoDaemon();
  const std::string unreachable = std::string("monreg: cannot reach monregd at ") + kNoDaemonAddress + ": ";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{}, 2, "monreg: no command given\nmonreg: see \"monreg help\"\n"},
      {{"frobnicate"}, 2, "monreg: unknown command \"frobnicate\"\nmonreg: see \"monreg help\"\n"},
      {{"get"}, 2, "monreg: get takes one ID\nmonreg: see \"monreg help get\"\n"},
      {{"--version", "x"}, 2, "monreg: --version takes no argument\nmonreg: see \"monreg help\"\n"},
      // What the user typed is escaped, as ids are.
      {{"fr\x1b[2Job"}, 2, "monreg: unknown command \"fr\\x1b[2Job\"\n"},
      {{"list", "--x\ny"}, 2, "monreg: unknown option \"--x\\ny\" for list\n"},
      {{"register", "a", "b"}, 2, "monreg: register takes one ID\n"},
      {{"list", "extra"}, 2, "monreg: list takes no argument\n"},
      {{"wait"}, 2, "monreg: wait takes one ID\n"},
      {{"list", "--bogus"}, 2, "monreg: unknown option \"--bogus\" for list\n"},
      {{"get", "--json", "x"}, 2, "monreg: unknown option \"--json\" for get\n"},
      {{"wait", "x", "--timeout"}, 2, "monreg: --timeout needs a number of seconds\n"},
      {{"wait", "x", "--timeout", "soon"}, 2, "monreg: --timeout: \"soon\" is not a number of seconds\n"},
      {{"wait", "x", "--timeout=-1"}, 2, "monreg: --timeout: \"-1\" is not a number of seconds\n"},
      {{"wait", "x", "--timeout", "nan"}, 2, "monreg: --timeout: \"nan\" is not a number of seconds\n"},
      {{"help", "get", "list"}, 2, "monreg: help takes at most one COMMAND\n"},
      {{"help", "frobnicate"}, 2, "monreg: unknown command \"frobnicate\"\n"},
      {{"register", "x"}, 3, unreachable},
      // After "--" an argument that starts with a dash is an id.
      {{"get", "--", "--json"}, 3, unreachable},
      {{"list"}, 3, unreachable},
      {{"get", "x"}, 3, unreachable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    CliRun run = RunCli(c.args, env);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
    // A usage error is its line and the hint, never the whole usage.
    if (c.status == 2) {
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 2) << run.err;
    }
  }
  const CliRun version = RunCli({"--version"}, env);
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(version.out, std::regex("monreg [0-9]+\\.[0-9]+\\.[0-9]+\n"))) << version.out;
  for (const char* help : {"help", "--help", "-h"}) {
    CliRun run = RunCli({help}, env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: monreg list [--long] [--json]\n", 0), 0u);
  }
  // A command's own text, which Manual_test holds to the manual.
  for (const auto& args : {std::vector<std::string>{"help", "wait"}, {"wait", "--help"}, {"wait", "-h", "x", "y"}}) {
    CliRun run = RunCli(args, env);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("monreg wait ID [--timeout S]\n\n", 0), 0u);
  }
}

}  // namespace
