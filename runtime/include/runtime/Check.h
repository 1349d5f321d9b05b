// Checked programming errors. A failed check is a fault in the program, not in
// its input: it ends the process at once with a report that names the source
// file and line of the check and the kind of error.
#pragma once

#include <string_view>
#include <version>

#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace runtime {

// Where a check stands in the source. std::source_location where the library
// has it; clang 14 with libstdc++ 12 does not, and gets the same from the
// builtins that std::source_location is made of.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

enum class ErrorKind {
  Range,         // a value outside its range
  Subscript,     // an index outside its array
  NoObject,      // use of an absent reference
  Narrowing,     // a reference that is not of the type it is narrowed to
};

// Writes "FILE:LINE: runtime error: KIND[: detail]" to standard error and
// aborts. Safe to call from any thread; allocates nothing.
[[noreturn]] void ProgrammingError(ErrorKind kind, std::string_view detail = {},
                                   SourceLocation where = SourceLocation::current()) noexcept;

inline void Check(bool holds, ErrorKind kind, std::string_view detail = {},
                  SourceLocation where = SourceLocation::current()) noexcept {
  if (!holds) ProgrammingError(kind, detail, where);
}

// dynamic_cast that treats a failed narrowing as a programming error; an
// absent reference narrows to an absent reference.
template <class To, class From>
To* Narrow(From* from, SourceLocation where = SourceLocation::current()) noexcept {
  if (from == nullptr) return nullptr;
  To* to = dynamic_cast<To*>(from);
  if (to == nullptr) ProgrammingError(ErrorKind::Narrowing, {}, where);
  return to;
}

}  // namespace runtime
