#include <rendlink/GLu.h>

#include <gtest/gtest.h>

#include <span>
#include <string_view>
#include <type_traits>

namespace {

struct FixedArrayCase {
  std::string_view name;
  std::size_t extent;
  std::size_t elementBytes;
  bool elementIsReal;
  std::size_t viewBytes;
  std::size_t expectedExtent;
  std::size_t expectedElementBytes;
  bool expectedElementIsReal;
};

template <class View>
constexpr FixedArrayCase Describe(std::string_view name, std::size_t extent, std::size_t elementBytes, bool isReal) {
  using Element = typename View::element_type;
  return {name,         View::extent, sizeof(Element), std::is_floating_point_v<Element>, sizeof(View),
          extent,       elementBytes, isReal};
}

// A fixed array's view is the address of its first element alone: the length
// is in the type.
TEST(GLuFixedArrays, ExtentsAndElements) {
  const FixedArrayCase cases[] = {
      Describe<GLu::Viewport>("Viewport", 4, 4, false),
      Describe<GLu::DoubleMatrix>("DoubleMatrix", 16, 8, true),
      Describe<GLu::Vertex>("Vertex", 3, 8, true),
      Describe<GLu::FloatMatrix>("FloatMatrix", 16, 4, true),
  };
  for (const FixedArrayCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.extent, c.expectedExtent);
    EXPECT_EQ(c.elementBytes, c.expectedElementBytes);
    EXPECT_EQ(c.elementIsReal, c.expectedElementIsReal);
    EXPECT_EQ(c.viewBytes, sizeof(void*));
  }
  EXPECT_TRUE((std::is_same_v<GLu::Viewport::element_type, GLint>));
  EXPECT_TRUE((std::is_same_v<GLu::DoubleMatrix::element_type, GLdouble>));
  EXPECT_TRUE((std::is_same_v<GLu::FloatMatrix::element_type, GLfloat>));
}

// A view of the wrong length does not pass for a fixed array; that is what
// keeps gluProject from reading past a short matrix.
TEST(GLuFixedArrays, WrongLengthIsRejected) {
  EXPECT_FALSE((std::is_convertible_v<GLint (&)[3], GLu::Viewport>));
  EXPECT_FALSE((std::is_convertible_v<GLdouble (&)[9], GLu::DoubleMatrix>));
  EXPECT_FALSE((std::is_convertible_v<GLfloat (&)[16], GLu::DoubleMatrix>));
  EXPECT_TRUE((std::is_convertible_v<GLint (&)[4], GLu::Viewport>));
  EXPECT_TRUE((std::is_convertible_v<GLdouble (&)[16], GLu::DoubleMatrix>));
}

}  // namespace
