// Draws windows with OpenGL ES: the view tree of a window, depth first, into
// the window's surface, then presents it. Not part of the interface.
//
// Its context: when the windows share GL objects with the rest of the
// process (Backend::sharesGL()), a gl::Context in the share group of the GL
// layers it shows (made anew when a layer of another group appears), bound
// to each window's surface in turn; otherwise SDL's own context, and GL
// layers arrive as images.
//
// Thread-safety: main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "platform/ui/AffineTransform.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/WindowSurfaceLock.h"

namespace tessera::gl {
class Context;
class ShareGroup;
}  // namespace tessera::gl

namespace tessera::ui {
class Layer;
class View;
class Window;
}  // namespace tessera::ui

namespace tessera::ui::internal {

struct NativeWindow;

class Compositor {
 public:
  static Compositor& shared();

  // Draws `window` into `native` and presents it. With `readBack`, returns
  // the drawn pixels (RGBA, rows from the top); otherwise the null image.
  // Takes gl::DriverLock, then windowSurfaceMutex.
  Image render(Window& window, NativeWindow& native, bool readBack) EXCLUDES(windowSurfaceMutex);

  // Drawing primitives for the views' DrawContext, in window points.
  void fillRect(Rect rect, Color color, double cornerRadius, double borderWidth);
  void drawImage(const Image& image, Rect rect, double alpha);
  // Clipping rectangle in window points (a zero size clips everything);
  // `enabled` false draws everywhere.
  void setClip(bool enabled, Rect clip);
  // The same with `box` already in the window's upright points (no
  // transform applied).
  void setScissor(bool enabled, Rect box);
  // Pixels per point of the window being drawn.
  double scale() const { return scale_; }
  // `native` goes: its surface is no longer offered to layers.
  void forget(NativeWindow& native) EXCLUDES(windowSurfaceMutex);

  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

 private:
  struct Programs;
  struct CachedTexture {
    uint32_t texture = 0;
    Image image;  // keeps the pixels, and so the key, alive
    uint64_t usedAtRender = 0;
  };

  // The GL layers of a window with the content each shows this time.
  using LayerContents = std::vector<std::pair<std::shared_ptr<GLLayer>, GLLayer::Content>>;

  Compositor();

  // render()'s GL work, under the GL lock: the steps below, and with
  // `pixels` the viewport read into it (see readViewport()). Leaves the
  // contents drawn in `contents`, for releaseDrawnContents() once `drawn`
  // signals. False when no context could draw the window (the contents
  // released already).
  bool drawLocked(Window& window, NativeWindow& native, const Window::Placement& placement,
                  const std::vector<std::shared_ptr<GLLayer>>& layers, std::vector<uint8_t>* pixels,
                  LayerContents& contents, std::shared_ptr<gl::Fence>& drawn) EXCLUDES(windowSurfaceMutex);
  // Waits for `drawn` without the lock, then releases `contents`.
  void releaseDrawnContents(LayerContents& contents, const std::shared_ptr<gl::Fence>& drawn)
      EXCLUDES(windowSurfaceMutex);
  // The steps of render(), in order. Acquires the content of the window's
  // GL layers (`layers`) into `contents`; returns the share group the first
  // texture (or frame in a surface) lives in, which the context must belong
  // to.
  std::shared_ptr<gl::ShareGroup> acquireContents(const std::vector<std::shared_ptr<GLLayer>>& layers,
                                                  LayerContents& contents) REQUIRES(windowSurfaceMutex);
  void releaseContents(LayerContents& contents);
  // The viewport and the GL state every draw starts from.
  void beginFrame(NativeWindow& native, const Window::Placement& placement);
  // Finds the cover (see findCover()) and, with one, lays the surface out in
  // tiles.
  void findSurfaceCover(Window& window, NativeWindow& native, const Window::Placement& placement, Rect frame);
  // Frames the producers drew straight into the surface since the last
  // render: shown again as they were drawn, and left there when their layer
  // is the cover, else kept as the layer's texture.
  void takeUpDirectFrames(const LayerContents& contents) REQUIRES(windowSurfaceMutex);
  // A frame in the surface whose layer left the tree is kept as its texture
  // (the layer joins `contents`, to be released with the others).
  void keepOfferedFrame(LayerContents& contents) REQUIRES(windowSurfaceMutex);
  // Draws the window's views: the kept tiles first, over the cover's frame.
  void compose(Window& window, Rect frame);
  // Offers the surface to the cover's producer for its next frames, or
  // withdraws the offer (see GLLayer::offerSurface).
  void offerForDirectFrames(NativeWindow& native, Rect frame, const Layer* cover, const LayerContents& contents)
      REQUIRES(windowSurfaceMutex);
  // Reads the viewport's pixels into `pixels` as GL lays them out: RGBA,
  // rows from the bottom. `pixels` is sized for it beforehand where it can
  // be, so that no page of it is first touched while the GL lock is held.
  void readViewport(std::vector<uint8_t>& pixels) const;
  // Drops textures unused this time and presents; returns the fence that
  // signals once the window's drawing is done.
  std::shared_ptr<gl::Fence> finishFrame(NativeWindow& native) REQUIRES(windowSurfaceMutex);

  bool makeCurrent(NativeWindow& native, const std::shared_ptr<gl::ShareGroup>& wanted);
  void releaseContext(NativeWindow& native);
  bool ensurePrograms();
  void drawView(View& view, Point superOrigin, double alpha, bool clipped, Rect clip);
  void drawTexture(uint32_t texture, Rect rect, const float* textureCoordinates, double alpha, bool premultiply);
  // A GL layer's frame shown from its producer's texture, in `rect`.
  void drawTextureFrame(const GLLayer::TextureFrame& frame, Rect rect, double alpha);
  // Four corners in window pixels, already transformed, as a triangle strip.
  void drawQuad(uint32_t texture, const float positions[8], const float* textureCoordinates, double alpha,
                bool premultiply);
  // Sets cover_ to the last GL layer drawn in the tree that is opaque and
  // fills `window` (window points), or leaves it; coverRect_ to its place.
  void findCover(View& view, Point superOrigin, Rect window);
  // The surface record of `native`, made on first use (and anew when the
  // window's pixel size changed).
  std::shared_ptr<GLLayer::WindowSurface> surfaceOf(NativeWindow& native) REQUIRES(windowSurfaceMutex);
  // Called before every draw, with the corners of what it draws (window
  // pixels, as drawQuad() takes them): the tiles it touches count as drawn
  // over the cover, and those of a frame held in the surface are kept
  // before anything covers them.
  void beforeDraw(const float positions[8]);
  // Makes the frame held in the surface `layer`'s texture content again.
  void keepSurfaceFrame(const Layer* layer) REQUIRES(windowSurfaceMutex);
  // Keeps the frame's tiles in columns first...last, rows first...last (from
  // the bottom) that are not kept yet and, with `wanted`, marked there.
  void keepTiles(int firstColumn, int lastColumn, int firstRow, int lastRow, const std::vector<uint8_t>* wanted);
  // Draws the kept tiles of the frame in the surface back where they were.
  void restoreUnderlay();
  // Deletes (when `deleteTextures`, with the context they belong to
  // current) or forgets the underlays' textures.
  void dropUnderlays(bool deleteTextures);
  void present(NativeWindow& native);
  // The upright box in window points around `rect` mapped through matrix_.
  Rect windowBox(Rect rect) const;
  // Maps four corners (x, y pairs in window pixels) through matrix_.
  void transformCorners(float positions[8]) const;

  std::shared_ptr<gl::Context> context_;
  std::unique_ptr<Programs> programs_;
  std::map<const uint8_t*, CachedTexture> textures_;
  uint64_t renderNumber_ = 0;
  double scale_ = 1.0;
  // Where the window's points are drawn in its surface (GL's rows, from the
  // bottom).
  int viewportX_ = 0;
  int viewportY_ = 0;
  int viewportWidth_ = 0;
  int viewportHeight_ = 0;
  std::shared_ptr<gl::ShareGroup> layerGroup_;  // the share group GL layers are drawn from this time
  std::map<const Layer*, GLLayer::Content> glLayerContents_;  // during a render
  // The layer that hides everything drawn before it in this render; null
  // once drawn, or when none does.
  const Layer* cover_ = nullptr;
  Rect coverRect_;
  // The cover was drawn in this render, and something was drawn after it.
  bool coverDrawn_ = false;
  bool drawnOverCover_ = false;
  // The layer whose frame the surface holds, drawn there by its producer,
  // while nothing has been drawn over it in this render.
  const Layer* surfaceFrame_ = nullptr;
  std::shared_ptr<GLLayer::WindowSurface> surface_;  // the window's being drawn
  // A frame its producer drew into the surface, with the window's overlays
  // over it: the pixels they hid, tile by tile, copied before the first
  // draw over each tile, so that the frame shows again without them.
  struct Underlay {
    uint32_t texture = 0;      // the surface's size; of context_'s share group
    const Layer* layer = nullptr;  // whose frame the tiles hold (null: none)
    uint64_t frameNumber = 0;  // and which frame
    std::vector<uint8_t> kept;  // per tile, row by row from the bottom: 1 once copied
    bool overdrawn = false;    // the window drew over the frame since it came
  };
  struct SurfaceRecord {
    std::shared_ptr<GLLayer::WindowSurface> surface;
    bool keepsPixels = false;  // the back buffer keeps its pixels across presents
    std::weak_ptr<GLLayer> offeredTo;
    Underlay underlay;
    std::vector<uint8_t> overlaid;  // the tiles drawn over the cover last time (empty: none)
  };
  std::map<const NativeWindow*, SurfaceRecord> surfaces_;
  SurfaceRecord* record_ = nullptr;  // surface_'s, during a render
  // Textures of underlays whose surface went while no context was current.
  std::vector<uint32_t> strayTextures_;
  // The surface in tiles, when the cover fills it (0 columns otherwise);
  // the tiles drawn over the cover in this render.
  int tileColumns_ = 0;
  int tileRows_ = 0;
  int surfaceWidth_ = 0;
  int surfaceHeight_ = 0;
  std::vector<uint8_t> overlaid_;
  size_t overlaidCount_ = 0;
  // The scissor box set, in the surface's pixels (GL rows, from the bottom).
  bool scissorOn_ = false;
  int scissorBox_[4] = {0, 0, 0, 0};
  // The transforms of the views being drawn, in window points: applied to
  // every shape's corners.
  AffineTransform matrix_;
};

}  // namespace tessera::ui::internal
