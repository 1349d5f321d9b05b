// Checked programming errors. A failed check is a fault in the program, not in
// its input: it ends the process at once with a report that names the source
// file and line of the check and the kind of error.
#pragma once

#include <source_location>
#include <string_view>

namespace runtime {

enum class ErrorKind {
  Range,         // a value outside its range
  Subscript,     // an index outside its array
  NoObject,      // use of an absent reference
  Narrowing,     // a reference that is not of the type it is narrowed to
};

// Writes "FILE:LINE: runtime error: KIND[: detail]" to standard error and
// aborts. Safe to call from any thread; allocates nothing.
[[noreturn]] void ProgrammingError(ErrorKind kind, std::string_view detail = {},
                                   std::source_location where = std::source_location::current()) noexcept;

inline void Check(bool holds, ErrorKind kind, std::string_view detail = {},
                  std::source_location where = std::source_location::current()) noexcept {
  if (!holds) ProgrammingError(kind, detail, where);
}

// dynamic_cast that treats a failed narrowing as a programming error; an
// absent reference narrows to an absent reference.
template <class To, class From>
To* Narrow(From* from, std::source_location where = std::source_location::current()) noexcept {
  if (from == nullptr) return nullptr;
  To* to = dynamic_cast<To*>(from);
  if (to == nullptr) ProgrammingError(ErrorKind::Narrowing, {}, where);
  return to;
}

}  // namespace runtime
