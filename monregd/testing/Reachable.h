// Whether a daemon serves the registry at an address yet: what the tests and
// the benchmark wait for after starting one.
#pragma once

#include <kj/async-io.h>

#include <string>

namespace monregd_testing {

// True when a daemon serves the registry at `address` now; connects on `io`.
bool Reachable(kj::AsyncIoContext& io, const std::string& address);

}  // namespace monregd_testing
