/*
 * Reports a failed check on standard error as location, kind and optional detail, written in
 * pieces without building a string, then aborts the process.
 */
#include "runtime/Check.h"

#include <unistd.h>

#include <cstdlib>
#include <charconv>

namespace runtime {
namespace {

std::string_view KindText(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Range: return "value out of range";
    case ErrorKind::Subscript: return "subscript out of range";
    case ErrorKind::NoObject: return "use of an absent reference";
    case ErrorKind::Narrowing: return "narrowing failed";
  }
  // Reached only by a value outside the cases above.
  return "unknown error";
}

// Writes with write(2) only: the process may be in any state when a check fails.
void WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    // An error, even an interrupted call, abandons this piece only; the caller still tries the
    // next ones.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void ProgrammingError(ErrorKind kind, std::string_view detail, SourceLocation where) noexcept {
  char line[16];
  const char* end = std::to_chars(line, line + sizeof line, where.line()).ptr;

  WriteAll(where.file_name());
  WriteAll(":");
  WriteAll(std::string_view(line, static_cast<size_t>(end - line)));
  WriteAll(": runtime error: ");
  WriteAll(KindText(kind));
  if (!detail.empty()) {
    WriteAll(": ");
    WriteAll(detail);
  }
  WriteAll("\n");
  std::abort();
}

}  // namespace runtime
