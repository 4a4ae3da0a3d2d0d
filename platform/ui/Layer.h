// Layer: the drawn surface of a view. Every view has exactly one, made with
// it; it carries what the view tree draws beyond the view's own properties:
// the corner radius (of the background and the border), the border, clipping,
// and an optional image as content (stretched over the bounds).
//
// GLLayer is the layer of views whose content is rendered with OpenGL ES by
// a producer on another thread (the image pipeline's context queue draws
// camera frames into it). The producer draws into a texture the layer owns
// and presents it; the window shows the last presented texture. Three
// textures rotate, so the producer never draws into the texture the window
// is reading, and the window always shows a whole frame.
//
// How the window sees the textures: windows are drawn in a context of the
// producer's share group when the window system and the producer's contexts
// live on one EGL display (the window system arranges this when it starts
// before the first context is made: gl::adoptDisplay). Otherwise, presenting
// also reads the frame back into memory and the window uploads it; slower,
// but every arrangement shows the frames.
//
// Thread-safety: Layer's properties belong to the main thread. GLLayer's
// producer methods (allocateStorage() .. presentDrawable()) may be called on
// any one thread at a time with a GL context current; drawableSize() from
// any thread; the content methods are the window's, on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"
#include "platform/ui/internal/WindowSurfaceLock.h"

namespace tessera::gl {
class Context;
class Fence;
class ShareGroup;
}

namespace tessera::ui {

class View;

class Layer {
 public:
  Layer() = default;
  virtual ~Layer();
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  // The view this layer draws (null once the view is gone).
  std::shared_ptr<View> view() const { return view_.lock(); }

  double cornerRadius() const { return cornerRadius_; }
  void setCornerRadius(double cornerRadius);
  // The border is drawn inside the bounds, above the content and subviews.
  double borderWidth() const { return borderWidth_; }
  void setBorderWidth(double borderWidth);
  Color borderColor() const { return borderColor_; }
  void setBorderColor(Color borderColor);
  // Clips what the view draws itself and its subviews to the bounds (the
  // view's clipsToBounds is the same flag).
  bool masksToBounds() const { return masksToBounds_; }
  void setMasksToBounds(bool masksToBounds);
  // An image drawn stretched over the bounds, below drawn content and
  // subviews; null for none.
  const Image& contents() const { return contents_; }
  void setContents(Image contents);
  // Pixels per point of content the layer makes itself (GLLayer's drawable).
  double contentsScale() const { return contentsScale_; }
  void setContentsScale(double contentsScale);

 protected:
  // The view's bounds size or the contents scale changed (main thread).
  virtual void geometryChanged() {}
  // Asks the window to draw again.
  void setNeedsRender();
  Size boundsSize() const { return boundsSize_; }

 private:
  friend class View;
  friend class Window;
  void attach(const std::shared_ptr<View>& view);
  void setBoundsSize(Size size);

  std::weak_ptr<View> view_;
  Size boundsSize_;
  double cornerRadius_ = 0.0;
  double borderWidth_ = 0.0;
  Color borderColor_ = Color::black();
  bool masksToBounds_ = false;
  Image contents_;
  double contentsScale_ = 1.0;
};

class GLLayer : public Layer {
 public:
  GLLayer() = default;
  ~GLLayer() override;

  // Producer side. Calls that issue GL commands are made holding
  // gl::DriverLock, as all GL work is (an image pipeline block holds it).

  // The drawable's size in pixels: the bounds size times contentsScale(),
  // rounded to whole pixels. Any thread.
  Size drawableSize() const;
  // Makes the drawable's textures (RGBA) in the share group of the current
  // context, sized drawableSize(), after releasing earlier ones. Returns the
  // size, or a zero size (and makes nothing) when a side is zero.
  // REQUIRES: a gl::Context current on the calling thread.
  Size allocateStorage();
  // Deletes the textures (those the window is reading go when it is done).
  // REQUIRES: a context of the storage's share group current.
  void releaseStorage();
  // The texture the next frame is to be drawn into; 0 without storage.
  uint32_t drawableTexture() const;
  // Makes the frame drawn into drawableTexture() the layer's content and
  // asks the window to draw; drawableTexture() then names another texture.
  // REQUIRES: the frame fully drawn with drawableTexture() attached to the
  // bound framebuffer (it is read from there when the window cannot share
  // textures).
  void presentDrawable();
  // A frame shown straight from a texture of the producer's, in place of
  // drawing it into drawableTexture(): the window draws `texture` (rows from
  // the bottom) on the quad `vertices` (a triangle strip of x, y pairs in
  // -1...1 across the layer, y upwards; what falls outside the layer is cut
  // off, as a drawable of its size would) with `textureCoordinates`, over the
  // layer filled with `background` (RGBA as a clear would write it) unless
  // `covers` says the quad leaves no pixel of the layer uncovered.
  struct TextureFrame {
    uint32_t texture = 0;
    float vertices[8] = {-1, -1, 1, -1, -1, 1, 1, 1};
    float textureCoordinates[8] = {0, 0, 1, 0, 0, 1, 1, 1};
    float background[4] = {0, 0, 0, 1};
    bool covers = false;
    // Kept while the frame is shown or the window reads it; its last copy
    // going ends the producer's claim on the texture (from any thread).
    std::shared_ptr<void> keepAlive;
    // Signals once the producer's draw of `texture` is done (null: it was
    // done before the frame was presented).
    std::shared_ptr<gl::Fence> ready;
  };
  // Whether presentTexture() can be used: the window draws from the
  // producer's share group. Any thread.
  static bool presentsTextures();
  // Makes `frame` the layer's content and asks the window to draw, like
  // presentDrawable(); the drawable textures stay as they are.
  // REQUIRES: presentsTextures(), storage allocated, and the frame's texture
  // drawn, or its draw fenced in `ready` (the window reads it from another
  // context).
  void presentTexture(TextureFrame frame);
  // A frame drawn straight into the window's surface, with no texture for
  // the window to draw again: possible while the window offers its surface
  // (the layer fills the window, what the window draws over it covers a
  // small part of it, and the surface keeps its pixels from one present to
  // the next). The window draws its overlays over the frame in the surface
  // before presenting it, so that the next frame finds them there: every
  // frame must cover every pixel.
  // beginDirectFrame() binds the surface to the current context as
  // framebuffer 0, the viewport over the whole drawable, and returns true;
  // the caller then draws a frame that covers every pixel (rows from the
  // bottom) and calls endDirectFrame(), which gives the context back its
  // own binding and asks the window to present. False: draw as usual.
  // REQUIRES: a gl::Context of the storage's share group current; after a
  // true begin, end on the same thread with no other layer's frame between;
  // gl::DriverLock held from before the begin to after the end. A true
  // begin returns holding internal::windowSurfaceMutex, which the end lets
  // go: a hold the analysis cannot follow across the producer's functions.
  bool beginDirectFrame() NO_THREAD_SAFETY_ANALYSIS;
  void endDirectFrame() NO_THREAD_SAFETY_ANALYSIS;
  // How many frames were presented; for waiting on the first one.
  uint64_t presentedFrameCount() const { return presentedFrames_.load(); }

  // Window side (main thread).

  // A window's surface as offered to layers for direct frames. The window
  // clears `open` before the surface goes; producers bind it only while
  // holding internal::windowSurfaceMutex.
  struct WindowSurface {
    void* surface = nullptr;  // EGLSurface
    Size pixels;
    bool open = true;
    // Signals once the window's last drawing into the surface is done: a
    // direct frame waits for it before it draws there.
    std::shared_ptr<gl::Fence> windowDrawn GUARDED_BY(internal::windowSurfaceMutex);
  };
  struct Content {
    uint32_t texture = 0;                          // rows from the bottom (GL order)
    std::shared_ptr<gl::ShareGroup> shareGroup;    // where the texture lives
    Image image;                                   // the read-back frame instead, rows from the top
    // Set when the content is a producer's texture (texture names it).
    std::shared_ptr<const TextureFrame> frame;
    // Signals once the producer's draw of the content is done.
    std::shared_ptr<gl::Fence> ready;
    // Set when the frame was drawn straight into this surface (no texture).
    std::shared_ptr<WindowSurface> inSurface;
    // Tells such a frame apart from every other drawn into a surface: the
    // window finds again a frame it drew over, or a new one in its place.
    uint64_t surfaceFrameNumber = 0;
  };
  // The last presented frame, kept from the producer until releaseContent().
  Content acquireContent() REQUIRES(internal::windowSurfaceMutex);
  // Offers `surface` (of the layer's drawable size) for direct frames; null
  // withdraws the offer.
  void offerSurface(std::shared_ptr<WindowSurface> surface) REQUIRES(internal::windowSurfaceMutex);
  // Makes the frame held in the window's surface the layer's content again,
  // as one of its textures: `copy` copies the surface's pixels into the
  // texture it is given (bound to GL_TEXTURE_2D). Returns the new content
  // (released with releaseContent() as usual).
  // REQUIRES: the surface current with a context of the storage's share
  // group, holding the frame.
  Content keepSurfaceFrame(const std::function<void()>& copy) REQUIRES(internal::windowSurfaceMutex);
  // REQUIRES: the window's reads of the content finished, with a context of
  // the content's share group current when it had a texture.
  void releaseContent();
  // The fence of the frame acquireContent() would give now (null when there
  // is none, or it was done when presented): a window waits for it before
  // it takes the GL lock, so that the wait holds up no other drawing.
  std::shared_ptr<gl::Fence> latestFrameReady() const;

 protected:
  void geometryChanged() override;

 private:
  struct Retired {
    uint32_t texture;
    std::shared_ptr<gl::ShareGroup> shareGroup;
  };
  // Asks the window to draw the presented frame.
  void frameArrived();
  // Deletes the retired textures of the current context's share group.
  void deleteRetiredLocked() REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::atomic<int64_t> drawableWidth_{0};
  std::atomic<int64_t> drawableHeight_{0};
  std::shared_ptr<gl::ShareGroup> shareGroup_ GUARDED_BY(mutex_);
  uint32_t textures_[3] GUARDED_BY(mutex_) = {0, 0, 0};
  int back_ GUARDED_BY(mutex_) = 0;     // index drawn into next
  int front_ GUARDED_BY(mutex_) = -1;   // index of the last presented frame
  int inUse_ GUARDED_BY(mutex_) = -1;   // index the window reads now
  std::vector<Retired> retired_ GUARDED_BY(mutex_);  // released while the window read them
  Image frontImage_ GUARDED_BY(mutex_);
  // The shown producer's texture, when front_ is -1.
  std::shared_ptr<const TextureFrame> frontFrame_ GUARDED_BY(mutex_);
  std::shared_ptr<gl::Fence> frontReady_;  // the fence of the last presented drawable or direct frame
  std::shared_ptr<WindowSurface> offered_;  // the surface the window offers, if any
  std::shared_ptr<WindowSurface> inSurface_;  // holds the last frame, drawn directly (front_ -1, no frontFrame_)
  uint64_t inSurfaceNumber_ = 0;               // that frame's surfaceFrameNumber
  std::shared_ptr<gl::Context> directContext_;  // the producer's, between begin and end of a direct frame
  std::shared_ptr<WindowSurface> directSurface_;
  int64_t storageWidth_ GUARDED_BY(mutex_) = 0;
  int64_t storageHeight_ GUARDED_BY(mutex_) = 0;
  std::atomic<uint64_t> presentedFrames_{0};
  // Set while a request to draw the window is on its way to the main queue.
  std::shared_ptr<std::atomic<bool>> renderRequested_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace tessera::ui
