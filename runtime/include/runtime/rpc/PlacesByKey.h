// Places held at once, counted in all and per key (a user, a source
// address): what bounds the connections or handshakes that one peer may hold
// of a server's. A Place counts from its making until its destruction, so
// that a count cannot drift from what is held. Lives on one thread.
#pragma once

#include <kj/common.h>
#include <kj/memory.h>

#include <cstddef>
#include <string>
#include <unordered_map>

namespace rpc {

class PlacesByKey final {
 public:
  class Place final {
   public:
    Place(PlacesByKey& places, std::string key) : places_(places), key_(std::move(key)) {
      ++places_.all_;
      ++places_.byKey_[key_];
    }
    ~Place() {
      --places_.all_;
      const auto found = places_.byKey_.find(key_);
      if (--found->second == 0) places_.byKey_.erase(found);
    }
    KJ_DISALLOW_COPY(Place);

   private:
    PlacesByKey& places_;
    const std::string key_;
  };

  PlacesByKey() = default;
  KJ_DISALLOW_COPY(PlacesByKey);

  // Places held now, in all and by `key`.
  std::size_t all() const { return all_; }
  std::size_t of(const std::string& key) const {
    const auto found = byKey_.find(key);
    return found == byKey_.end() ? 0 : found->second;
  }
  // A place for `key`, whatever the counts; the caller checks its bounds first.
  kj::Own<Place> take(std::string key) { return kj::heap<Place>(*this, std::move(key)); }

 private:
  std::size_t all_ = 0;
  std::unordered_map<std::string, std::size_t> byKey_;  // no zero counts
};

}  // namespace rpc
