/*
 * Probes an address by constructing a client that is dropped at once.
 */
#include "Reachable.h"

#include "monregd/Client.h"

namespace monregd_testing {

bool Reachable(kj::AsyncIoContext& io, const std::string& address) {
  try {
    monreg::Client probe(io, address);
    return true;
  } catch (const monreg::Unreachable&) {
    // Exceptions of other types reach the caller.
    return false;
  }
}

}  // namespace monregd_testing
