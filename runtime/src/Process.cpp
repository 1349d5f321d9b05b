/*
 * Process-level helpers: text output that ignores a null stream, a flushing exit, a raised
 * descriptor limit and a pause.
 */
#include "runtime/Process.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace runtime {

std::ostream* StdErr() noexcept { return &std::cerr; }

void PutText(std::ostream* wr, std::string_view text) {
  if (wr != nullptr) wr->write(text.data(), static_cast<std::streamsize>(text.size()));
}

void PutChar(std::ostream* wr, char c) {
  if (wr != nullptr) wr->put(c);
}

void Flush(std::ostream* wr) {
  if (wr != nullptr) wr->flush();
}

void Exit(int status) {
  std::cout.flush();
  std::cerr.flush();
  // Static destructors run, but no caller's locals are unwound.
  std::exit(status);
}

long RaiseDescriptorLimit() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  // Read back above, so a refused raise reports the old soft limit: 1024 of 4096 stays 1024.
  return static_cast<long>(limit.rlim_cur);
}

void Pause(double seconds) {
  // Negated so that NaN returns at once too, like zero and negatives.
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace runtime
