#include "platform/ui/internal/Compositor.h"

#include <EGL/egl.h>
#include <SDL2/SDL.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "platform/gl/Context.h"
#include "platform/gl/DriverLock.h"
#include "platform/gl/Fence.h"
#include "platform/gl/GLES.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/Backend.h"
#include "platform/ui/internal/PlacedDrawContext.h"
#include "platform/ui/internal/UILog.h"
#include "platform/ui/internal/WindowSurfaceLock.h"

namespace tessera::ui::internal {
namespace {

// Positions arrive in window pixels with the origin at the top left; the
// second attribute is a texture coordinate or, for filled shapes, the
// position relative to the shape's centre.
constexpr const char* kVertexShader = R"(
attribute vec2 position;
attribute vec2 extra;
uniform vec2 viewportSize;
varying vec2 varyingExtra;
void main() {
  gl_Position = vec4(position.x / viewportSize.x * 2.0 - 1.0, 1.0 - position.y / viewportSize.y * 2.0, 0.0, 1.0);
  varyingExtra = extra;
}
)";

// A rounded rectangle (or its outline) with edges smoothed over one pixel:
// coverage from the signed distance to the shape's edge.
constexpr const char* kFillShader = R"(
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
varying vec2 varyingExtra;
uniform vec2 halfSize;
uniform float radius;
uniform float borderWidth;
uniform vec4 color;
float distanceToEdge(vec2 p) {
  vec2 q = abs(p) - halfSize + vec2(radius);
  return length(max(q, 0.0)) + min(max(q.x, q.y), 0.0) - radius;
}
void main() {
  float d = distanceToEdge(varyingExtra);
  float coverage = clamp(0.5 - d, 0.0, 1.0);
  if (borderWidth > 0.0) coverage -= clamp(0.5 - (d + borderWidth), 0.0, 1.0);
  gl_FragColor = color * coverage;
}
)";

constexpr const char* kTextureShader = R"(
precision mediump float;
varying vec2 varyingExtra;
uniform sampler2D image;
uniform float alpha;
uniform float premultiply;
void main() {
  vec4 c = texture2D(image, varyingExtra);
  if (premultiply > 0.5) c.rgb *= c.a;
  gl_FragColor = c * alpha;
}
)";

// Texture coordinates (s, t) of the corners top left, top right, bottom
// left, bottom right that show an image of that orientation upright; (u, v)
// is the corner's place in the drawn rectangle.
void orientedCoordinates(ImageOrientation orientation, float out[8]) {
  const float corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  for (int i = 0; i < 4; ++i) {
    float u = corners[i][0], v = corners[i][1], s = u, t = v;
    switch (orientation) {
      case ImageOrientation::Up: s = u; t = v; break;
      case ImageOrientation::Down: s = 1 - u; t = 1 - v; break;
      case ImageOrientation::Left: s = 1 - v; t = u; break;
      case ImageOrientation::Right: s = v; t = 1 - u; break;
      case ImageOrientation::UpMirrored: s = 1 - u; t = v; break;
      case ImageOrientation::DownMirrored: s = u; t = 1 - v; break;
      case ImageOrientation::LeftMirrored: s = v; t = u; break;
      case ImageOrientation::RightMirrored: s = 1 - v; t = 1 - u; break;
    }
    out[2 * i] = s;
    out[2 * i + 1] = t;
  }
}

// The side of the tiles a frame in the surface is kept in, under what the
// window draws over it, in pixels.
constexpr int kTile = 16;
// The largest share of the window's tiles drawn over its cover with which
// the cover's producer still draws straight into the surface.
constexpr double kMostOverlaid = 0.5;

// A GL layer's texture has its rows from the bottom.
constexpr float kGLLayerCoordinates[8] = {0, 1, 1, 1, 0, 0, 1, 0};

GLuint compile(GLenum type, const char* text) {
  GLuint shader = glCreateShader(type);
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[512] = {0};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    uiLog("Window shader does not compile: %s", log);
  }
  return shader;
}

GLuint link(const char* fragment) {
  GLuint program = glCreateProgram();
  GLuint vertexShader = compile(GL_VERTEX_SHADER, kVertexShader);
  GLuint fragmentShader = compile(GL_FRAGMENT_SHADER, fragment);
  glAttachShader(program, vertexShader);
  glAttachShader(program, fragmentShader);
  glBindAttribLocation(program, 0, "position");
  glBindAttribLocation(program, 1, "extra");
  glLinkProgram(program);
  glDeleteShader(vertexShader);
  glDeleteShader(fragmentShader);
  GLint ok = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &ok);
  if (ok != GL_TRUE) {
    char log[512] = {0};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    uiLog("Window shaders do not link: %s", log);
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

void collectGLLayers(View& view, std::vector<std::shared_ptr<GLLayer>>& out) {
  if (view.isHidden()) return;
  if (auto layer = std::dynamic_pointer_cast<GLLayer>(view.layer())) out.push_back(std::move(layer));
  for (const std::shared_ptr<View>& child : view.subviews()) collectGLLayers(*child, out);
}

// The upright box around four corners (x, y pairs): {minX, maxX, minY, maxY}.
std::array<float, 4> boxAround(const float corners[8]) {
  std::array<float, 4> box = {corners[0], corners[0], corners[1], corners[1]};
  for (int i = 1; i < 4; ++i) {
    box[0] = std::min(box[0], corners[2 * i]);
    box[1] = std::max(box[1], corners[2 * i]);
    box[2] = std::min(box[2], corners[2 * i + 1]);
    box[3] = std::max(box[3], corners[2 * i + 1]);
  }
  return box;
}

// A layer shows nothing beyond its bounds, as a drawable of their size
// would not hold it: cuts a frame's quad (x, y pairs in the layer's -1...1
// square) to that square, its texture coordinates with it. The quad is an
// upright rectangle, as every fill mode makes it; any other shape is left
// whole. False when nothing of the quad is left.
bool cutToLayer(const float vertices[8], const float coordinates[8], float cutVertices[8], float cutCoordinates[8]) {
  std::copy_n(vertices, 8, cutVertices);
  std::copy_n(coordinates, 8, cutCoordinates);
  const auto [minX, maxX, minY, maxY] = boxAround(vertices);
  if (!(maxX > minX && maxY > minY) || maxX <= -1.0f || minX >= 1.0f || maxY <= -1.0f || minY >= 1.0f) return false;
  if (minX >= -1.0f && maxX <= 1.0f && minY >= -1.0f && maxY <= 1.0f) return true;
  // The texture coordinate at each corner of the rectangle, [right][top].
  const float* corner[2][2] = {{nullptr, nullptr}, {nullptr, nullptr}};
  for (int i = 0; i < 4; ++i) {
    const float x = vertices[2 * i], y = vertices[2 * i + 1];
    if ((x != minX && x != maxX) || (y != minY && y != maxY)) return true;
    const float*& slot = corner[x == maxX][y == maxY];
    if (slot != nullptr) return true;
    slot = coordinates + 2 * i;
  }
  for (int i = 0; i < 4; ++i) {
    const float x = std::clamp(vertices[2 * i], -1.0f, 1.0f), y = std::clamp(vertices[2 * i + 1], -1.0f, 1.0f);
    const float u = (x - minX) / (maxX - minX), v = (y - minY) / (maxY - minY);
    cutVertices[2 * i] = x;
    cutVertices[2 * i + 1] = y;
    for (int k = 0; k < 2; ++k) {
      cutCoordinates[2 * i + k] = (1 - u) * (1 - v) * corner[0][0][k] + u * (1 - v) * corner[1][0][k] +
                                  (1 - u) * v * corner[0][1][k] + u * v * corner[1][1][k];
    }
  }
  return true;
}

// Whether what is drawn into `surface` is still there after a present:
// a pbuffer's always is (presenting does nothing to it); a window's when
// its configuration lets it keep it. REQUIRES: a context current.
bool keepsPixels(EGLSurface surface) {
  EGLDisplay display = eglGetCurrentDisplay();
  if (display == EGL_NO_DISPLAY || surface == EGL_NO_SURFACE) return false;
  // Only pbuffers answer this query.
  EGLint largest = -1;
  if (eglQuerySurface(display, surface, EGL_LARGEST_PBUFFER, &largest) && largest != -1) return true;
  EGLint behaviour = 0;
  if (eglQuerySurface(display, surface, EGL_SWAP_BEHAVIOR, &behaviour) && behaviour == EGL_BUFFER_PRESERVED) return true;
  if (!eglSurfaceAttrib(display, surface, EGL_SWAP_BEHAVIOR, EGL_BUFFER_PRESERVED)) {
    eglGetError();  // not offered by the configuration: no error to keep
    return false;
  }
  return eglQuerySurface(display, surface, EGL_SWAP_BEHAVIOR, &behaviour) && behaviour == EGL_BUFFER_PRESERVED;
}

// A texture with no pixels yet, bound, read with `filter`, clamped at its
// edges.
GLuint newTexture(GLint filter) {
  GLuint texture = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  return texture;
}

}  // namespace

struct Compositor::Programs {
  GLuint fill = 0;
  GLint fillViewport = -1, fillHalfSize = -1, fillRadius = -1, fillBorder = -1, fillColor = -1;
  GLuint texture = 0;
  GLint textureViewport = -1, textureImage = -1, textureAlpha = -1, texturePremultiply = -1;

  ~Programs() {
    if (fill != 0) glDeleteProgram(fill);
    if (texture != 0) glDeleteProgram(texture);
  }
};

Compositor& Compositor::shared() {
  static auto* compositor = new Compositor;
  return *compositor;
}

Compositor::Compositor() = default;

bool Compositor::makeCurrent(NativeWindow& native, const std::shared_ptr<gl::ShareGroup>& wanted) {
  Backend& backend = Backend::shared();
  if (!backend.sharesGL()) {
    if (SDL_GL_MakeCurrent(static_cast<SDL_Window*>(native.window), static_cast<SDL_GLContext>(backend.sdlContext())) !=
        0) {
      uiLog("Cannot draw the window: %s", SDL_GetError());
      return false;
    }
    return true;
  }
  if (native.surface == nullptr) return false;
  std::string error;
  if (context_ && wanted && context_->shareGroup() != wanted) {
    // GL layers of another share group appeared: the context joins it. Its
    // own objects go with the old context.
    const bool current = context_->setCurrentWithSurface(native.surface);
    if (current) {
      for (auto& [pixels, cached] : textures_) glDeleteTextures(1, &cached.texture);
      programs_.reset();
    }
    dropUnderlays(current);
    textures_.clear();
    if (programs_) {
      // Names of a context that could not be made current: not ours to delete.
      programs_->fill = programs_->texture = 0;
      programs_.reset();
    }
    gl::Context::clearCurrent();
    context_.reset();
  }
  if (!context_) {
    context_ = gl::Context::create(wanted, &error);
    if (!context_) {
      uiLog("Cannot make a context to draw windows: %s", error.c_str());
      return false;
    }
  }
  if (!context_->setCurrentWithSurface(native.surface, &error)) {
    uiLog("Cannot draw the window: %s", error.c_str());
    return false;
  }
  return true;
}

void Compositor::releaseContext(NativeWindow& native) {
  if (Backend::shared().sharesGL()) {
    gl::Context::clearCurrent();
  } else {
    SDL_GL_MakeCurrent(static_cast<SDL_Window*>(native.window), nullptr);
  }
}

bool Compositor::ensurePrograms() {
  if (programs_) return programs_->fill != 0 && programs_->texture != 0;
  programs_ = std::make_unique<Programs>();
  Programs& p = *programs_;
  p.fill = link(kFillShader);
  p.texture = link(kTextureShader);
  if (p.fill != 0) {
    p.fillViewport = glGetUniformLocation(p.fill, "viewportSize");
    p.fillHalfSize = glGetUniformLocation(p.fill, "halfSize");
    p.fillRadius = glGetUniformLocation(p.fill, "radius");
    p.fillBorder = glGetUniformLocation(p.fill, "borderWidth");
    p.fillColor = glGetUniformLocation(p.fill, "color");
  }
  if (p.texture != 0) {
    p.textureViewport = glGetUniformLocation(p.texture, "viewportSize");
    p.textureImage = glGetUniformLocation(p.texture, "image");
    p.textureAlpha = glGetUniformLocation(p.texture, "alpha");
    p.texturePremultiply = glGetUniformLocation(p.texture, "premultiply");
  }
  return p.fill != 0 && p.texture != 0;
}

Image Compositor::render(Window& window, NativeWindow& native, bool readBack) {
  // A read-back's memory is had, and its pages touched, before the lock, and
  // its rows are turned after it: on a busy machine the first touch of a
  // window's worth of pages costs more than the drawing, and every producer
  // (a recording's frames among them) waits for the lock meanwhile.
  const Window::Placement placement = window.placement();
  std::vector<uint8_t> pixels;
  if (readBack && placement.width > 0 && placement.height > 0) {
    pixels.resize(static_cast<size_t>(placement.width) * static_cast<size_t>(placement.height) * 4);
  }
  // The frames the layers show are waited for here, not under the lock:
  // the rasteriser's threads finish them while others issue their commands.
  std::vector<std::shared_ptr<GLLayer>> layers;
  collectGLLayers(window, layers);
  for (const std::shared_ptr<GLLayer>& layer : layers) gl::waitFor(layer->latestFrameReady());
  LayerContents contents;
  std::shared_ptr<gl::Fence> drawn;
  const bool didDraw = drawLocked(window, native, placement, layers, readBack ? &pixels : nullptr, contents, drawn);
  if (didDraw) releaseDrawnContents(contents, drawn);
  if (!didDraw || !readBack) return Image();
  return Image::fromBottomUpRGBA(placement.width, placement.height, std::move(pixels), ImageAlpha::Premultiplied,
                                 placement.scale);
}

void Compositor::releaseDrawnContents(LayerContents& contents, const std::shared_ptr<gl::Fence>& drawn) {
  // The layers' producers may draw into these textures again once released,
  // or delete them: the draws that read them are done first. The wait holds
  // no lock; the release deletes what the layers retired meanwhile in this
  // context's share group.
  gl::waitFor(drawn);
  gl::DriverLock driver;
  const bool current = Backend::shared().sharesGL() && context_ && context_->setCurrent();
  releaseContents(contents);
  if (current) gl::Context::clearCurrent();
}

bool Compositor::drawLocked(Window& window, NativeWindow& native, const Window::Placement& placement,
                            const std::vector<std::shared_ptr<GLLayer>>& layers, std::vector<uint8_t>* pixels,
                            LayerContents& contents, std::shared_ptr<gl::Fence>& drawn) {
  // The whole drawing is GL work; the lock comes before the surface's, as
  // it does for a producer drawing a frame into the surface.
  gl::DriverLock driver;
  // No producer draws into a window's surface while a window is drawn, so
  // the frames found in the surface stay as they are found.
  gl::DriverInnerLock surfaceLock(windowSurfaceMutex);
  std::shared_ptr<gl::ShareGroup> wanted = acquireContents(layers, contents);
  if (!makeCurrent(native, wanted) || !ensurePrograms()) {
    releaseContents(contents);
    return false;
  }
  beginFrame(native, placement);
  // Hand each layer's content to the drawing below through the layer itself.
  glLayerContents_.clear();
  for (auto& [layer, content] : contents) glLayerContents_[layer.get()] = content;
  surface_ = Backend::shared().sharesGL() ? surfaceOf(native) : nullptr;
  record_ = surface_ ? &surfaces_[&native] : nullptr;
  const Rect frame = window.presentationFrame();
  findSurfaceCover(window, native, placement, frame);
  const Layer* cover = cover_;
  takeUpDirectFrames(contents);
  keepOfferedFrame(contents);
  compose(window, frame);
  if (surface_) offerForDirectFrames(native, frame, cover, contents);
  glLayerContents_.clear();

  if (pixels) readViewport(*pixels);
  drawn = finishFrame(native);
  return true;
}

std::shared_ptr<gl::ShareGroup> Compositor::acquireContents(const std::vector<std::shared_ptr<GLLayer>>& layers,
                                                            LayerContents& contents) {
  std::shared_ptr<gl::ShareGroup> wanted;
  for (const std::shared_ptr<GLLayer>& layer : layers) {
    GLLayer::Content content = layer->acquireContent();
    if (!wanted && (content.texture != 0 || content.inSurface)) wanted = content.shareGroup;
    contents.emplace_back(layer, std::move(content));
  }
  return wanted;
}

void Compositor::releaseContents(LayerContents& contents) {
  for (auto& [layer, content] : contents) layer->releaseContent();
}

void Compositor::beginFrame(NativeWindow& native, const Window::Placement& placement) {
  layerGroup_ = Backend::shared().sharesGL() && context_ ? context_->shareGroup() : nullptr;
  ++renderNumber_;
  // The window's points fill the largest part of the surface they fit,
  // centred; the clear leaves the rest black.
  scale_ = placement.scale;
  viewportWidth_ = placement.width;
  viewportHeight_ = placement.height;
  viewportX_ = placement.x;
  viewportY_ = native.pixelHeight - placement.y - placement.height;  // GL counts rows from the bottom
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_SCISSOR_TEST);
  glViewport(viewportX_, viewportY_, viewportWidth_, viewportHeight_);
  scissorOn_ = false;
  if (!strayTextures_.empty()) {
    glDeleteTextures(static_cast<GLsizei>(strayTextures_.size()), strayTextures_.data());
    strayTextures_.clear();
  }
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
}

void Compositor::findSurfaceCover(Window& window, NativeWindow& native, const Window::Placement& placement,
                                  Rect frame) {
  // An opaque GL layer over the whole surface hides all drawn before it:
  // no clear, nothing under it drawn, and it is written without blending.
  cover_ = nullptr;
  if (placement.x == 0 && placement.y == 0 && placement.width == native.pixelWidth &&
      placement.height == native.pixelHeight) {
    findCover(window, Point{-frame.origin.x, -frame.origin.y}, Rect{Point{}, frame.size});
  }
  coverDrawn_ = drawnOverCover_ = false;
  // Over a cover the draws are followed tile by tile, in the surface's
  // pixels (the cover's placement fills the surface).
  tileColumns_ = tileRows_ = 0;
  overlaidCount_ = 0;
  if (cover_ && record_) {
    surfaceWidth_ = native.pixelWidth;
    surfaceHeight_ = native.pixelHeight;
    tileColumns_ = (surfaceWidth_ + kTile - 1) / kTile;
    tileRows_ = (surfaceHeight_ + kTile - 1) / kTile;
    overlaid_.assign(static_cast<size_t>(tileColumns_) * static_cast<size_t>(tileRows_), 0);
  } else {
    overlaid_.clear();
  }
}

void Compositor::takeUpDirectFrames(const LayerContents& contents) {
  // A frame drawn straight into the surface stays where it is when its
  // layer is the cover; any other is kept as a texture before the clear.
  // Either way it is first the frame as its producer drew it again, without
  // what the window drew over it last time.
  surfaceFrame_ = nullptr;
  for (const auto& [layer, content] : contents) {
    if (!content.inSurface || content.inSurface != surface_) continue;
    // The producer's draw into the surface may still be under way in its
    // own context: nothing is drawn over the frame, or copied from it,
    // before it is done, or the two contexts would use the surface's buffer
    // at once.
    gl::waitFor(content.ready);
    Underlay& underlay = record_->underlay;
    if (underlay.layer == layer.get() && underlay.frameNumber == content.surfaceFrameNumber) {
      if (underlay.overdrawn) restoreUnderlay();
    } else {
      // A new frame, whole: nothing of it kept yet.
      underlay.layer = layer.get();
      underlay.frameNumber = content.surfaceFrameNumber;
      underlay.kept.clear();
    }
    underlay.overdrawn = false;
    if (layer.get() == cover_ && tileColumns_ > 0) {
      surfaceFrame_ = cover_;
    } else {
      keepSurfaceFrame(layer.get());
      underlay.layer = nullptr;
    }
  }
}

void Compositor::keepOfferedFrame(LayerContents& contents) {
  // The layer the surface was offered to may have left the tree (hidden,
  // or its view taken away) with its last frame still in the surface: it is
  // kept as the layer's texture before this draw covers it, so that the
  // layer shows it again when it comes back.
  if (!record_) return;
  std::shared_ptr<GLLayer> offered = record_->offeredTo.lock();
  const bool drawn =
      std::any_of(contents.begin(), contents.end(), [&](const auto& entry) { return entry.first == offered; });
  if (!offered || drawn) return;
  GLLayer::Content content = offered->acquireContent();
  if (content.inSurface && content.inSurface == surface_) {
    gl::waitFor(content.ready);
    Underlay& underlay = record_->underlay;
    if (underlay.layer == offered.get() && underlay.frameNumber == content.surfaceFrameNumber && underlay.overdrawn) {
      restoreUnderlay();
    }
    glLayerContents_[offered.get()] = content;
    keepSurfaceFrame(offered.get());
    glLayerContents_.erase(offered.get());
  }
  // Released with the others once this draw is done: the copy into its
  // texture may still be under way until then.
  contents.emplace_back(offered, std::move(content));
  record_->underlay.layer = nullptr;
}

void Compositor::compose(Window& window, Rect frame) {
  // The overlays mostly stay where they were: what they hid last time is
  // kept before anything is drawn, at once.
  if (surfaceFrame_ && record_->overlaid.size() == overlaid_.size()) {
    keepTiles(0, tileColumns_ - 1, 0, tileRows_ - 1, &record_->overlaid);
  }
  if (!cover_) {
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  matrix_ = AffineTransform::identity();
  drawView(window, Point{-frame.origin.x, -frame.origin.y}, 1.0, false, Rect{});
  glDisable(GL_SCISSOR_TEST);
  scissorOn_ = false;
  // With no frame of its producer's under them, the surface holds the
  // window's own picture: no frame to show again.
  if (record_ && !surfaceFrame_) record_->underlay.layer = nullptr;
  surfaceFrame_ = nullptr;
}

void Compositor::offerForDirectFrames(NativeWindow& native, Rect frame, const Layer* cover,
                                      const LayerContents& contents) {
  // The cover exactly over the window, with little drawn over it: its
  // producer may draw the next frames straight into the surface, and the
  // window draws only what goes over them. Over more of the window, keeping
  // what the overlays hide would cost about what drawing the frame does.
  // Any other arrangement withdraws the offer.
  SurfaceRecord& record = *record_;
  std::shared_ptr<GLLayer> offeree;
  const Size pixels{static_cast<double>(native.pixelWidth), static_cast<double>(native.pixelHeight)};
  const bool littleOver = !drawnOverCover_ || static_cast<double>(overlaidCount_) <=
                                                  kMostOverlaid * static_cast<double>(overlaid_.size());
  if (cover && coverDrawn_ && littleOver && record.keepsPixels &&
      coverRect_ == Rect{Point{-frame.origin.x, -frame.origin.y}, frame.size}) {
    for (const auto& [layer, content] : contents) {
      if (layer.get() == cover && layer->drawableSize() == pixels) offeree = layer;
    }
  }
  std::shared_ptr<GLLayer> previous = record.offeredTo.lock();
  if (previous && previous != offeree) previous->offerSurface(nullptr);
  if (offeree && previous != offeree) offeree->offerSurface(record.surface);
  record.offeredTo = offeree;
  record.overlaid.swap(overlaid_);
}

void Compositor::readViewport(std::vector<uint8_t>& pixels) const {
  if (viewportWidth_ <= 0 || viewportHeight_ <= 0) {
    pixels.clear();
    return;
  }
  pixels.resize(static_cast<size_t>(viewportWidth_) * static_cast<size_t>(viewportHeight_) * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(viewportX_, viewportY_, viewportWidth_, viewportHeight_, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
}

std::shared_ptr<gl::Fence> Compositor::finishFrame(NativeWindow& native) {
  // The last texture drawn is no longer bound in this context: its layer's
  // producer may delete it once the contents are released.
  std::shared_ptr<gl::Fence> drawn = gl::Fence::insert();
  if (record_ && record_->surface) record_->surface->windowDrawn = drawn;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  for (auto it = textures_.begin(); it != textures_.end();) {
    if (it->second.usedAtRender != renderNumber_) {
      glDeleteTextures(1, &it->second.texture);
      it = textures_.erase(it);
    } else {
      ++it;
    }
  }
  present(native);
  releaseContext(native);
  return drawn;
}

void Compositor::present(NativeWindow& native) {
  Backend& backend = Backend::shared();
  if (backend.sharesGL()) {
    eglSwapBuffers(static_cast<EGLDisplay>(backend.eglDisplay()), static_cast<EGLSurface>(native.surface));
  } else {
    SDL_GL_SwapWindow(static_cast<SDL_Window*>(native.window));
  }
}

Rect Compositor::windowBox(Rect rect) const {
  if (matrix_.isIdentity()) return rect;
  // Scissors are upright: a turned rectangle becomes the box around it.
  Point corners[4] = {rect.origin, Point{rect.origin.x + rect.size.width, rect.origin.y},
                      Point{rect.origin.x, rect.origin.y + rect.size.height},
                      Point{rect.origin.x + rect.size.width, rect.origin.y + rect.size.height}};
  double minX = 1e300, minY = 1e300, maxX = -1e300, maxY = -1e300;
  for (Point& corner : corners) {
    Point p = matrix_.apply(corner);
    minX = std::min(minX, p.x);
    minY = std::min(minY, p.y);
    maxX = std::max(maxX, p.x);
    maxY = std::max(maxY, p.y);
  }
  return Rect{Point{minX, minY}, Size{maxX - minX, maxY - minY}};
}

void Compositor::setClip(bool enabled, Rect clip) { setScissor(enabled, enabled ? windowBox(clip) : Rect{}); }

void Compositor::setScissor(bool enabled, Rect box) {
  scissorOn_ = enabled;
  if (!enabled) {
    glDisable(GL_SCISSOR_TEST);
    return;
  }
  glEnable(GL_SCISSOR_TEST);
  int left = static_cast<int>(std::floor(box.origin.x * scale_));
  int right = static_cast<int>(std::ceil((box.origin.x + box.size.width) * scale_));
  int top = static_cast<int>(std::floor(box.origin.y * scale_));
  int bottom = static_cast<int>(std::ceil((box.origin.y + box.size.height) * scale_));
  // Scissors count in the surface, not the viewport.
  scissorBox_[0] = viewportX_ + left;
  scissorBox_[1] = viewportY_ + viewportHeight_ - bottom;
  scissorBox_[2] = std::max(0, right - left);
  scissorBox_[3] = std::max(0, bottom - top);
  glScissor(scissorBox_[0], scissorBox_[1], scissorBox_[2], scissorBox_[3]);
}

void Compositor::drawView(View& view, Point superOrigin, double alpha, bool clipped, Rect clip) {
  if (view.isHidden()) return;
  double a = alpha * view.presentationAlpha();
  if (a <= 0.0) return;
  Rect frame = view.presentationFrame();
  Rect bounds = view.presentationBounds();
  Rect rect{Point{superOrigin.x + frame.origin.x, superOrigin.y + frame.origin.y}, frame.size};
  Point origin{rect.origin.x - bounds.origin.x, rect.origin.y - bounds.origin.y};
  const Layer& layer = *view.layer();
  // The inherited clip, in the window, under the superview's transforms.
  const Rect inherited = clipped ? windowBox(clip) : Rect{};
  AffineTransform saved = matrix_;
  AffineTransform own = view.presentationTransform();
  if (!own.isIdentity()) {
    // The view turns and scales about its centre.
    double cx = rect.origin.x + rect.size.width / 2.0, cy = rect.origin.y + rect.size.height / 2.0;
    AffineTransform local = AffineTransform::concat(
        AffineTransform::concat(AffineTransform::makeTranslation(-cx, -cy), own),
        AffineTransform::makeTranslation(cx, cy));
    matrix_ = AffineTransform::concat(local, matrix_);
  }
  // A view that clips to its bounds clips what it draws itself too, not
  // only its subviews.
  const bool clipsToBounds = layer.masksToBounds();
  if (clipsToBounds) {
    const Rect own = windowBox(rect);
    setScissor(true, clipped ? intersection(inherited, own) : own);
  } else {
    setScissor(clipped, inherited);
  }

  // Under the cover nothing shows: only its own frame is drawn. A frame
  // already in the surface hides the cover's background too.
  const bool hidden = cover_ != nullptr && cover_ != &layer;
  const bool inSurface = surfaceFrame_ != nullptr && surfaceFrame_ == &layer;
  Color background = view.presentationBackgroundColor();
  if (!hidden && !inSurface && background.alpha > 0.0) {
    fillRect(rect, premultiplied(background, a), layer.cornerRadius(), 0.0);
  }
  if (!hidden && !inSurface && layer.contents()) drawImage(layer.contents(), rect, a);
  auto found = glLayerContents_.find(&layer);
  if (cover_ == &layer) glDisable(GL_BLEND);
  // The frame may have left the surface for a texture meanwhile.
  if (!hidden && surfaceFrame_ != &layer && found != glLayerContents_.end()) {
    const GLLayer::Content& content = found->second;
    if (content.frame && content.shareGroup == layerGroup_) {
      gl::waitFor(content.ready);
      drawTextureFrame(*content.frame, rect, a);
    } else if (content.texture != 0 && content.shareGroup == layerGroup_) {
      gl::waitFor(content.ready);
      drawTexture(content.texture, rect, kGLLayerCoordinates, a, false);
    } else if (content.image) {
      drawImage(content.image, rect, a);
    }
  }
  if (cover_ == &layer) {
    glEnable(GL_BLEND);
    cover_ = nullptr;
    coverDrawn_ = true;
  }
  if (!hidden) {
    PlacedDrawContext<Compositor> context(*this, origin, a);
    view.drawRect(context, view.bounds());
  }

  Rect childClip = clipsToBounds ? (clipped ? intersection(clip, rect) : rect) : clip;
  std::vector<std::shared_ptr<View>> children = view.subviews();
  for (const std::shared_ptr<View>& child : children) drawView(*child, origin, a, clipped || clipsToBounds, childClip);

  setScissor(clipped, inherited);
  if (!hidden && layer.borderWidth() > 0.0 && layer.borderColor().alpha > 0.0) {
    fillRect(rect, premultiplied(layer.borderColor(), a), layer.cornerRadius(), layer.borderWidth());
  }
  matrix_ = saved;
}

std::shared_ptr<GLLayer::WindowSurface> Compositor::surfaceOf(NativeWindow& native) {
  SurfaceRecord& record = surfaces_[&native];
  const Size pixels{static_cast<double>(native.pixelWidth), static_cast<double>(native.pixelHeight)};
  if (!record.surface || record.surface->surface != native.surface || record.surface->pixels != pixels) {
    if (record.surface) record.surface->open = false;
    if (std::shared_ptr<GLLayer> offered = record.offeredTo.lock()) offered->offerSurface(nullptr);
    if (record.underlay.texture != 0) glDeleteTextures(1, &record.underlay.texture);
    record = SurfaceRecord{};
    record.surface = std::make_shared<GLLayer::WindowSurface>();
    record.surface->surface = native.surface;
    record.surface->pixels = pixels;
    record.keepsPixels = keepsPixels(static_cast<EGLSurface>(native.surface));
  }
  return record.surface;
}

void Compositor::forget(NativeWindow& native) {
  gl::DriverLock driver;
  gl::DriverInnerLock surfaceLock(windowSurfaceMutex);
  auto found = surfaces_.find(&native);
  if (found == surfaces_.end()) return;
  found->second.surface->open = false;
  if (std::shared_ptr<GLLayer> offered = found->second.offeredTo.lock()) offered->offerSurface(nullptr);
  // No context need be current here: the texture goes at the next draw.
  if (found->second.underlay.texture != 0) strayTextures_.push_back(found->second.underlay.texture);
  surfaces_.erase(found);
}

void Compositor::beforeDraw(const float positions[8]) {
  if (coverDrawn_) drawnOverCover_ = true;
  if (tileColumns_ == 0 || (!coverDrawn_ && !surfaceFrame_)) return;
  // The pixels the draw can touch: the box around its corners (GL rows),
  // inside the scissor and the surface.
  const auto [minX, maxX, minY, maxY] = boxAround(positions);
  int left = viewportX_ + static_cast<int>(std::floor(minX));
  int right = viewportX_ + static_cast<int>(std::ceil(maxX));
  int bottom = viewportY_ + viewportHeight_ - static_cast<int>(std::ceil(maxY));
  int top = viewportY_ + viewportHeight_ - static_cast<int>(std::floor(minY));
  if (scissorOn_) {
    left = std::max(left, scissorBox_[0]);
    bottom = std::max(bottom, scissorBox_[1]);
    right = std::min(right, scissorBox_[0] + scissorBox_[2]);
    top = std::min(top, scissorBox_[1] + scissorBox_[3]);
  }
  left = std::max(left, 0), bottom = std::max(bottom, 0);
  right = std::min(right, surfaceWidth_), top = std::min(top, surfaceHeight_);
  if (left >= right || bottom >= top) return;
  const int firstColumn = left / kTile, lastColumn = (right - 1) / kTile;
  const int firstRow = bottom / kTile, lastRow = (top - 1) / kTile;
  const size_t columns = static_cast<size_t>(tileColumns_);
  if (coverDrawn_) {
    for (int row = firstRow; row <= lastRow; ++row) {
      for (int column = firstColumn; column <= lastColumn; ++column) {
        uint8_t& tile = overlaid_[row * columns + column];
        overlaidCount_ += tile == 0;
        tile = 1;
      }
    }
  }
  if (!surfaceFrame_) return;
  // Every pixel drawn over so far lies in a kept tile: the tiles not kept
  // yet still hold the producer's frame, and are copied now.
  record_->underlay.overdrawn = true;
  keepTiles(firstColumn, lastColumn, firstRow, lastRow, nullptr);
}

void Compositor::keepTiles(int firstColumn, int lastColumn, int firstRow, int lastRow,
                           const std::vector<uint8_t>* wanted) {
  Underlay& underlay = record_->underlay;
  if (underlay.kept.size() != overlaid_.size()) underlay.kept.assign(overlaid_.size(), 0);
  const size_t columns = static_cast<size_t>(tileColumns_);
  auto needed = [&](int row, int column) {
    const size_t index = row * columns + column;
    return underlay.kept[index] == 0 && (wanted == nullptr || (*wanted)[index] != 0);
  };
  bool bound = false;
  auto copy = [&](int startColumn, int endColumn, int startRow, int endRow) {
    if (!bound) {
      glActiveTexture(GL_TEXTURE0);
      if (underlay.texture == 0) {
        underlay.texture = newTexture(GL_NEAREST);
        // The frame is opaque: its colours are all there is to keep, and a
        // surface without alpha can be copied into it.
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, surfaceWidth_, surfaceHeight_, 0, GL_RGB, GL_UNSIGNED_BYTE, nullptr);
      } else {
        glBindTexture(GL_TEXTURE_2D, underlay.texture);
      }
      bound = true;
    }
    const int x = startColumn * kTile, y = startRow * kTile;
    const int width = std::min(endColumn * kTile, surfaceWidth_) - x;
    const int height = std::min(endRow * kTile, surfaceHeight_) - y;
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, x, y, x, y, width, height);
  };
  // Each copy waits for the draws before it: runs of tiles on a row, the
  // same runs on the rows above joined to them, make few copies.
  struct Open {
    int start, end, firstRow;
  };
  std::vector<Open> open, next;
  std::vector<std::pair<int, int>> runs;
  for (int row = firstRow; row <= lastRow + 1; ++row) {
    runs.clear();
    for (int column = firstColumn; row <= lastRow && column <= lastColumn;) {
      if (!needed(row, column)) {
        ++column;
        continue;
      }
      const int start = column;
      while (column <= lastColumn && needed(row, column)) underlay.kept[row * columns + column++] = 1;
      runs.emplace_back(start, column);
    }
    next.clear();
    for (const Open& rect : open) {
      auto same = std::find(runs.begin(), runs.end(), std::make_pair(rect.start, rect.end));
      if (same != runs.end()) {
        next.push_back(rect);
        runs.erase(same);
      } else {
        copy(rect.start, rect.end, rect.firstRow, row);
      }
    }
    for (const auto& [start, end] : runs) next.push_back(Open{start, end, row});
    open.swap(next);
  }
}

void Compositor::restoreUnderlay() {
  Underlay& underlay = record_->underlay;
  // The tiles cover the whole surface, whatever part of it the window's
  // points take this time.
  const int surfaceWidth = static_cast<int>(record_->surface->pixels.width);
  const int surfaceHeight = static_cast<int>(record_->surface->pixels.height);
  const int columns = (surfaceWidth + kTile - 1) / kTile, rows = (surfaceHeight + kTile - 1) / kTile;
  if (underlay.texture == 0 || underlay.kept.size() != static_cast<size_t>(columns) * static_cast<size_t>(rows)) return;
  const Programs& p = *programs_;
  glDisable(GL_BLEND);
  glDisable(GL_SCISSOR_TEST);
  glViewport(0, 0, surfaceWidth, surfaceHeight);
  glUseProgram(p.texture);
  glUniform2f(p.textureViewport, static_cast<float>(surfaceWidth), static_cast<float>(surfaceHeight));
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, underlay.texture);
  glUniform1i(p.textureImage, 0);
  glUniform1f(p.textureAlpha, 1.0f);
  glUniform1f(p.texturePremultiply, 0.0f);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  const float width = static_cast<float>(surfaceWidth), height = static_cast<float>(surfaceHeight);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns;) {
      if (underlay.kept[static_cast<size_t>(row) * columns + column] == 0) {
        ++column;
        continue;
      }
      const int start = column;
      while (column < columns && underlay.kept[static_cast<size_t>(row) * columns + column] != 0) ++column;
      // The run in GL's rows, drawn at the same place in pixels counted from
      // the top, read from the same place in the texture.
      const float x0 = static_cast<float>(start * kTile), x1 = std::min(static_cast<float>(column * kTile), width);
      const float y0 = static_cast<float>(row * kTile), y1 = std::min(y0 + kTile, height);
      const float positions[8] = {x0, height - y1, x1, height - y1, x0, height - y0, x1, height - y0};
      const float coordinates[8] = {x0 / width, y1 / height, x1 / width, y1 / height,
                                    x0 / width, y0 / height, x1 / width, y0 / height};
      glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, positions);
      glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, coordinates);
      glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    }
  }
  glViewport(viewportX_, viewportY_, viewportWidth_, viewportHeight_);
  glEnable(GL_BLEND);
  underlay.overdrawn = false;
}

void Compositor::dropUnderlays(bool deleteTextures) {
  for (auto& [native, record] : surfaces_) {
    if (deleteTextures && record.underlay.texture != 0) glDeleteTextures(1, &record.underlay.texture);
    record.underlay = Underlay{};
  }
  if (deleteTextures && !strayTextures_.empty()) {
    glDeleteTextures(static_cast<GLsizei>(strayTextures_.size()), strayTextures_.data());
  }
  strayTextures_.clear();
}

void Compositor::keepSurfaceFrame(const Layer* layer) {
  if (surfaceFrame_ == layer) surfaceFrame_ = nullptr;
  auto found = glLayerContents_.find(layer);
  if (found == glLayerContents_.end() || !found->second.inSurface) return;
  auto* glLayer = const_cast<GLLayer*>(dynamic_cast<const GLLayer*>(layer));
  if (glLayer == nullptr) return;
  gl::waitFor(found->second.ready);
  const Size pixels = found->second.inSurface->pixels;
  found->second = glLayer->keepSurfaceFrame([&] {
    glCopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, 0, static_cast<GLsizei>(pixels.width),
                        static_cast<GLsizei>(pixels.height));
  });
}

void Compositor::findCover(View& view, Point superOrigin, Rect window) {
  // Only views drawn upright at full strength can hide what is under them.
  if (view.isHidden() || view.presentationAlpha() < 1.0 || !view.presentationTransform().isIdentity()) return;
  Rect frame = view.presentationFrame();
  Rect bounds = view.presentationBounds();
  Rect rect{Point{superOrigin.x + frame.origin.x, superOrigin.y + frame.origin.y}, frame.size};
  const bool fills = rect.origin.x <= window.origin.x && rect.origin.y <= window.origin.y &&
                     rect.origin.x + rect.size.width >= window.origin.x + window.size.width &&
                     rect.origin.y + rect.size.height >= window.origin.y + window.size.height;
  const Layer& layer = *view.layer();
  auto found = glLayerContents_.find(&layer);
  if (fills && view.isOpaque() && layer.cornerRadius() <= 0.0 && found != glLayerContents_.end() &&
      found->second.shareGroup == layerGroup_) {
    const GLLayer::Content& content = found->second;
    // A frame that leaves part of the layer to its background covers only
    // when that background is opaque too.
    const bool opaque = content.frame ? content.frame->texture != 0 &&
                                            (content.frame->covers || content.frame->background[3] >= 1.0f)
                                      : content.texture != 0 || (content.inSurface && content.inSurface == surface_);
    if (opaque) {
      cover_ = &layer;
      coverRect_ = rect;
    }
  }
  // Children clipped to a view that does not fill the window cannot cover it.
  if (layer.masksToBounds() && !fills) return;
  Point origin{rect.origin.x - bounds.origin.x, rect.origin.y - bounds.origin.y};
  for (const std::shared_ptr<View>& child : view.subviews()) findCover(*child, origin, window);
}

void Compositor::transformCorners(float positions[8]) const {
  if (matrix_.isIdentity()) return;
  for (int i = 0; i < 4; ++i) {
    Point p = matrix_.apply(Point{positions[2 * i] / scale_, positions[2 * i + 1] / scale_});
    positions[2 * i] = static_cast<float>(p.x * scale_);
    positions[2 * i + 1] = static_cast<float>(p.y * scale_);
  }
}

void Compositor::fillRect(Rect rect, Color color, double cornerRadius, double borderWidth) {
  if (rect.size.width <= 0.0 || rect.size.height <= 0.0 || color.alpha <= 0.0) return;
  const Programs& p = *programs_;
  float left = static_cast<float>(rect.origin.x * scale_), top = static_cast<float>(rect.origin.y * scale_);
  float right = static_cast<float>((rect.origin.x + rect.size.width) * scale_);
  float bottom = static_cast<float>((rect.origin.y + rect.size.height) * scale_);
  float halfWidth = (right - left) / 2.0f, halfHeight = (bottom - top) / 2.0f;
  float positions[8] = {left, top, right, top, left, bottom, right, bottom};
  transformCorners(positions);
  beforeDraw(positions);
  const float local[8] = {-halfWidth, -halfHeight, halfWidth, -halfHeight, -halfWidth, halfHeight, halfWidth, halfHeight};
  float radius = static_cast<float>(std::clamp(cornerRadius * scale_, 0.0, static_cast<double>(std::min(halfWidth, halfHeight))));
  glUseProgram(p.fill);
  glUniform2f(p.fillViewport, static_cast<float>(viewportWidth_), static_cast<float>(viewportHeight_));
  glUniform2f(p.fillHalfSize, halfWidth, halfHeight);
  glUniform1f(p.fillRadius, radius);
  glUniform1f(p.fillBorder, static_cast<float>(borderWidth * scale_));
  glUniform4f(p.fillColor, static_cast<float>(color.red), static_cast<float>(color.green),
              static_cast<float>(color.blue), static_cast<float>(color.alpha));
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, positions);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, local);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

void Compositor::drawImage(const Image& image, Rect rect, double alpha) {
  if (!image || alpha <= 0.0) return;
  CachedTexture& cached = textures_[image.pixels()];
  if (cached.texture == 0) {
    cached.texture = newTexture(GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.pixelWidth(), image.pixelHeight(), 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.pixels());
    cached.image = image;
  }
  cached.usedAtRender = renderNumber_;
  float coordinates[8];
  orientedCoordinates(image.orientation(), coordinates);
  drawTexture(cached.texture, rect, coordinates, alpha, image.alpha() == ImageAlpha::Straight);
}

void Compositor::drawTextureFrame(const GLLayer::TextureFrame& frame, Rect rect, double alpha) {
  if (rect.size.width <= 0.0 || rect.size.height <= 0.0) return;
  if (!frame.covers) {
    // What the producer's clear would have left in the layer, treated as
    // premultiplied like the layer's own textures.
    const float* bg = frame.background;
    fillRect(rect, Color{bg[0] * alpha, bg[1] * alpha, bg[2] * alpha, bg[3] * alpha}, 0.0, 0.0);
  }
  float vertices[8], coordinates[8];
  if (!cutToLayer(frame.vertices, frame.textureCoordinates, vertices, coordinates)) return;
  float left = static_cast<float>(rect.origin.x * scale_), top = static_cast<float>(rect.origin.y * scale_);
  float width = static_cast<float>(rect.size.width * scale_), height = static_cast<float>(rect.size.height * scale_);
  float positions[8];
  for (int i = 0; i < 4; ++i) {
    positions[2 * i] = left + (vertices[2 * i] + 1.0f) * 0.5f * width;
    positions[2 * i + 1] = top + (1.0f - vertices[2 * i + 1]) * 0.5f * height;
  }
  transformCorners(positions);
  drawQuad(frame.texture, positions, coordinates, alpha, false);
}

void Compositor::drawTexture(uint32_t texture, Rect rect, const float* textureCoordinates, double alpha,
                             bool premultiply) {
  if (rect.size.width <= 0.0 || rect.size.height <= 0.0) return;
  float left = static_cast<float>(rect.origin.x * scale_), top = static_cast<float>(rect.origin.y * scale_);
  float right = static_cast<float>((rect.origin.x + rect.size.width) * scale_);
  float bottom = static_cast<float>((rect.origin.y + rect.size.height) * scale_);
  float positions[8] = {left, top, right, top, left, bottom, right, bottom};
  transformCorners(positions);
  drawQuad(texture, positions, textureCoordinates, alpha, premultiply);
}

void Compositor::drawQuad(uint32_t texture, const float positions[8], const float* textureCoordinates, double alpha,
                          bool premultiply) {
  beforeDraw(positions);
  const Programs& p = *programs_;
  glUseProgram(p.texture);
  glUniform2f(p.textureViewport, static_cast<float>(viewportWidth_), static_cast<float>(viewportHeight_));
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUniform1i(p.textureImage, 0);
  glUniform1f(p.textureAlpha, static_cast<float>(alpha));
  glUniform1f(p.texturePremultiply, premultiply ? 1.0f : 0.0f);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 0, positions);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 0, textureCoordinates);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

}  // namespace tessera::ui::internal
