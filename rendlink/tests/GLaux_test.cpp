/*
 * Pins the memory layout and field types of the GLaux records, so that a reordered, resized or
 * retyped field fails a test. One test compares measured offsets and sizes with literal ones, the
 * other compares declared types; neither needs a record object or an OpenGL context.
 */
#include <rendlink/GLaux.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <string_view>
#include <type_traits>

namespace {

struct FieldCase {
  std::string_view field;
  std::size_t offset;
  std::size_t bytes;
  std::size_t expectedOffset;
  std::size_t expectedBytes;
};

// The records keep C layout, fields in declaration order without gaps (the
// pixel address follows the two integers at offset 8 on 32-bit and 64-bit
// alike), so they can be handed to C code as they are.
TEST(GLauxRecords, FieldOrderAndOffsets) {
  using GLaux::EventRecord;
  using GLaux::ImageRecord;
  // offsetof is only guaranteed for standard-layout types, so this must hold before the table
  // below means anything.
  static_assert(std::is_standard_layout_v<EventRecord> && std::is_standard_layout_v<ImageRecord>);
  const FieldCase cases[] = {
      {"EventRecord::code", offsetof(EventRecord, code), sizeof(EventRecord::code), 0, 4},
      {"EventRecord::data", offsetof(EventRecord, data), sizeof(EventRecord::data), 4, 16},
      {"ImageRecord::width", offsetof(ImageRecord, width), sizeof(ImageRecord::width), 0, 4},
      {"ImageRecord::height", offsetof(ImageRecord, height), sizeof(ImageRecord::height), 4, 4},
      {"ImageRecord::pixels", offsetof(ImageRecord, pixels), sizeof(ImageRecord::pixels), 8, sizeof(void*)},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(c.offset, c.expectedOffset);
    EXPECT_EQ(c.bytes, c.expectedBytes);
  }
  // Offsets cannot reveal padding after the last field; the totals can: 4 + 16 = 20, and 8 + 8 =
  // 16 with 64-bit pointers.
  EXPECT_EQ(sizeof(EventRecord), 20u);
  EXPECT_EQ(sizeof(ImageRecord), 8 + sizeof(void*));
}

// Sizes alone would let a GLfloat pass for a GLint, since both take four bytes, so the exact types
// are compared here.
TEST(GLauxRecords, FieldTypes) {
  using GLaux::EventRecord;
  using GLaux::ImageRecord;
  EXPECT_TRUE((std::is_same_v<decltype(EventRecord::code), GLint>));
  EXPECT_TRUE((std::is_same_v<decltype(EventRecord::data)::value_type, GLint>));
  EXPECT_EQ(std::tuple_size_v<decltype(EventRecord::data)>, 4u);
  EXPECT_TRUE((std::is_same_v<decltype(ImageRecord::width), GLint>));
  EXPECT_TRUE((std::is_same_v<decltype(ImageRecord::height), GLint>));
  EXPECT_TRUE((std::is_same_v<decltype(ImageRecord::pixels), void*>));
  EXPECT_TRUE((std::is_same_v<GLaux::EventRef, EventRecord*>));
  EXPECT_TRUE((std::is_same_v<GLaux::ImageRef, ImageRecord*>));
}

}  // namespace
