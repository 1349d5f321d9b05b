// The GLu interface: the platform's OpenGL utility library (<GL/glu.h>), which
// clients call directly, and views of the fixed-size arrays that its functions
// take. Each view is the address of its first element; the length is part of
// the type, and the client owns the elements.
#pragma once

#include <rendlink/GL.h>

#include <GL/glu.h>

#include <span>

namespace GLu {

using Viewport = std::span<GLint, 4>;         // x, y, width, height
using DoubleMatrix = std::span<GLdouble, 16>;  // 4 x 4, column-major
using Vertex = std::span<GLdouble, 3>;         // x, y, z
using FloatMatrix = std::span<GLfloat, 16>;    // 4 x 4, column-major

}  // namespace GLu
