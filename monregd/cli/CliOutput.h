// What monreg writes: ids made safe to print, and standard output written
// with every error seen.
#pragma once

#include <string>
#include <string_view>

#include "runtime/Escape.h"

namespace monreg::cli {

// `id` as one line of text that shows every byte (runtime::EscapeText): so
// an id can neither move the cursor nor forge a line, and two different ids
// never print the same.
inline std::string EscapeId(std::string_view id) { return runtime::EscapeText(id); }

// Appends `text` as a JSON string. Valid UTF-8 passes through; each byte of
// an invalid sequence becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// Writes all of `text` to standard output (descriptor 1). Returns 0, or the
// errno of the write that failed.
int WriteStdout(std::string_view text);

}  // namespace monreg::cli
