#include "Id.h"

#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

namespace TMonRegistrySvr {

// A heap id's block is owned by the Id: made by a unique_ptr, released into
// bytes_, and taken back by one in the destructor.
static_assert(sizeof(char*) <= Id::kInline);

namespace {

std::uint32_t SizeOf(std::string_view text) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("id too long");
  return static_cast<std::uint32_t>(text.size());
}

}  // namespace

Id::Id(std::string_view text) : size_(SizeOf(text)) {
  if (inlined()) {
    std::memcpy(bytes_, text.data(), text.size());
    return;
  }
  auto block = std::make_unique_for_overwrite<char[]>(text.size());
  std::memcpy(block.get(), text.data(), text.size());
  char* data = block.release();
  std::memcpy(bytes_, &data, sizeof data);
}

Id::~Id() {
  if (inlined()) return;
  const std::unique_ptr<char[]> block(heapData());
}

char* Id::heapData() const {
  char* data;
  std::memcpy(&data, bytes_, sizeof data);
  return data;
}

std::string_view Id::view() const { return {inlined() ? bytes_ : heapData(), size_}; }

}  // namespace TMonRegistrySvr
