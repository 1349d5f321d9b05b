// The connections the heartbeat looks at on its next tick.
//
// A connection enters on every event after which a look can find something
// (a read of its socket ends, a write to it is taken, a watch is armed on its
// objects) and leaves at a tick that finds nothing to watch, so that a tick
// costs in proportion to the connections that had something happen, and an
// idle connection costs nothing. Lives on the loop thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace rpc {

class Connection;

class Attention final {
 public:
  // A member's own record of its place in the set.
  class Place final {
   public:
    bool listed() const { return index_ != kOut; }

   private:
    friend class Attention;
    static constexpr std::uint32_t kOut = UINT32_MAX;
    std::uint32_t index_ = kOut;
  };

  // Enters `connection`, whose place is `place`, unless it is in already.
  void enter(Connection& connection, Place& place) {
    if (place.listed()) return;
    place.index_ = static_cast<std::uint32_t>(members_.size());
    members_.push_back({&connection, &place});
  }
  // The last member takes the leaver's place: a walk from the last member to
  // the first may make the member it is at leave, and meets every other
  // member once.
  void leave(Place& place) {
    if (!place.listed()) return;
    Member& last = members_.back();
    last.place->index_ = place.index_;
    members_[place.index_] = last;
    members_.pop_back();
    place.index_ = Place::kOut;
  }

  std::size_t size() const { return members_.size(); }
  Connection& at(std::size_t index) const { return *members_[index].connection; }

 private:
  struct Member {
    Connection* connection;
    Place* place;
  };
  std::vector<Member> members_;
};

}  // namespace rpc
