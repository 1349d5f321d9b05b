// The GLX interface: the platform's declarations for binding OpenGL to the X
// Window System (<GL/glx.h>: visuals, frame-buffer configurations, contexts,
// drawables), which clients call directly. It declares no types of its own;
// the namespace marks the interface's place beside GL, GLu and GLaux.
#pragma once

#include <rendlink/GL.h>

#include <GL/glx.h>

namespace GLX {}  // namespace GLX
