// What the allocation counter (monregd_bench_allocations, a library the
// benchmark preloads into a daemon of its own) and the benchmark share: the
// counters it keeps in a file that both map.
#pragma once

#include <atomic>
#include <cstdint>

namespace bench {

// The environment variable that names the counters' file.
inline constexpr const char* kAllocationsFileVariable = "MONREGD_BENCH_ALLOCATIONS";

struct AllocationCounts {
  // Every heap allocation of the process.
  std::atomic<std::uint64_t> all;
  // Those whose innermost caller outside the C and C++ runtimes is the
  // program's own code rather than a shared library (the RPC library's).
  std::atomic<std::uint64_t> own;
};

}  // namespace bench
