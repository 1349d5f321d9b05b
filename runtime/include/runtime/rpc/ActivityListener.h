// Told of an event after which whoever looks after an object may have to look
// at it again: bytes arrived on a stream, a write was taken, a watch was armed.
// Called on the loop's thread from inside the object's own work, so it only
// takes note; it must not call back into the object.
#pragma once

namespace rpc {

class ActivityListener {
 public:
  virtual void active() noexcept = 0;

 protected:
  ~ActivityListener() = default;
};

}  // namespace rpc
