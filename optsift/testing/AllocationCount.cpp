#include "AllocationCount.h"

#include <cstdlib>
#include <new>

namespace {
constinit std::size_t allocations = 0;
}  // namespace

// GCC takes free() of what operator new returned for a mismatch, not seeing
// that this operator new is malloc().
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace optsift_testing {

std::size_t AllocationCount() noexcept { return allocations; }

}  // namespace optsift_testing
