// What monreg writes: ids made safe to print, and standard output written
// with every error seen.
#pragma once

#include <string>
#include <string_view>

namespace monreg::cli {

// `id` as one line of text that shows every byte: printable ASCII and valid
// UTF-8 pass through; a backslash becomes "\\", a newline, tab or carriage
// return "\n", "\t", "\r", and every other control byte (C0, DEL, and the
// bytes of a C1 control), each byte of an invisible format character (the
// controls of bidirectional text, zero-width characters, line separators,
// tags...), or a byte of an invalid UTF-8 sequence, "\xHH". So an id can
// neither move the cursor, forge a line nor read as another, and two
// different ids never print the same.
std::string EscapeId(std::string_view id);

// Appends `text` as a JSON string. Valid UTF-8 passes through; each byte of
// an invalid sequence becomes U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);

// Writes all of `text` to standard output (descriptor 1). Returns 0, or the
// errno of the write that failed.
int WriteStdout(std::string_view text);

}  // namespace monreg::cli
