// The allocation counter: preloaded into a daemon, it counts every malloc,
// calloc, aligned allocation and realloc of nothing, and tells the daemon's
// own from a shared library's by the innermost return address on the stack
// that lies outside libc, libstdc++, libgcc_s and itself: in the program's
// own code, or elsewhere. The counts go to the file named by
// kAllocationsFileVariable, mapped shared, for the benchmark to read while
// the daemon runs. Unwinding the stack at every allocation slows the daemon
// several times over: only its counts mean anything.
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "AllocationCounter.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
}

namespace {

struct Range {
  std::uintptr_t begin;
  std::uintptr_t end;
};

// Executable segments: the program's, and those of the libraries skipped on
// the way up the stack.
struct Segments {
  Range own[8];
  int owns;
  Range skipped[32];
  int skips;
};

// Counts before the file is mapped (the loader's own allocations) go here.
bench::AllocationCounts gUnmapped;
bench::AllocationCounts* gCounts = &gUnmapped;
Segments gSegments;
bool gReady = false;
thread_local bool tCounting = false;  // an allocation made while unwinding

bool Skipped(const char* name) {
  for (const char* library : {"libc.so", "libstdc++", "libgcc_s", "monregd_bench_allocations"}) {
    if (std::strstr(name, library) != nullptr) return true;
  }
  return false;
}

int NoteSegments(dl_phdr_info* info, size_t, void*) {
  const bool own = info->dlpi_name == nullptr || info->dlpi_name[0] == '\0';
  const bool skipped = !own && Skipped(info->dlpi_name);
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    const Range range{info->dlpi_addr + header.p_vaddr, info->dlpi_addr + header.p_vaddr + header.p_memsz};
    if (own && gSegments.owns < 8) gSegments.own[gSegments.owns++] = range;
    if (skipped && gSegments.skips < 32) gSegments.skipped[gSegments.skips++] = range;
  }
  return 0;
}

bool In(const Range* ranges, int count, std::uintptr_t address) {
  for (int i = 0; i < count; ++i) {
    if (address >= ranges[i].begin && address < ranges[i].end) return true;
  }
  return false;
}

__attribute__((constructor)) void Start() {
  tCounting = true;
  if (const char* path = std::getenv(bench::kAllocationsFileVariable)) {
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0 && ::ftruncate(fd, sizeof(bench::AllocationCounts)) == 0) {
      void* mapped = ::mmap(nullptr, sizeof(bench::AllocationCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (mapped != MAP_FAILED) gCounts = static_cast<bench::AllocationCounts*>(mapped);
    }
    if (fd >= 0) ::close(fd);
  }
  dl_iterate_phdr(NoteSegments, nullptr);
  void* frames[4];
  backtrace(frames, 4);  // loads the unwinder now, not inside a later allocation
  gReady = true;
  tCounting = false;
}

void Count() {
  gCounts->all.fetch_add(1, std::memory_order_relaxed);
  if (!gReady || tCounting) return;
  tCounting = true;
  void* frames[32];
  const int depth = backtrace(frames, 32);
  for (int i = 1; i < depth; ++i) {
    const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
    if (In(gSegments.skipped, gSegments.skips, address)) continue;
    if (In(gSegments.own, gSegments.owns, address)) gCounts->own.fetch_add(1, std::memory_order_relaxed);
    break;
  }
  tCounting = false;
}

}  // namespace

extern "C" {

void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
  if (pointer == nullptr) Count();
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *out = pointer;
  return 0;
}

}  // extern "C"
