// A fulfilled promise that allocates nothing, for code that answers at once
// on a path taken for every call (kj::READY_NOW builds a heap node each time).
#pragma once

#include <kj/async.h>

namespace rpc {

kj::Promise<void> ReadyNow();

}  // namespace rpc
