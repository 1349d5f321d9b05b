// The GL interface: the platform's OpenGL declarations (types, constants and
// functions of <GL/gl.h>, which clients call directly) and the array views that
// clients pass to those functions. A view is an address and an element count;
// it never owns its elements, which the client allocates and keeps alive for
// as long as OpenGL reads or writes them.
#pragma once

#include <GL/gl.h>

#include <cstddef>
#include <span>

namespace GL {

using UnsignedByteArray = std::span<GLubyte>;    // unsigned 8-bit integers
using DoubleArray = std::span<GLdouble>;         // 64-bit reals
using ByteArray = std::span<GLbyte>;             // signed 8-bit integers
using FloatArray = std::span<GLfloat>;           // 32-bit reals
using IntArray = std::span<GLint>;               // signed 32-bit integers
using ShortArray = std::span<GLshort>;           // signed 16-bit integers
class SizeArray;                                 // signed 32-bit sizes and counts
using UnsignedShortArray = std::span<GLushort>;  // unsigned 16-bit integers

// Signed 32-bit sizes and counts (GLsizei), such as the per-primitive counts of
// a multi-draw call. GLsizei and GLint are the same C type, so this is a type
// of its own rather than a second IntArray: neither converts to the other by
// accident. Construction from another view is explicit.
class SizeArray final : private std::span<GLsizei> {
  using Elements = std::span<GLsizei>;

 public:
  using Elements::element_type;
  using Elements::value_type;
  using Elements::size_type;
  using Elements::difference_type;
  using Elements::pointer;
  using Elements::reference;
  using Elements::iterator;

  constexpr SizeArray() noexcept = default;
  constexpr SizeArray(GLsizei* first, std::size_t count) noexcept : Elements(first, count) {}
  constexpr explicit SizeArray(Elements elements) noexcept : Elements(elements) {}

  using Elements::begin;
  using Elements::data;
  using Elements::empty;
  using Elements::end;
  using Elements::size;
  using Elements::size_bytes;
  using Elements::operator[];
  using Elements::back;
  using Elements::front;

  // The sub-views keep the type: a slice of sizes is still sizes.
  constexpr SizeArray first(std::size_t count) const noexcept { return SizeArray(Elements::first(count)); }
  constexpr SizeArray last(std::size_t count) const noexcept { return SizeArray(Elements::last(count)); }
  constexpr SizeArray subspan(std::size_t offset, std::size_t count = std::dynamic_extent) const noexcept {
    return SizeArray(Elements::subspan(offset, count));
  }
};

}  // namespace GL
