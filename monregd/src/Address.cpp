/*
 * Picks the daemon's address anew at each call; an empty MONREGD_ADDRESS counts as unset.
 */
#include "monregd/Address.h"

#include <cstdlib>

namespace monreg {

std::string DefaultAddress() {
  const char* set = std::getenv("MONREGD_ADDRESS");
  return set != nullptr && *set != '\0' ? set : kDefaultAddress;
}

}  // namespace monreg
