// Counts every allocation the program makes through operator new, so that a
// test or a benchmark can show that an operation allocates nothing. Linking
// this module replaces the program's global operator new and delete.
#pragma once

#include <cstddef>

namespace optsift_testing {

// Allocations through operator new since the program started.
std::size_t AllocationCount() noexcept;

}  // namespace optsift_testing
