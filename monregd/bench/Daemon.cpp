/*
 * Starts a monregd process for the benchmark and holds the constructor until the process can be
 * reached. The address is settled first, then passed to the child through its environment and
 * probed from here.
 */
#include "Daemon.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "BenchSupport.h"
#include "Clients.h"
#include "Reachable.h"

namespace bench {

using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> WithAddress(std::map<std::string, std::string> env, const std::string& address) {
  // Replaces an address the caller may have put in env, so the child listens where address_ says.
  env["MONREGD_ADDRESS"] = address;
  return env;
}

}  // namespace

TempDir::TempDir() {
  char path[] = "/tmp/monregd_bench.XXXXXX";
  if (::mkdtemp(path) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  path_ = path;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Daemon::Daemon(kj::AsyncIoContext& io, std::string address, std::map<std::string, std::string> env)
    : address_(address.empty() ? LoopbackAddress(monregd_testing::FreePort()) : std::move(address)),
      process_({MONREGD_PATH}, WithAddress(std::move(env), address_), Commanded()) {
  if (!monregd_testing::Eventually([&] { return monregd_testing::Reachable(io, address_); }, 10s)) {
    throw std::runtime_error("monregd did not start at " + address_);
  }
}

}  // namespace bench
