// Prints the parameters the runtime read, one per line, and checks that they
// match what main() was handed.
#include <cstdio>
#include <cstring>

#include "runtime/Params.h"

int main(int argc, char** argv) {
  if (runtime::ParamCount() != static_cast<std::uint32_t>(argc)) {
    std::printf("count %u != argc %d\n", runtime::ParamCount(), argc);
    return 1;
  }
  for (int i = 0; i < argc; ++i) {
    if (runtime::GetParam(static_cast<std::uint32_t>(i)) != argv[i]) {
      std::printf("parameter %d differs\n", i);
      return 1;
    }
    std::printf("[%s]\n", runtime::GetParam(static_cast<std::uint32_t>(i)).c_str());
  }
  if (argc > 1 && std::strcmp(argv[1], "--beyond") == 0) {
    runtime::GetParam(static_cast<std::uint32_t>(argc));  // a programming error
  }
  return 0;
}
