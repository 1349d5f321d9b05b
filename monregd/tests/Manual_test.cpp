// monreg's help texts and messages against its manual, monreg(1), and both
// manuals as groff reads them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "Harness.h"

namespace {

using namespace harness;

// A path that cannot be opened reads as an empty string; the tests then fail on the blocks they do
// not find.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Manual() { return ReadFile(MONREG_MANUAL); }

// Whitespace runs to one blank, none at the ends.
std::string Collapse(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool blank = c == ' ' || c == '\n' || c == '\t';
    // A blank is dropped at the start and after another blank, which leaves at most one to remove
    // at the end: "  a \n b " becomes "a b".
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The escapes the manual uses, as a reader sees them.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text starts no escape and is copied as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    if (next == 'f' && i + 1 < text.size()) {
      // Skips the one letter that names the font, so \fBlist\fR gives "list"; longer font names
      // are not handled.
      ++i;  // a font change shows nothing
    } else if (next == '-' || next == 'e') {
      out += next == '-' ? '-' : '\\';
    } else if (next != '&') {
      // An escape not handled here fails the test instead of slipping into the comparison. Only \&
      // is dropped silently, as it prints nothing.
      ADD_FAILURE() << "escape \\" << next << " in a help block";
    }
  }
  return out;
}

// The text of roff source as a reader sees it, whitespace collapsed: comments
// and layout macros show nothing, .B and .I their arguments.
std::string Plain(std::string_view roff) {
  std::istringstream in{std::string(roff)};
  std::string text, line;
  while (std::getline(in, line)) {
    if (line.rfind(".\\\"", 0) == 0) continue;
    if (line.rfind(".B ", 0) == 0 || line.rfind(".I ", 0) == 0) {
      line = line.substr(3);
    } else if (!line.empty() && line[0] == '.') {
      // Drops the macro together with its arguments, so words a help block must show belong on
      // plain lines or after .B or .I; those after .BR would be lost.
      continue;
    }
    // The newline keeps the last word of one line apart from the first of the next; Collapse()
    // makes it a blank.
    text += Unescape(line) + "\n";
  }
  return Collapse(text);
}

// The roff source between `.\" help NAME` and `.\" end`, by NAME.
std::map<std::string, std::string> HelpBlocks(const std::string& manual) {
  std::map<std::string, std::string> blocks;
  std::istringstream in(manual);
  std::string line, name;
  while (std::getline(in, line)) {
    if (line.rfind(".\\\" help ", 0) == 0) {
      name = line.substr(9);
      // Creates the entry even if no line follows, so an empty block still counts as a command. A
      // name used twice gathers both texts in one entry.
      blocks[name];
    } else if (line == ".\\\" end") {
      // With no name set, the lines up to the next help marker belong to no block. The marker that
      // closes the diagnostics lands here too and changes nothing.
      name.clear();
    } else if (!name.empty()) {
      blocks[name] += line + "\n";
    }
  }
  return blocks;
}

// Blocks that describe monreg as a whole; a block with another name counts as a command, so a new
// general section has to be added here.
const std::set<std::string> kSections = {"usage", "environment", "exit-status"};

std::set<std::string> Commands(const std::map<std::string, std::string>& blocks) {
  std::set<std::string> commands;
  for (const auto& [name, text] : blocks) {
    if (!kSections.count(name)) commands.insert(name);
  }
  return commands;
}

// The messages under DIAGNOSTICS, each the line after a .TP, as patterns: an
// italic word stands for any text.
std::vector<std::regex> Diagnostics(const std::string& manual) {
  const auto start = manual.find(".\\\" diagnostics\n");
  const auto end = manual.find(".\\\" end", start);
  // Without the opening marker substr throws std::out_of_range and the test fails; without the
  // closing one the range runs to the end of the manual.
  std::istringstream in(manual.substr(start, end - start));
  std::vector<std::regex> patterns;
  std::string line;
  bool tag = false;
  while (std::getline(in, line)) {
    if (line == ".TP") {
      tag = true;
      continue;
    }
    // Only the line right after .TP is a message; the explanation below it is skipped until the
    // next .TP.
    if (!tag) continue;
    tag = false;
    std::string pattern;
    // Takes the line as alternating italic and literal runs: "no \fIid\fR (x)" becomes "no .*
    // \(x\)". The line is used whole, so a message written after .B would keep the macro in its
    // pattern.
    for (size_t i = 0; i < line.size();) {
      if (line.compare(i, 3, "\\fI") == 0) {
        pattern += ".*";
        const auto close = line.find("\\f", i + 3);
        // Any font change ends the italic run, and its three characters are skipped as well. An
        // italic run left open makes the rest of the line match anything.
        i = close == std::string::npos ? line.size() : close + 3;
        continue;
      }
      // The text at i does not start an italic run here, so next is greater than i and the loop
      // always advances.
      const auto next = std::min(line.find("\\fI", i), line.size());
      for (char c : Unescape(line.substr(i, next - i))) {
        // Escapes what a regex would treat as an operator, so that a dot or a bracket in a message
        // matches only itself.
        if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
        pattern += c;
      }
      i = next;
    }
    patterns.emplace_back(pattern);
  }
  return patterns;
}

TEST(Manual, HelpOfEachCommandIsItsManualEntry) {
  const auto blocks = HelpBlocks(Manual());
  const auto commands = Commands(blocks);
  // The list is spelled out so that a block lost from the manual, or one added, fails here; a new
  // command needs its name in it.
  EXPECT_EQ(commands, (std::set<std::string>{"call", "fleet", "get", "help", "list", "methods", "register", "status", "wait",
                                               "watch"}));
  for (const auto& command : commands) {
    SCOPED_TRACE(command);
    for (const auto& args : {std::vector<std::string>{"help", command}, std::vector<std::string>{command, "--help"}}) {
      const CliRun run = RunCli(args, NoDaemon());
      EXPECT_EQ(run.status, 0);
      EXPECT_EQ(run.err, "");
      // Both sides are collapsed, so the help may wrap its lines differently from the manual, but
      // the words and their order must agree.
      EXPECT_EQ(Collapse(run.out), Plain(blocks.at(command)));
    }
  }
}

TEST(Manual, UsageShowsTheSynopsisEnvironmentAndExitStatus) {
  const auto blocks = HelpBlocks(Manual());
  for (const char* help : {"help", "--help", "-h"}) {
    SCOPED_TRACE(help);
    const CliRun run = RunCli({help}, NoDaemon());
    EXPECT_EQ(run.status, 0);
    const std::string out = Collapse(run.out);
    size_t at = 0;
    for (const char* section : {"usage", "environment", "exit-status"}) {
      const auto found = out.find(Plain(blocks.at(section)), at);
      EXPECT_NE(found, std::string::npos) << section << " of the manual is not in:\n" << run.out;
      // The next search starts where this section was found, which makes the order of the sections
      // part of the check. A section that is missing leaves the position as it was.
      if (found != std::string::npos) at = found;
    }
  }

  // The synopsis names every command that has an entry, and no other.
  std::set<std::string> named;
  const std::string usage = Plain(blocks.at("usage"));
  // Matches lowercase words only, so an option after "monreg" is not taken for a command.
  const std::regex command("monreg ([a-z]+)");
  for (auto it = std::sregex_iterator(usage.begin(), usage.end(), command); it != std::sregex_iterator(); ++it) {
    named.insert((*it)[1]);
  }
  EXPECT_EQ(named, Commands(blocks));
}

// Every message monreg writes, from each way it can fail, is one that the
// manual lists.
TEST(Manual, EveryMessageIsInTheDiagnostics) {
  const auto patterns = Diagnostics(Manual());
  ASSERT_GE(patterns.size(), 10u);
  auto documented = [&](const std::string& message) {
    for (const auto& p : patterns) {
      // regex_match needs the whole message to fit, so text before or after the documented wording
      // fails; only the italic places may vary.
      if (std::regex_match(message, p)) return true;
    }
    return false;
  };

  Daemon daemon;
  // Each run gives the arguments, whether a daemon is reachable, and the exit status: 2 for a
  // command line that is refused, 3 for no daemon, 1 for an absent entry. The runs that expect 2
  // have no daemon, so they also show that arguments are checked before connecting: "wait x
  // --timeout soon" gives 2, but "wait x --timeout 0" gives 3.
  const struct {
    std::vector<std::string> args;
    bool withDaemon;
    int status;
  } runs[] = {
      {{}, false, 2},
      {{"frobnicate"}, false, 2},
      {{"get"}, false, 2},
      {{"wait", "a", "b"}, false, 2},
      {{"list", "extra"}, false, 2},
      {{"help", "list", "get"}, false, 2},
      {{"help", "frobnicate"}, false, 2},
      {{"watch", "a", "b"}, false, 2},
      {{"status", "extra"}, false, 2},
      {{"status", "--long"}, false, 2},
      {{"watch"}, false, 3},
      {{"status"}, false, 3},
      {{"get", "--long", "x"}, false, 2},
      {{"wait", "x", "--timeout"}, false, 2},
      {{"wait", "x", "--timeout", "soon"}, false, 2},
      {{"--version", "x"}, false, 2},
      {{"list"}, false, 3},
      {{"register", "x"}, false, 3},
      {{"wait", "x", "--timeout", "0"}, false, 3},
      {{"call", "x", "I.m"}, false, 2},
      {{"methods", "--schema"}, false, 2},
      {{"methods", "--schema", "/nonexistent/x.capnp"}, false, 2},
      {{"call", "x", "I.m", "--schema", "/nonexistent/x.capnp"}, false, 2},
      {{"get", "absent"}, true, 1},
      {{"wait", "absent", "--timeout", "0"}, true, 1},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.args.empty() ? "(none)" : r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
    const CliRun run = RunCli(r.args, r.withDaemon ? daemon.env() : NoDaemon());
    EXPECT_EQ(run.status, r.status);
    // Only the first line is compared, so more text may follow the message. With no newline, find
    // gives npos and substr takes all of it.
    const std::string first = run.err.substr(0, run.err.find('\n'));
    EXPECT_TRUE(documented(first)) << first;
  }
  // Those of a bad address and of a failed write.
  {
    const CliRun run = RunCli({"wait", "x"}, {{"MONREGD_ADDRESS", "127.0.0.1:0"}});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(documented(run.err.substr(0, run.err.find('\n')))) << run.err;
    // Writes to /dev/full fail with ENOSPC. The path of monreg is passed as $0, and exec replaces
    // the shell, so the status read below is monreg's own.
    Child full({"/bin/sh", "-c", "exec \"$0\" help >/dev/full", CliPath()});
    const auto status = full.wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 4);
    const std::string err = full.errors();
    EXPECT_TRUE(documented(err.substr(0, err.find('\n')))) << err;
  }
  // Those of `register` after a restart (Cli_test) and of a broken request.
  for (const std::string message : {
           "monreg: lost the connection to monregd at unix:/tmp/x.sock; reconnecting",
           "monreg: registered \"svc\" again",
           "monreg: another process took \"svc\"; registering again once it is free",
           "monreg: lost the connection to monregd at unix:/tmp/x.sock",
           "monreg: monregd failed the request: Peer disconnected.",
           // Those of refusals (Cli_test, Principals_test) and of client TLS files (Tls_test).
           "monreg: register \"svc\" refused: held by another user",
           "monreg: register \"svc\" refused: held by another user; trying again",
           "monreg: watch refused: too many watches: uid:0 holds 1, the most one user may hold",
           "monreg: TLS key /etc/k.pem: readable by others",
           "monreg: a tls: address needs MONREGD_TLS_CERT, MONREGD_TLS_KEY and MONREGD_TLS_CA",
       }) {
    // These texts are fixed here and not produced by a run, so this checks the manual alone; when
    // monreg's wording changes, the list must change with it.
    EXPECT_TRUE(documented(message)) << message;
  }
}

// Either page, formatted with every warning on, warns about nothing.
TEST(Manual, PagesFormatWithoutWarnings) {
  for (const char* page : {MONREG_MANUAL, MONREGD_MANUAL}) {
    SCOPED_TRACE(page);
    // Status 77 stands for a missing groff, which skips the test and any page still to come. -ww
    // turns on all warnings and -z discards the formatted page. The page's path goes into the
    // shell command unquoted, so it must hold no blanks.
    Child groff({"/bin/sh", "-c", std::string("command -v groff >/dev/null || exit 77; groff -man -ww -z ") + page});
    const auto status = groff.wait();
    ASSERT_TRUE(status && WIFEXITED(*status));
    if (WEXITSTATUS(*status) == 77) GTEST_SKIP() << "no groff";
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    // A warning need not change groff's exit status, so its error output must be empty too.
    EXPECT_EQ(groff.errors(), "");
  }
}

}  // namespace
