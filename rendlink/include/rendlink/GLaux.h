// The GLaux interface: the records that the auxiliary library passes between
// itself and its clients, and references to them.
//
// The auxiliary library's functions do not exist on this platform, and this
// header declares none: it carries only the record types, for code that keeps
// events or images in this form. Window, event and image-loading services come
// from GLX and the windowing system instead.
#pragma once

#include <rendlink/GL.h>

#include <array>

namespace GLaux {

// An input event: what happened and up to four values describing it.
struct EventRecord {
  GLint code;
  std::array<GLint, 4> data;
};

// An image in memory: its size in pixels and the address of its pixels, which
// the record does not own.
struct ImageRecord {
  GLint width;
  GLint height;
  void* pixels;
};

// References to the records: plain addresses, owned by whoever made the record.
using EventRef = EventRecord*;
using ImageRef = ImageRecord*;

}  // namespace GLaux
