// The program's parameters: its command line as the process was started,
// parameter 0 being the program's name exactly as invoked. Read by the
// runtime when it is loaded, so a library can see its client's command line
// without being handed argv.
#pragma once

#include <cstdint>
#include <string>

namespace runtime {

// Number of parameters, parameter 0 included (at least 1). Never changes.
std::uint32_t ParamCount() noexcept;

// Parameter i, 0 <= i < ParamCount(); any other i is a programming error.
const std::string& GetParam(std::uint32_t i) noexcept;

}  // namespace runtime
