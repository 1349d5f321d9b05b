// The characters of a registry id, kept inside the object when there are few
// of them (the common case) and on the heap otherwise: a typical registry
// entry then takes a single allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace TMonRegistrySvr {

class Id final {
 public:
  // Ids of up to this many bytes are kept inline.
  static constexpr std::size_t kInline = 20;

  explicit Id(std::string_view text);
  ~Id();
  Id(const Id&) = delete;
  Id& operator=(const Id&) = delete;

  std::string_view view() const;

 private:
  bool inlined() const { return size_ <= kInline; }
  char* heapData() const;

  std::uint32_t size_;
  // The characters of an inline id; else the address of the heap copy, kept
  // in the bytes (not in a union with a pointer) so that the Id stays 4-byte
  // aligned and 24 bytes long.
  char bytes_[kInline];
};

}  // namespace TMonRegistrySvr
