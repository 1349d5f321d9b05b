// The daemons monregd_bench measures, and the directories of their sockets.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

#include <kj/async-io.h>

#include "Processes.h"

namespace bench {

// A directory of its own for Unix sockets, removed with it.
class TempDir final {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A daemon of its own at `address` (a free loopback port by default), with
// `env` laid over the benchmark's environment, serving when constructed.
class Daemon final {
 public:
  explicit Daemon(kj::AsyncIoContext& io, std::string address = {}, std::map<std::string, std::string> env = {});
  const std::string& address() const { return address_; }
  pid_t pid() const { return process_.pid(); }

 private:
  std::string address_;
  monregd_testing::Child process_;
};

// A daemon on a Unix socket in a directory of its own: its clients are this
// user, not the anonymous principal of a TCP peer, and root's quotas do not
// throttle the load.
class UnixDaemon final {
 public:
  explicit UnixDaemon(kj::AsyncIoContext& io) : daemon_(io, "unix:" + dir_.path() + "/monregd.sock") {}
  const std::string& address() const { return daemon_.address(); }
  pid_t pid() const { return daemon_.pid(); }

 private:
  TempDir dir_;  // first made, last removed
  Daemon daemon_;
};

}  // namespace bench
