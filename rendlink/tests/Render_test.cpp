// Real rendering through the binding: an off-screen GLX context on the X
// server named by DISPLAY (a virtual one under CTest), a known scene drawn
// with the GL array views, read back through UnsignedByteArray, and the
// utility library's projection checked against both arithmetic and the
// pixels that GL actually lights.
// GoogleTest comes first: Xlib's macros (None, Bool, True, ...) would clash
// with names in its headers.
#include <gtest/gtest.h>

#include <rendlink/GL.h>
#include <rendlink/GLX.h>
#include <rendlink/GLu.h>

#include <X11/Xlib.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 64;
constexpr int kChannels = 4;  // RGBA, one unsigned byte each

struct CloseDisplay {
  void operator()(Display* display) const noexcept { XCloseDisplay(display); }
};
struct FreeXMemory {
  void operator()(void* memory) const noexcept { XFree(memory); }
};

// An off-screen drawable of the display, destroyed with this object.
class Pbuffer final {
 public:
  Pbuffer(Display* display, GLXFBConfig config, int width, int height)
      : display_(display), pbuffer_(Create(display, config, width, height)) {}
  ~Pbuffer() { glXDestroyPbuffer(display_, pbuffer_); }
  Pbuffer(const Pbuffer&) = delete;
  Pbuffer& operator=(const Pbuffer&) = delete;

  GLXPbuffer get() const { return pbuffer_; }

 private:
  static GLXPbuffer Create(Display* display, GLXFBConfig config, int width, int height) {
    const int attributes[] = {GLX_PBUFFER_WIDTH, width, GLX_PBUFFER_HEIGHT, height, None};
    const GLXPbuffer pbuffer = glXCreatePbuffer(display, config, attributes);
    if (pbuffer == None) throw std::runtime_error("glXCreatePbuffer failed");
    return pbuffer;
  }

  Display* const display_;
  const GLXPbuffer pbuffer_;
};

// A rendering context of the display, destroyed with this object.
class Context final {
 public:
  Context(Display* display, GLXFBConfig config)
      : display_(display), context_(glXCreateNewContext(display, config, GLX_RGBA_TYPE, nullptr, True)) {
    if (context_ == nullptr) throw std::runtime_error("glXCreateNewContext failed");
  }
  ~Context() { glXDestroyContext(display_, context_); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  GLXContext get() const { return context_; }

 private:
  Display* const display_;
  const GLXContext context_;
};

// Makes a context current on a drawable for this object's lifetime.
class CurrentContext final {
 public:
  CurrentContext(Display* display, const Pbuffer& drawable, const Context& context) : display_(display) {
    if (!glXMakeContextCurrent(display, drawable.get(), drawable.get(), context.get())) {
      throw std::runtime_error("glXMakeContextCurrent failed");
    }
  }
  ~CurrentContext() { glXMakeContextCurrent(display_, None, None, nullptr); }
  CurrentContext(const CurrentContext&) = delete;
  CurrentContext& operator=(const CurrentContext&) = delete;

 private:
  Display* const display_;
};

std::unique_ptr<Display, CloseDisplay> OpenDisplay() {
  std::unique_ptr<Display, CloseDisplay> display(XOpenDisplay(nullptr));
  if (!display) throw std::runtime_error("cannot open the X display; run under xvfb-run");
  return display;
}

// The first single-buffered 8-bit RGBA configuration that can draw to pbuffers.
GLXFBConfig ChooseConfig(Display* display) {
  const int attributes[] = {GLX_DRAWABLE_TYPE, GLX_PBUFFER_BIT, GLX_RENDER_TYPE, GLX_RGBA_BIT,
                            GLX_RED_SIZE,      8,                GLX_GREEN_SIZE,  8,
                            GLX_BLUE_SIZE,     8,                GLX_DOUBLEBUFFER, False,
                            None};
  int count = 0;
  const std::unique_ptr<GLXFBConfig, FreeXMemory> configs(
      glXChooseFBConfig(display, DefaultScreen(display), attributes, &count));
  if (!configs || count == 0) throw std::runtime_error("no pbuffer-capable RGBA frame-buffer configuration");
  return configs.get()[0];
}

// One off-screen GL context of kWidth x kHeight pixels, current while the
// object lives. Members are released in reverse order: context, drawable,
// connection.
class OffscreenGL final {
 public:
  OffscreenGL()
      : display_(OpenDisplay()),
        config_(ChooseConfig(display_.get())),
        pbuffer_(display_.get(), config_, kWidth, kHeight),
        context_(display_.get(), config_),
        current_(display_.get(), pbuffer_, context_) {}

  // An entry point by name, as GLX resolves it for the current context.
  template <class Function>
  Function Lookup(const char* name) const {
    const auto address = glXGetProcAddress(reinterpret_cast<const GLubyte*>(name));
    if (address == nullptr) throw std::runtime_error(std::string("no GL entry point ") + name);
    return reinterpret_cast<Function>(address);
  }

 private:
  const std::unique_ptr<Display, CloseDisplay> display_;
  const GLXFBConfig config_;
  const Pbuffer pbuffer_;
  const Context context_;
  const CurrentContext current_;
};

struct Rgba {
  GLubyte red, green, blue, alpha;
  bool operator==(const Rgba&) const = default;
};

void PrintTo(const Rgba& pixel, std::ostream* out) {
  *out << "rgba(" << int(pixel.red) << ", " << int(pixel.green) << ", " << int(pixel.blue) << ", "
       << int(pixel.alpha) << ")";
}

// Reads a width x height block whose lower-left pixel is (x, y) into the view,
// which must hold the whole block; rows run bottom to top.
void ReadPixels(int x, int y, int width, int height, GL::UnsignedByteArray into) {
  ASSERT_GE(into.size(), std::size_t(width) * std::size_t(height) * kChannels);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(x, y, width, height, GL_RGBA, GL_UNSIGNED_BYTE, into.data());
  ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

Rgba PixelAt(GL::UnsignedByteArray frame, int x, int y) {
  const GL::UnsignedByteArray pixel = frame.subspan((std::size_t(y) * kWidth + std::size_t(x)) * kChannels, kChannels);
  return {pixel[0], pixel[1], pixel[2], pixel[3]};
}

constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kRed{255, 0, 0, 255};
constexpr Rgba kGreen{0, 255, 0, 255};
constexpr Rgba kWhite{255, 255, 255, 255};

class RenderTest : public testing::Test {
 protected:
  void SetUp() override {
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    glDisable(GL_DITHER);
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }

  const OffscreenGL gl_;
};

// The scene, in pixel units with the origin at the lower left: a red left
// half and a green top-right quarter over black, drawn as two quads by one
// multi-draw call that takes its first vertices from an IntArray and its
// vertex counts from a SizeArray.
TEST_F(RenderTest, ReadsBackTheDrawnScene) {
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, kWidth, 0, kHeight, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();

  std::vector<GLfloat> corners{0, 0, 32, 0, 32, 64, 0, 64,  // left half
                               32, 32, 64, 32, 64, 64, 32, 64};  // top-right quarter
  std::vector<GLubyte> colours{255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0, 0,
                               0, 255, 0, 0, 255, 0, 0, 255, 0, 0, 255, 0};
  std::array<GLint, 2> firstValues{0, 4};
  std::array<GLsizei, 2> countValues{4, 4};
  const GL::FloatArray vertices(corners);
  const GL::UnsignedByteArray vertexColours(colours);
  const GL::IntArray firsts(firstValues);
  const GL::SizeArray counts(countValues.data(), countValues.size());

  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glVertexPointer(2, GL_FLOAT, 0, vertices.data());
  glColorPointer(3, GL_UNSIGNED_BYTE, 0, vertexColours.data());
  using MultiDrawArrays = void (*)(GLenum, const GLint*, const GLsizei*, GLsizei);
  const auto multiDrawArrays = gl_.Lookup<MultiDrawArrays>("glMultiDrawArrays");
  multiDrawArrays(GL_QUADS, firsts.data(), counts.data(), GLsizei(counts.size()));
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  glFinish();
  ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));

  std::vector<GLubyte> frameBytes(std::size_t(kWidth) * kHeight * kChannels, 0x5a);
  const GL::UnsignedByteArray frame(frameBytes);
  ReadPixels(0, 0, kWidth, kHeight, frame);
  if (HasFatalFailure()) return;

  struct Sample {
    int x, y;
    Rgba expected;
  };
  const Sample samples[] = {
      {0, 0, kRed},       {31, 0, kRed},      {32, 0, kBlack},   {63, 0, kBlack},  // bottom row
      {0, 63, kRed},      {31, 63, kRed},     {32, 63, kGreen},  {63, 63, kGreen},  // top row
      {48, 31, kBlack},   {48, 32, kGreen},   {16, 40, kRed},    {48, 16, kBlack},
  };
  for (const Sample& s : samples) {
    SCOPED_TRACE(testing::Message() << "pixel (" << s.x << ", " << s.y << ")");
    EXPECT_EQ(PixelAt(frame, s.x, s.y), s.expected);
  }

  // A block read lands in a smaller view, rows bottom to top.
  std::array<GLubyte, 2 * 2 * kChannels> blockBytes{};
  const GL::UnsignedByteArray block(blockBytes);
  ReadPixels(31, 31, 2, 2, block);
  EXPECT_EQ((Rgba{block[0], block[1], block[2], block[3]}), kRed);       // (31, 31)
  EXPECT_EQ((Rgba{block[4], block[5], block[6], block[7]}), kBlack);     // (32, 31)
  EXPECT_EQ((Rgba{block[8], block[9], block[10], block[11]}), kRed);     // (31, 32)
  EXPECT_EQ((Rgba{block[12], block[13], block[14], block[15]}), kGreen); // (32, 32)
}

// A camera five units in front of the origin, looking at it with a 60-degree
// field of view, near plane 1 and far plane 10.
class ProjectionTest : public RenderTest {
 protected:
  void SetUp() override {
    RenderTest::SetUp();
    if (HasFatalFailure()) return;
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(60, double(kWidth) / kHeight, 1, 10);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    gluLookAt(0, 0, 5, 0, 0, 0, 0, 1, 0);

    glGetDoublev(GL_MODELVIEW_MATRIX, modelView.data());
    glGetDoublev(GL_PROJECTION_MATRIX, projection.data());
    glGetIntegerv(GL_VIEWPORT, viewport.data());
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  }

  std::array<GLdouble, 16> modelViewValues{};
  std::array<GLdouble, 16> projectionValues{};
  std::array<GLint, 4> viewportValues{};
  const GLu::DoubleMatrix modelView{modelViewValues};
  const GLu::DoubleMatrix projection{projectionValues};
  const GLu::Viewport viewport{viewportValues};
};

TEST_F(ProjectionTest, ProjectsAndUnprojectsKnownPoints) {
  EXPECT_EQ(viewportValues, (std::array<GLint, 4>{0, 0, kWidth, kHeight}));

  // At distance d from the eye the view spans d * tan(30 degrees) either side
  // of the centre; depth maps to (f + n) / (f - n) - 2fn / ((f - n) d) in
  // [-1, 1], then to [0, 1].
  const double halfSpanAt5 = 5 * std::tan(std::numbers::pi / 6);
  const double depthAt5 = ((11.0 / 9.0 - 20.0 / (9.0 * 5.0)) + 1) / 2;  // 8/9
  struct Case {
    std::array<GLdouble, 3> object;
    std::array<GLdouble, 3> window;
  };
  const Case cases[] = {
      {{0, 0, 0}, {32, 32, depthAt5}},
      {{1, 0, 0}, {32 + 32 / halfSpanAt5, 32, depthAt5}},
      {{0, -2, 0}, {32, 32 - 64 / halfSpanAt5, depthAt5}},
      {{0, 0, 4}, {32, 32, 0}},   // on the near plane
      {{0, 0, -5}, {32, 32, 1}},  // on the far plane
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "object (" << c.object[0] << ", " << c.object[1] << ", " << c.object[2]
                                    << ")");
    std::array<GLdouble, 3> windowValues{};
    const GLu::Vertex window(windowValues);
    ASSERT_EQ(gluProject(c.object[0], c.object[1], c.object[2], modelView.data(), projection.data(),
                         viewport.data(), &window[0], &window[1], &window[2]),
              GL_TRUE);
    // GL keeps its matrices in single precision, which a 64-pixel viewport
    // scales to a few millionths of a pixel.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(window[i], c.window[i], 1e-5) << "coordinate " << i;

    std::array<GLdouble, 3> backValues{};
    const GLu::Vertex back(backValues);
    ASSERT_EQ(gluUnProject(window[0], window[1], window[2], modelView.data(), projection.data(), viewport.data(),
                           &back[0], &back[1], &back[2]),
              GL_TRUE);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(back[i], c.object[i], 1e-8) << "coordinate " << i;
  }
}

// The single-precision matrix read through a FloatMatrix is the same
// projection as the double-precision one.
TEST_F(ProjectionTest, FloatMatrixHoldsTheSameProjection) {
  std::array<GLfloat, 16> values{};
  const GLu::FloatMatrix projectionFloat(values);
  glGetFloatv(GL_PROJECTION_MATRIX, projectionFloat.data());
  ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  for (std::size_t i = 0; i < 16; ++i) EXPECT_NEAR(projectionFloat[i], projection[i], 1e-6) << "element " << i;
}

// A point drawn at an object position lights the pixel that gluProject names.
TEST_F(ProjectionTest, ProjectedPointIsWhereGLDrawsIt) {
  const struct {
    GLdouble x, y, z;
  } points[] = {{0.7, 0.4, 0}, {-1.5, 1.1, -2}, {0.3, -0.9, 2}};
  for (const auto& p : points) {
    SCOPED_TRACE(testing::Message() << "object (" << p.x << ", " << p.y << ", " << p.z << ")");
    std::array<GLdouble, 3> windowValues{};
    const GLu::Vertex window(windowValues);
    ASSERT_EQ(gluProject(p.x, p.y, p.z, modelView.data(), projection.data(), viewport.data(), &window[0],
                         &window[1], &window[2]),
              GL_TRUE);
    const int column = int(std::floor(window[0]));
    const int row = int(std::floor(window[1]));
    ASSERT_TRUE(column >= 1 && column < kWidth - 1 && row >= 1 && row < kHeight - 1);

    glClear(GL_COLOR_BUFFER_BIT);
    glColor3ub(255, 255, 255);
    glPointSize(1);
    glBegin(GL_POINTS);
    glVertex3d(p.x, p.y, p.z);
    glEnd();
    glFinish();
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));

    // The lit pixel, and only it, in the 3 x 3 block around it.
    std::array<GLubyte, 3 * 3 * kChannels> blockBytes{};
    const GL::UnsignedByteArray block(blockBytes);
    ReadPixels(column - 1, row - 1, 3, 3, block);
    if (HasFatalFailure()) return;
    for (int dy = 0; dy < 3; ++dy) {
      for (int dx = 0; dx < 3; ++dx) {
        const GL::UnsignedByteArray pixel = block.subspan(std::size_t(dy * 3 + dx) * kChannels, kChannels);
        const Rgba expected = dx == 1 && dy == 1 ? kWhite : kBlack;
        EXPECT_EQ((Rgba{pixel[0], pixel[1], pixel[2], pixel[3]}), expected) << "offset " << dx - 1 << ", " << dy - 1;
      }
    }
  }
}

}  // namespace
