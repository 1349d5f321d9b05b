// Where the daemon listens and clients connect, and the name its registry is
// published under there.
#pragma once

#include <string>

namespace monreg {

// The endpoint used when MONREGD_ADDRESS is not set.
inline constexpr const char* kDefaultAddress = "127.0.0.1:48620";

// MONREGD_ADDRESS when set and not empty ("HOST:PORT" or "unix:PATH"),
// kDefaultAddress otherwise.
std::string DefaultAddress();

// The name of the registry in the daemon's name service.
inline constexpr const char* kRegistryName = "TeleoMon.Registry";

}  // namespace monreg
