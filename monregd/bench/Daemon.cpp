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

TempDir::TempDir() {
  char path[] = "/tmp/monregd_bench.XXXXXX";
  if (::mkdtemp(path) == nullptr) throw std::runtime_error("cannot make a temporary directory");
  path_ = path;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

Daemon::Daemon(kj::AsyncIoContext& io, std::string address)
    : address_(address.empty() ? LoopbackAddress(monregd_testing::FreePort()) : std::move(address)),
      process_({MONREGD_PATH}, {{"MONREGD_ADDRESS", address_}}, Commanded()) {
  if (!monregd_testing::Eventually([&] { return monregd_testing::Reachable(io, address_); }, 10s)) {
    throw std::runtime_error("monregd did not start at " + address_);
  }
}

}  // namespace bench
