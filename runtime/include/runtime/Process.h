// Writers, standard error, and the process itself.
//
// A writer is a borrowed std::ostream*; nullptr stands for no writer.
#pragma once

#include <iosfwd>
#include <string_view>

namespace runtime {

// The writer of the process's standard error stream.
std::ostream* StdErr() noexcept;

// Writes text to wr; does nothing when wr is nullptr. The stream's own error
// handling applies (a stream with exceptions enabled may throw).
void PutText(std::ostream* wr, std::string_view text);
void PutChar(std::ostream* wr, char c);
// After Flush returns, everything written before is on the writer's device.
void Flush(std::ostream* wr);

// Ends the process with `status`, flushing the standard streams.
[[noreturn]] void Exit(int status);

// Raises the soft limit on open descriptors to the hard limit, for a server
// that holds a connection per client. Returns the limit now in force.
long RaiseDescriptorLimit() noexcept;

// Suspends the calling thread only, for `seconds` (negative counts as 0).
void Pause(double seconds);

}  // namespace runtime
