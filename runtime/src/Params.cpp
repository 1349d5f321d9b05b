#include "runtime/Params.h"

#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/Check.h"

namespace runtime {
namespace {

// glibc passes (argc, argv, envp) to the initialisers of the executable and of
// every shared object it loads; this one records them before any other code
// runs. Only the pointers are kept: the texts are copied on first use.
constinit int capturedArgc = 0;
constinit char** capturedArgv = nullptr;

void CaptureArgs(int argc, char** argv, char**) {
  capturedArgc = argc;
  capturedArgv = argv;
}

using Initialiser = void (*)(int, char**, char**);
[[gnu::used, gnu::section(".init_array")]] constinit const Initialiser captureArgs = &CaptureArgs;

// Where no loader passed the arguments, the kernel's copy serves.
std::vector<std::string> ReadProcCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> params;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    params.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return params;
}

const std::vector<std::string>& Params() {
  static const std::vector<std::string> params = [] {
    std::vector<std::string> p;
    if (capturedArgv != nullptr) {
      p.assign(capturedArgv, capturedArgv + capturedArgc);
    } else {
      p = ReadProcCmdline();
    }
    if (p.empty()) p.emplace_back();  // parameter 0 always exists
    return p;
  }();
  return params;
}

}  // namespace

std::uint32_t ParamCount() noexcept { return static_cast<std::uint32_t>(Params().size()); }

const std::string& GetParam(std::uint32_t i) noexcept {
  const auto& params = Params();
  Check(i < params.size(), ErrorKind::Subscript);
  return params[i];
}

}  // namespace runtime
