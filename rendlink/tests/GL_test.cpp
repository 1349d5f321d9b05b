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

// The row for view type View, whose element should be the OpenGL type GLType
// with the shape `expected`.
template <class View, class GLType>
constexpr ArrayCase Describe(std::string_view name, ElementShape expected) {
  return {name, ShapeOf<View>(), std::is_same_v<typename View::element_type, GLType>,
          IsAddressAndCount<View>(), expected};
}

TEST(GLArrays, ElementTypesAndLayout) {
  const ArrayCase cases[] = {
      Describe<GL::UnsignedByteArray, GLubyte>("UnsignedByteArray", {1, false, false}),
      Describe<GL::DoubleArray, GLdouble>("DoubleArray", {8, true, true}),
      Describe<GL::ByteArray, GLbyte>("ByteArray", {1, true, false}),
      Describe<GL::FloatArray, GLfloat>("FloatArray", {4, true, true}),
      Describe<GL::IntArray, GLint>("IntArray", {4, true, false}),
      Describe<GL::ShortArray, GLshort>("ShortArray", {2, true, false}),
      Describe<GL::SizeArray, GLsizei>("SizeArray", {4, true, false}),
      Describe<GL::UnsignedShortArray, GLushort>("UnsignedShortArray", {2, false, false}),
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
