// The registry's bounds as a whole: filled to capacity by several users it
// still lists whole for each of them; ids and lists too large for one reply
// are refused when registered, not when listed; settings that contradict
// each other stop the daemon at start.
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Harness.h"

namespace {

using namespace harness;

struct Capacity {
  std::uint64_t entries, idBytes, userEntries, userIdBytes;
};

// Fills the registry to `capacity`: two users their whole quota each, with
// ids of one width, and root the rest, with ids of two widths that add up
// to the bytes left; then each lists it whole.
void FillAndList(const Capacity& capacity, const std::map<std::string, std::string>& settings) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv, to run peers as other users";
  }
  Daemon daemon({}, {}, settings);
  daemon.openToEveryone();
  User nobody(daemon, 65534), other(daemon, 65533), root(daemon, 0);
  const std::uint64_t width = capacity.userIdBytes / capacity.userEntries;
  ASSERT_EQ(width * capacity.userEntries, capacity.userIdBytes) << "the users' ids have one width";
  const std::string userFill = " " + std::to_string(capacity.userEntries) + " ";
  ASSERT_EQ(nobody("fill" + userFill + "n" + " " + std::to_string(width), 120s),
            "ok " + std::to_string(capacity.userEntries));
  ASSERT_EQ(other("fill" + userFill + "o" + " " + std::to_string(width), 120s),
            "ok " + std::to_string(capacity.userEntries));

  const std::uint64_t entries = capacity.entries - 2 * capacity.userEntries;
  const std::uint64_t bytes = capacity.idBytes - 2 * capacity.userIdBytes;
  const std::uint64_t narrow = bytes / entries, wide = bytes - narrow * entries;  // `wide` ids one byte longer
  ASSERT_EQ(root("fill " + std::to_string(entries - wide) + " r " + std::to_string(narrow), 300s),
            "ok " + std::to_string(entries - wide));
  if (wide > 0) {
    ASSERT_EQ(root("fill " + std::to_string(wide) + " w " + std::to_string(narrow + 1), 300s),
              "ok " + std::to_string(wide));
  }
  // Full: the next entry is refused, for root too; replacing one is not.
  EXPECT_EQ(root("none one-more"), "error: registry full: " + std::to_string(capacity.entries) + " entries");
  EXPECT_EQ(root("none n0" + std::string(width - 2, '.')), "ok");

  const std::string all = "ids " + std::to_string(capacity.entries);
  EXPECT_EQ(nobody("list", 120s), all);
  EXPECT_EQ(other("list", 120s), all);
  EXPECT_EQ(root("list", 120s), all);
  EXPECT_EQ(RunCli({"get", "n0" + std::string(width - 2, '.')}, daemon.env(), 60s).status, 0);

  // monreg lists it whole too: the ids in one reply, the entries page by
  // page. Its output is read as it comes: a pipe holds less.
  for (const std::vector<std::string>& argv : {std::vector<std::string>{CliPath(), "list"},
                                               std::vector<std::string>{CliPath(), "list", "--long"}}) {
    SCOPED_TRACE(argv.back());
    Child cli(argv, daemon.env());
    std::uint64_t lines = 0;
    while (cli.readLine(120s)) ++lines;
    EXPECT_EQ(lines, capacity.entries);
    const auto status = cli.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << cli.errors();
    EXPECT_EQ(WEXITSTATUS(*status), 0) << cli.errors();
  }
}

std::map<std::string, std::string> Settings(const Capacity& c) {
  return {{"MONREGD_MAX_ENTRIES", std::to_string(c.entries)},
          {"MONREGD_MAX_TOTAL_ID_BYTES", std::to_string(c.idBytes)},
          {"MONREGD_USER_MAX_ENTRIES", std::to_string(c.userEntries)},
          {"MONREGD_USER_MAX_ID_BYTES", std::to_string(c.userIdBytes)}};
}

TEST(Capacity, FullRegistryListsWholeForEveryUser) {
  const Capacity small{3000, 100000, 1000, 32000};
  FillAndList(small, Settings(small));
}

// The documented defaults (monregd(8)): about a minute. Run with
// MONREGD_TEST_DEFAULT_CAPACITY=1.
TEST(Capacity, DefaultCapacityListsWholeForEveryUser) {
  if (std::getenv("MONREGD_TEST_DEFAULT_CAPACITY") == nullptr) {
    GTEST_SKIP() << "set MONREGD_TEST_DEFAULT_CAPACITY=1 to fill 1 Mi entries";
  }
  FillAndList({1024 * 1024, 32 * 1024 * 1024, 4096, 1024 * 1024}, {});
}

// Ids of 1 MB without object, from a process that then goes: each is
// refused, and `list` and `get` go on working for everyone.
TEST(Capacity, HugeIdsAreRefusedAndListGoesOn) {
  Daemon daemon;
  {
    View view(daemon);
    for (int i = 0; i < 70; ++i) {
      try {
        view.registerNone(std::string(1 << 20, static_cast<char>('a' + i % 26)) + std::to_string(i));
        ADD_FAILURE() << "an id of 1 MB was registered";
      } catch (const kj::Exception& e) {
        EXPECT_NE(std::string(e.getDescription().cStr()).find("id too long: " + std::to_string((1 << 20) + (i < 10 ? 1 : 2)) +
                                                               " bytes, at most 1024"),
                  std::string::npos)
            << e.getDescription().cStr();
      }
    }
    view.registerNone("small");
  }
  const CliRun list = RunCli({"list"}, daemon.env());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, "small\n");
  EXPECT_EQ(RunCli({"get", "small"}, daemon.env()).status, 0);
}

// A list larger than the old 16 MiB reply queue: 17,000 ids of 1 KiB
// (17.7 MB of reply) reach the client whole.
TEST(Capacity, ListLargerThan16MiBReachesTheClient) {
  Daemon daemon;
  User root(daemon, 0);
  ASSERT_EQ(root("fill 17000 big 1024", 120s), "ok 17000");
  EXPECT_EQ(root("list", 60s), "ids 17000");
  View view(daemon);
  EXPECT_EQ(view.list().size(), 17000u);
}

// Settings that cannot be read, or would make a full registry's list larger
// than a reply or a user's memory budget may be, stop the daemon at start,
// naming the setting.
TEST(Capacity, ContradictorySettingsStopTheDaemon) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"MONREGD_MAX_ENTRIES", "many"}}, "MONREGD_MAX_ENTRIES: not a number: many"},
      {{{"MONREGD_USER_MAX_CALLS", "-1"}}, "MONREGD_USER_MAX_CALLS: not a number: -1"},
      {{{"MONREGD_ROOT_EXEMPT", "yes"}}, "MONREGD_ROOT_EXEMPT: not 0 or 1: yes"},
      {{{"MONREGD_MAX_ENTRIES", "2100000"}},
       "MONREGD_MAX_ENTRIES, MONREGD_MAX_TOTAL_ID_BYTES: a full registry's list would take 83954944 bytes, "
       "more than a message may (67108864 bytes)"},
      {{{"MONREGD_MAX_ID_BYTES", "2000000"}}, "MONREGD_MAX_ID_BYTES: more than MONREGD_USER_MAX_ID_BYTES"},
      {{{"MONREGD_MAX_ID_BYTES", "0"}}, "MONREGD_MAX_ID_BYTES: must be at least 1"},
      {{{"MONREGD_USER_MAX_WATCHES", "0"}}, "MONREGD_USER_MAX_WATCHES: must be at least 1"},
      {{{"MONREGD_USER_MAX_BYTES", "1048576"}},
       "MONREGD_USER_MAX_BYTES: less than a full registry's list takes (58720768 bytes); raise it or lower "
       "MONREGD_MAX_ENTRIES, MONREGD_MAX_TOTAL_ID_BYTES"},
      {{{"MONREGD_MAX_BYTES", "1000"}}, "MONREGD_USER_MAX_BYTES: more than MONREGD_MAX_BYTES"},
      {{{"MONREGD_METRICS_USER_MAX_CONNECTIONS", "100"}},
       "MONREGD_METRICS_USER_MAX_CONNECTIONS: more than MONREGD_METRICS_MAX_CONNECTIONS"},
      {{{"MONREGD_METRICS_WRITE_TIMEOUT_MS", "0"}}, "MONREGD_METRICS_WRITE_TIMEOUT_MS: must be at least 1"},
      {{{"MONREGD_TLS_MAX_HANDSHAKES", "8"}}, "MONREGD_TLS_SOURCE_MAX_HANDSHAKES: more than MONREGD_TLS_MAX_HANDSHAKES"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    auto env = c.settings;
    env["MONREGD_ADDRESS"] = "unix:" + dir.path() + "/monregd.sock";
    Child daemon({DaemonPath()}, env);
    const auto status = daemon.wait(10s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << c.error;
    EXPECT_EQ(WEXITSTATUS(*status), 2) << c.error;
    EXPECT_EQ(daemon.errors(), DaemonPath() + ": " + c.error + "\n");
  }
}

}  // namespace
