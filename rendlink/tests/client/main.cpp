// A client of the installed package: it compiles against all four headers and
// links GL, GLX and GLU through rendlink alone. No display is needed: the
// utility library's projection is plain arithmetic, and GLX hands out entry
// points without a connection.
#include <rendlink/GL.h>
#include <rendlink/GLX.h>
#include <rendlink/GLaux.h>
#include <rendlink/GLu.h>

#include <array>
#include <cmath>

int main() {
  std::array<GLdouble, 16> identity{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  std::array<GLint, 4> viewportValues{0, 0, 100, 100};
  std::array<GLdouble, 3> window{};
  const GLu::DoubleMatrix matrix(identity);
  const GLu::Viewport viewport(viewportValues);
  const GLu::Vertex at(window);
  if (gluProject(0.5, -0.5, 0.0, matrix.data(), matrix.data(), viewport.data(), &at[0], &at[1], &at[2]) !=
      GL_TRUE) {
    return 1;
  }
  if (std::abs(at[0] - 75.0) > 1e-9 || std::abs(at[1] - 25.0) > 1e-9 || std::abs(at[2] - 0.5) > 1e-9) return 2;

  const auto readPixels = glXGetProcAddress(reinterpret_cast<const GLubyte*>("glReadPixels"));
  if (readPixels == nullptr) return 3;
  // Taking the address links the GL library itself.
  auto* const volatile direct = &glReadPixels;
  if (direct == nullptr) return 4;

  std::array<GLsizei, 2> counts{4, 4};
  const GL::SizeArray sizes(counts.data(), counts.size());
  GLaux::EventRecord event{1, {2, 3, 4, 5}};
  const GLaux::EventRef ref = &event;
  return sizes.size() == 2 && ref->data[3] == 5 ? 0 : 5;
}
