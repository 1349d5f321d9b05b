// Text made safe to print on one line of a terminal or a log: what the
// command-line tool shows of ids, and what the daemon's trace writes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

// `text` as one line that shows every byte: printable ASCII and valid UTF-8
// pass through; a backslash becomes "\\", a newline, tab or carriage return
// "\n", "\t", "\r", and every other control byte (C0, DEL, and the bytes of
// a C1 control), each byte of an invisible format character (the controls
// of bidirectional text, zero-width characters, line separators, tags...),
// or a byte of an invalid UTF-8 sequence, "\xHH". So the text can neither
// move the cursor, forge a line nor read as another, and two different
// texts never print the same.
std::string EscapeText(std::string_view text);

// The length of the valid UTF-8 sequence at text[i], or 0 when there is none
// there (an ASCII byte is no sequence). Overlong forms, surrogates and values
// beyond U+10FFFF are not valid.
std::size_t Utf8Length(std::string_view text, std::size_t i);

// Appends the UTF-8 encoding of `codePoint` (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, char32_t codePoint);

}  // namespace runtime
