// Options set on every accepted socket.
#pragma once

#include <kj/async-io.h>

namespace rpc {

// Small replies should not wait for more to send, and a peer that stops
// reading should fill its queue soon, so that the cut-off sees it. The send
// buffer is fixed (no autotuning) but large enough that a big reply, such as
// the list of 100,000 ids, goes out in few turns of the loop.
void TuneSocket(kj::AsyncIoStream& socket);

}  // namespace rpc
