// The daemon as a program: start-up, its one failure message, its endpoint.
#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>
#include <monregd/NameService.capnp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "Harness.h"

namespace {

using namespace harness;

// Runs the daemon as a real child process and judges it from outside, by exit status, exact output
// and what can still be reached. A failed listen must give status 1 and the program's name as it
// was invoked, followed by this suffix; an address that cannot be used as written must give status
// 2 and a message of its own. The last two tests turn to the client's side and pin the error texts
// for an absent daemon and an unknown name.
constexpr const char* kSuffix = ": listen failed.  Is a monregd already running?\n";

// The second daemon at a taken endpoint writes exactly its parameter 0 and the
// suffix, exits 1, and leaves the first one serving.
void ExpectSecondDaemonFails(const std::string& address) {
  Daemon first(address);
  auto owner = StartPeer(first, {"register", "kept"});

  TempDir dir;
  // The symlink and the relative path make argument 0 differ from DaemonPath(), so the message
  // matches only if it repeats the name as typed, not the resolved executable.
  std::filesystem::create_directory(dir.path() + "/sub");
  std::filesystem::create_symlink(DaemonPath(), dir.path() + "/sub/other-name");
  Child second({"./sub/other-name", "extra", "arguments"}, first.env(), {.cwd = dir.path()});
  auto status = second.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(second.errors(), std::string("./sub/other-name") + kSuffix);
  EXPECT_EQ(second.output(), "");

  // Still finding "kept" shows that the first daemon kept both its endpoint and its entries.
  View view(first);
  EXPECT_EQ(view.list(), std::vector<std::string>{"kept"});
}

TEST(Daemon, SecondDaemonOnTcpPortFailsWithItsNameAndTheMessage) {
  ExpectSecondDaemonFails("127.0.0.1:" + std::to_string(FreePort()));
}

TEST(Daemon, SecondDaemonOnUnixSocketFailsTheSameWay) {
  TempDir dir;
  ExpectSecondDaemonFails("unix:" + dir.path() + "/d.sock");
}

TEST(Daemon, NormalStartWithExtraArgumentsWritesNothingAndServes) {
  TempDir dir;
  const std::string address = "unix:" + dir.path() + "/d.sock";
  Child daemon({DaemonPath(), "ignored", "--also-ignored"}, {{"MONREGD_ADDRESS", address}});
  ASSERT_TRUE(Eventually([&] { return Reachable(address); }));
  // Output is compared only after the daemon has served and ended, so a line written at start-up
  // or on shutdown would show too.
  daemon.signal(SIGTERM);
  ASSERT_TRUE(daemon.wait().has_value());
  EXPECT_EQ(daemon.output(), "");
  EXPECT_EQ(daemon.errors(), "");
}

TEST(Daemon, StaleUnixSocketIsReplaced) {
  TempDir dir;
  const std::string path = dir.path() + "/d.sock";
  {
    // A socket file left behind by a process that is gone.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy is unbounded: the path and its terminator must fit in sun_path.
    std::strcpy(addr.sun_path, path.c_str());
    // Binding creates the socket file, and closing the descriptor does not unlink it, so the name
    // stays with nobody listening.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  Daemon daemon("unix:" + path);
  View view(daemon);
  EXPECT_TRUE(view.list().empty());
}

TEST(Daemon, PathThatIsNotASocketIsLeftAloneAndStartFails) {
  TempDir dir;
  const std::string path = dir.path() + "/precious";
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // daemon starts.
  std::ofstream(path) << "user data";
  Child daemon({DaemonPath()}, {{"MONREGD_ADDRESS", "unix:" + path}});
  auto status = daemon.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_EQ(daemon.errors(), DaemonPath() + kSuffix);
  std::ifstream in(path);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "user data");
}

TEST(Daemon, InvalidAddressIsAClearErrorNotAListenFailure) {
  // 99999 is above the highest port, 65535; the last two lack a path and a host.
  const char* bad[] = {"nonsense", "127.0.0.1:0", "127.0.0.1:99999", "127.0.0.1:http", "unix:", ":80"};
  for (const char* address : bad) {
    SCOPED_TRACE(address);
    Child daemon({DaemonPath()}, {{"MONREGD_ADDRESS", address}});
    auto status = daemon.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(WEXITSTATUS(*status), 2);
    // A result of 0 means the output starts with this text; the reason after the last colon is
    // left open.
    EXPECT_EQ(daemon.errors().rfind(DaemonPath() + ": MONREGD_ADDRESS: invalid address \"" + address + "\": ", 0),
              0u)
        << daemon.errors();
  }
}

TEST(Client, NoDaemonIsUnreachableWithTheAddressInTheMessage) {
  TempDir dir;
  const std::string address = "unix:" + dir.path() + "/nobody.sock";
  auto io = kj::setupAsyncIo();
  try {
    monreg::Client client(io, address);
    FAIL() << "connected to nothing";
  } catch (const monreg::Unreachable& e) {
    EXPECT_EQ(std::string(e.what()).rfind("cannot reach monregd at " + address + ": ", 0), 0u) << e.what();
  }
}

TEST(NameService, UnknownNameIsAClearRemoteError) {
  Daemon daemon;
  // The registry's own connection carries the name service as its bootstrap.
  auto io = kj::setupAsyncIo();
  auto address = io.provider->getNetwork().parseAddress(daemon.address()).wait(io.waitScope);
  auto stream = address->connect().wait(io.waitScope);
  capnp::TwoPartyClient rpc(*stream);
  // The bootstrap capability is untyped, and castAs does not check that the remote end implements
  // the interface.
  auto request = rpc.bootstrap().castAs<rpc::NameService>().getRequest();
  request.setName("No.Such.Name");
  try {
    request.send().wait(io.waitScope);
    FAIL() << "an unknown name resolved";
  } catch (const kj::Exception& e) {
    // The text exactly, as a client in another language reads it.
    EXPECT_STREQ(e.getDescription().cStr(), "remote exception: no object published under No.Such.Name");
  }
}

}  // namespace
