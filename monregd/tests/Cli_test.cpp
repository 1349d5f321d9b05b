// monreg, the command-line client, run as people and scripts run it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include "Harness.h"

namespace {

using namespace harness;

struct CliRun {
  int status;
  std::string out, err;
};

CliRun Monreg(const std::map<std::string, std::string>& env, std::vector<std::string> args) {
  args.insert(args.begin(), CliPath());
  Child cli(std::move(args), env);
  auto status = cli.wait();
  if (!status || !WIFEXITED(*status)) return {-1, cli.output(), cli.errors()};
  return {WEXITSTATUS(*status), cli.output(), cli.errors()};
}

TEST(Cli, ListGetAndRegisterAgainstARealDaemon) {
  Daemon daemon;
  EXPECT_EQ(Monreg(daemon.env(), {"list"}).out, "");

  Child holder({CliPath(), "register", "svc"}, daemon.env());
  ASSERT_TRUE(Eventually([&] { return Monreg(daemon.env(), {"list"}).out == "svc\n"; }));

  CliRun got = Monreg(daemon.env(), {"get", "svc"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "svc: holds an object\n");

  View view(daemon);
  view.registerNone("empty");
  got = Monreg(daemon.env(), {"get", "empty"});
  EXPECT_EQ(got.status, 0);
  EXPECT_EQ(got.out, "empty: holds no object\n");

  got = Monreg(daemon.env(), {"get", "absent"});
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

TEST(Cli, RegisterEndsWithStatus3WhenTheDaemonDies) {
  std::optional<Daemon> daemon(std::in_place);
  const auto env = daemon->env();
  Child holder({CliPath(), "register", "svc"}, env);
  View view(*daemon);
  ASSERT_TRUE(Eventually([&] { return view.has("svc"); }));
  daemon->process().signal(SIGKILL);
  auto status = holder.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_EQ(holder.errors(), "monreg: lost the connection to monregd\n");
}

TEST(Cli, UsageErrorsAndHelp) {
  const std::map<std::string, std::string> env = {{"MONREGD_ADDRESS", "unix:/nonexistent/monregd.sock"}};
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errStart;
  };
  const Case cases[] = {
      {{}, 2, "monreg: no command given\nusage: monreg"},
      {{"frobnicate"}, 2, "monreg: unknown command \"frobnicate\"\nusage: monreg"},
      {{"get"}, 2, "monreg: get takes one ID\n"},
      {{"register", "a", "b"}, 2, "monreg: register takes one ID\n"},
      {{"list", "extra"}, 2, "monreg: list takes no argument\n"},
      {{"list"}, 3, "monreg: cannot reach monregd at unix:/nonexistent/monregd.sock: "},
      {{"get", "x"}, 3, "monreg: cannot reach monregd at unix:/nonexistent/monregd.sock: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    CliRun run = Monreg(env, c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err.rfind(c.errStart, 0), 0u) << run.err;
    EXPECT_EQ(run.out, "");
  }
  for (const char* help : {"help", "--help", "-h"}) {
    CliRun run = Monreg(env, {help});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("usage: monreg COMMAND", 0), 0u);
  }
}

}  // namespace
