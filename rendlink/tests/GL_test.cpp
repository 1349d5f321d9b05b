#include <rendlink/GL.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ranges>
#include <string_view>
#include <type_traits>
#include <vector>

namespace {

// What a view's element is, in the terms that OpenGL's type names promise.
struct ElementShape {
  std::size_t bytes;
  bool isSigned;
  bool isReal;
  bool operator==(const ElementShape&) const = default;
};

template <class View>
constexpr ElementShape ShapeOf() {
  using Element = typename View::element_type;
  return {sizeof(Element), std::is_signed_v<Element>, std::is_floating_point_v<Element>};
}

template <class View>
constexpr bool IsAddressAndCount() {
  return sizeof(View) == sizeof(void*) + sizeof(std::size_t) && std::is_trivially_copyable_v<View>;
}

struct ArrayCase {
  std::string_view name;
  ElementShape actual;
  bool elementIsGLType;  // data() passes to the GL function without a cast
  bool addressAndCount;
  ElementShape expected;
};

TEST(GLArrays, ElementTypesAndLayout) {
  const ArrayCase cases[] = {
      {"UnsignedByteArray", ShapeOf<GL::UnsignedByteArray>(),
       std::is_same_v<GL::UnsignedByteArray::element_type, GLubyte>, IsAddressAndCount<GL::UnsignedByteArray>(),
       {1, false, false}},
      {"DoubleArray", ShapeOf<GL::DoubleArray>(), std::is_same_v<GL::DoubleArray::element_type, GLdouble>,
       IsAddressAndCount<GL::DoubleArray>(), {8, true, true}},
      {"ByteArray", ShapeOf<GL::ByteArray>(), std::is_same_v<GL::ByteArray::element_type, GLbyte>,
       IsAddressAndCount<GL::ByteArray>(), {1, true, false}},
      {"FloatArray", ShapeOf<GL::FloatArray>(), std::is_same_v<GL::FloatArray::element_type, GLfloat>,
       IsAddressAndCount<GL::FloatArray>(), {4, true, true}},
      {"IntArray", ShapeOf<GL::IntArray>(), std::is_same_v<GL::IntArray::element_type, GLint>,
       IsAddressAndCount<GL::IntArray>(), {4, true, false}},
      {"ShortArray", ShapeOf<GL::ShortArray>(), std::is_same_v<GL::ShortArray::element_type, GLshort>,
       IsAddressAndCount<GL::ShortArray>(), {2, true, false}},
      {"SizeArray", ShapeOf<GL::SizeArray>(), std::is_same_v<GL::SizeArray::element_type, GLsizei>,
       IsAddressAndCount<GL::SizeArray>(), {4, true, false}},
      {"UnsignedShortArray", ShapeOf<GL::UnsignedShortArray>(),
       std::is_same_v<GL::UnsignedShortArray::element_type, GLushort>, IsAddressAndCount<GL::UnsignedShortArray>(),
       {2, false, false}},
  };
  for (const ArrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.actual.bytes, c.expected.bytes);
    EXPECT_EQ(c.actual.isSigned, c.expected.isSigned);
    EXPECT_EQ(c.actual.isReal, c.expected.isReal);
    EXPECT_TRUE(c.elementIsGLType);
    EXPECT_TRUE(c.addressAndCount);
  }
}

// The two arrays of signed 32-bit integers have the same elements but are
// different types, and neither stands in for the other without being asked.
TEST(GLArrays, SizeArrayIsDistinctFromIntArray) {
  EXPECT_FALSE((std::is_same_v<GL::SizeArray, GL::IntArray>));
  EXPECT_TRUE((std::is_same_v<GL::SizeArray::element_type, GL::IntArray::element_type>));
  EXPECT_FALSE((std::is_convertible_v<GL::IntArray, GL::SizeArray>));
  EXPECT_FALSE((std::is_convertible_v<GL::SizeArray, GL::IntArray>));
  EXPECT_FALSE((std::is_convertible_v<std::vector<GLsizei>&, GL::SizeArray>));
  EXPECT_TRUE((std::is_constructible_v<GL::SizeArray, GL::IntArray>));
  EXPECT_TRUE((std::is_constructible_v<GL::SizeArray, std::vector<GLsizei>&>));
  EXPECT_TRUE((std::is_constructible_v<GL::SizeArray, GLsizei*, std::size_t>));
  EXPECT_TRUE(std::ranges::contiguous_range<GL::SizeArray>);
  EXPECT_TRUE(std::ranges::sized_range<GL::SizeArray>);
}

// A SizeArray reads and writes the client's elements in place, and its
// sub-views are SizeArrays over the same elements.
TEST(GLArrays, SizeArrayViewsTheClientsElements) {
  std::vector<GLsizei> counts{3, 4, 5, 6};
  const GL::SizeArray sizes(counts);
  ASSERT_EQ(sizes.data(), counts.data());
  ASSERT_EQ(sizes.size(), counts.size());
  sizes[1] = 40;
  EXPECT_EQ(counts[1], 40);
  counts[3] = 60;
  EXPECT_EQ(sizes.back(), 60);

  const GL::SizeArray middle = sizes.subspan(1, 2);
  EXPECT_EQ(middle.data(), counts.data() + 1);
  EXPECT_EQ(middle.size(), 2u);
  EXPECT_EQ(sizes.first(1).front(), 3);
  EXPECT_EQ(sizes.last(1).front(), 60);

  const GL::SizeArray none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.data(), nullptr);
}

}  // namespace
