/*
 * Connects layers to the view that must redraw them, and passes GL frames from a producer thread
 * to the window. A producer calls allocateStorage(), then delivers each frame by
 * presentDrawable(), presentTexture() or a beginDirectFrame() / endDirectFrame() pair; the newest
 * replaces the one before, and frameArrived() schedules a render. The window takes the current
 * frame with acquireContent() and ends its use with releaseContent(). The three textures and the
 * indices back_, front_ and inUse_ are guarded by mutex_, so neither side draws into a texture the
 * other is using.
 */
#include "platform/ui/Layer.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "platform/dispatch/Queue.h"
#include "platform/gl/Context.h"
#include "platform/gl/Fence.h"
#include "platform/gl/GLES.h"
#include "platform/ui/View.h"
#include "platform/ui/internal/Backend.h"

namespace tessera::ui {

namespace {

// Numbers frames drawn into window surfaces across all layers, from 1.
uint64_t nextSurfaceFrameNumber() {
  static std::atomic<uint64_t> last{0};
  // fetch_add() returns the value before the addition, so adding 1 makes the first number 1 and
  // keeps numbers unique across threads.
  return last.fetch_add(1) + 1;
}

}  // namespace

Layer::~Layer() = default;

void Layer::attach(const std::shared_ptr<View>& view) { view_ = view; }

void Layer::setNeedsRender() {
  // The view is held weakly, so a layer that outlives its view, or was never attached, does
  // nothing here.
  if (std::shared_ptr<View> owner = view_.lock()) owner->setNeedsRender();
}

void Layer::setBoundsSize(Size size) {
  if (size == boundsSize_) return;
  boundsSize_ = size;
  geometryChanged();
}

void Layer::setCornerRadius(double cornerRadius) {
  cornerRadius_ = cornerRadius;
  setNeedsRender();
}

void Layer::setBorderWidth(double borderWidth) {
  borderWidth_ = borderWidth;
  setNeedsRender();
}

void Layer::setBorderColor(Color borderColor) {
  borderColor_ = borderColor;
  setNeedsRender();
}

void Layer::setMasksToBounds(bool masksToBounds) {
  masksToBounds_ = masksToBounds;
  setNeedsRender();
}

void Layer::setContents(Image contents) {
  contents_ = std::move(contents);
  setNeedsRender();
}

void Layer::setContentsScale(double contentsScale) {
  if (contentsScale == contentsScale_) return;
  contentsScale_ = contentsScale;
  geometryChanged();
  setNeedsRender();
}

GLLayer::~GLLayer() {
  // Textures still here belong to a share group whose context is not current
  // now; they go with the group. The producer normally released them.
}

// Stores the size in whole pixels, in atomics, so it can be read without mutex_. 33.3 points at
// scale 3 are 99.9 and round to 100. Textures already allocated keep their old size until the next
// allocateStorage().
void GLLayer::geometryChanged() {
  Size size = boundsSize();
  drawableWidth_.store(static_cast<int64_t>(std::lround(std::max(0.0, size.width * contentsScale()))));
  drawableHeight_.store(static_cast<int64_t>(std::lround(std::max(0.0, size.height * contentsScale()))));
}

Size GLLayer::drawableSize() const {
  return Size{static_cast<double>(drawableWidth_.load()), static_cast<double>(drawableHeight_.load())};
}

// Needs the producer's context current. The old storage is released first, so a zero result also
// means that no textures are left.
Size GLLayer::allocateStorage() {
  releaseStorage();
  std::shared_ptr<gl::Context> context = gl::Context::current();
  int64_t width = drawableWidth_.load();
  int64_t height = drawableHeight_.load();
  if (!context || width <= 0 || height <= 0) return Size{};
  GLuint names[3] = {0, 0, 0};
  glGenTextures(3, names);
  for (GLuint name : names) {
    glBindTexture(GL_TEXTURE_2D, name);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, static_cast<GLsizei>(width), static_cast<GLsizei>(height), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, nullptr);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
  // The textures are complete before they are published under the lock. back_ 0 is where the
  // producer draws first; -1 in front_ and inUse_ means nothing has been presented or is being
  // read.
  base::MutexLock lock(mutex_);
  shareGroup_ = context->shareGroup();
  std::copy(std::begin(names), std::end(names), std::begin(textures_));
  storageWidth_ = width;
  storageHeight_ = height;
  back_ = 0;
  front_ = -1;
  inUse_ = -1;
  return Size{static_cast<double>(width), static_cast<double>(height)};
}

void GLLayer::releaseStorage() {
  std::vector<GLuint> toDelete;
  std::shared_ptr<const TextureFrame> shown;  // let go outside the lock
  {
    base::MutexLock lock(mutex_);
    for (int i = 0; i < 3; ++i) {
      if (textures_[i] == 0) continue;
      // The window may still be reading this texture, so it is set aside with its share group and
      // deleted later, from releaseContent(). The others are deleted at the end, in the caller's
      // current context.
      if (i == inUse_) {
        retired_.push_back(Retired{textures_[i], shareGroup_});
      } else {
        toDelete.push_back(textures_[i]);
      }
      textures_[i] = 0;
    }
    front_ = -1;
    inUse_ = -1;
    frontImage_ = Image();
    shown = std::move(frontFrame_);
    frontReady_.reset();
    inSurface_.reset();
  }
  if (!toDelete.empty()) glDeleteTextures(static_cast<GLsizei>(toDelete.size()), toDelete.data());
}

uint32_t GLLayer::drawableTexture() const {
  base::MutexLock lock(mutex_);
  return textures_[back_];
}

void GLLayer::presentDrawable() {
  int64_t width = 0, height = 0;
  {
    base::MutexLock lock(mutex_);
    // Without storage there is no drawable, and the call has no effect.
    if (textures_[back_] == 0) return;
    width = storageWidth_;
    height = storageHeight_;
  }
  Image copy;
  std::shared_ptr<const TextureFrame> shown;  // let go outside the lock
  std::shared_ptr<gl::Fence> ready;
  // A fence is enough when the window can read the texture itself, and is also used while no
  // window system runs. Otherwise the pixels are copied through memory.
  if (internal::windowsShareGL() || !internal::windowSystemStarted()) {
    // The window reads the texture from its own context: it waits for the
    // frame to be complete before it does.
    ready = gl::Fence::insert();
  } else {
    // The window's context cannot see this texture: hand the pixels over.
    if (width > 0 && height > 0) {
      size_t rowBytes = static_cast<size_t>(width) * 4;
      std::vector<uint8_t> pixels(rowBytes * static_cast<size_t>(height));
      // An alignment of 1 stops GL from padding rows, so they match rowBytes. The read takes its
      // pixels from the framebuffer bound now, so the producer's drawable must still be bound.
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE,
                   pixels.data());
      copy = Image::fromBottomUpRGBA(static_cast<int>(width), static_cast<int>(height), std::move(pixels),
                                     ImageAlpha::Premultiplied);
    }
  }
  {
    base::MutexLock lock(mutex_);
    // At most two of the three textures are taken, so one is always free and the producer need not
    // wait. With front_ 1 and inUse_ 0 it draws into 2 next; after presenting 2 while 0 is still
    // read, it returns to 1, whose frame has been superseded.
    front_ = back_;
    for (int i = 0; i < 3; ++i) {
      if (i != front_ && i != inUse_) {
        back_ = i;
        break;
      }
    }
    if (copy) frontImage_ = std::move(copy);
    // acquireContent() looks at frontFrame_ first, so an older texture frame left there would hide
    // this drawable.
    shown = std::move(frontFrame_);
    frontReady_ = std::move(ready);
    inSurface_.reset();
  }
  frameArrived();
}

bool GLLayer::presentsTextures() { return internal::windowsShareGL(); }

void GLLayer::presentTexture(TextureFrame frame) {
  auto incoming = std::make_shared<const TextureFrame>(std::move(frame));
  std::shared_ptr<const TextureFrame> shown;  // let go outside the lock
  {
    base::MutexLock lock(mutex_);
    // A refused frame is dropped without a render request. `incoming` was declared before the
    // lock, so it is released only after the lock is.
    if (textures_[back_] == 0 || !internal::windowsShareGL()) return;
    shown = std::move(frontFrame_);
    frontFrame_ = std::move(incoming);
    // The drawable the window may still read stays where it is; the next
    // presentDrawable() picks a free one as usual.
    front_ = -1;
    frontReady_.reset();
    inSurface_.reset();
  }
  frameArrived();
}

// On success the surface is current and windowSurfaceMutex stays locked until endDirectFrame(),
// which must follow on the same thread. On failure the mutex is not held and the frame has to be
// delivered another way.
bool GLLayer::beginDirectFrame() {
  std::shared_ptr<gl::Context> context = gl::Context::current();
  if (!context) return false;
  std::shared_ptr<WindowSurface> offer;
  {
    base::MutexLock lock(mutex_);
    offer = offered_;
    if (!offer || textures_[back_] == 0 || shareGroup_ != context->shareGroup()) return false;
  }
  gl::DriverLock::assertHeld();
  gl::DriverInnerMutex& surfaceMutex = internal::windowSurfaceMutex;
  // Taken with mutex_ released, because this may wait for the window. The order is surface mutex
  // first, then mutex_; reversing it elsewhere could deadlock.
  surfaceMutex.lock();
  bool usable = false;
  {
    // The window may have withdrawn the offer, or the layer changed size,
    // while this thread waited.
    base::MutexLock lock(mutex_);
    // The size must match exactly, since the producer draws for the storage size: a 201 x 100
    // surface is refused for 200 x 100 storage.
    usable = offered_ == offer && offer->open && offer->pixels == Size{static_cast<double>(storageWidth_),
                                                                        static_cast<double>(storageHeight_)};
  }
  if (!usable || !context->setCurrentWithSurface(offer->surface)) {
    surfaceMutex.unlock();
    return false;
  }
  // The window's drawing there may still be under way in its context.
  gl::waitFor(offer->windowDrawn);
  directContext_ = std::move(context);
  directSurface_ = std::move(offer);
  // Framebuffer 0 is the window surface just made current, so the producer's drawing goes straight
  // into it.
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, static_cast<GLsizei>(directSurface_->pixels.width),
             static_cast<GLsizei>(directSurface_->pixels.height));
  return true;
}

void GLLayer::endDirectFrame() {
  // Inserted after the producer's drawing and before the context leaves the surface, so it marks
  // the end of this frame. Calling this without a successful beginDirectFrame() would dereference
  // a null context.
  std::shared_ptr<gl::Fence> ready = gl::Fence::insert();
  directContext_->setCurrent();
  directContext_.reset();
  std::shared_ptr<const TextureFrame> shown;  // let go outside the lock
  {
    // Before the surface is let go: a window drawing next finds the frame,
    // and its fence, in place.
    base::MutexLock lock(mutex_);
    shown = std::move(frontFrame_);
    front_ = -1;
    frontReady_ = std::move(ready);
    inSurface_ = std::move(directSurface_);
    inSurfaceNumber_ = nextSurfaceFrameNumber();
  }
  internal::windowSurfaceMutex.unlock();
  frameArrived();
}

void GLLayer::frameArrived() {
  presentedFrames_.fetch_add(1);
  // Several frames share one pending request: three arriving before the main queue runs are all
  // counted but cause one setNeedsRender().
  if (!renderRequested_->exchange(true)) {
    std::weak_ptr<View> weakView = view();
    dispatch::Queue::main()->async([weakView, requested = renderRequested_] {
      // Cleared before the render is requested, so a frame arriving from now on queues a new one.
      // The flag is captured by shared pointer, so the block can outlive the layer.
      requested->store(false);
      if (std::shared_ptr<View> owner = weakView.lock()) owner->setNeedsRender();
    });
  }
}

// Returns the newest frame in whichever form it was delivered, or empty content. A drawable is
// marked in inUse_, which keeps the producer off it until releaseContent(); a texture frame is
// instead kept alive by the reference in the content.
GLLayer::Content GLLayer::acquireContent() {
  base::MutexLock lock(mutex_);
  Content content;
  if (internal::windowsShareGL()) {
    if (frontFrame_) {
      content.texture = frontFrame_->texture;
      content.shareGroup = shareGroup_;
      content.frame = frontFrame_;
      content.ready = frontFrame_->ready;
    } else if (front_ >= 0 && textures_[front_] != 0) {
      inUse_ = front_;
      content.texture = textures_[front_];
      content.shareGroup = shareGroup_;
      content.ready = frontReady_;
    } else if (inSurface_) {
      content.shareGroup = shareGroup_;
      content.ready = frontReady_;
      content.inSurface = inSurface_;
      content.surfaceFrameNumber = inSurfaceNumber_;
    }
  } else {
    content.image = frontImage_;
  }
  return content;
}

void GLLayer::offerSurface(std::shared_ptr<WindowSurface> surface) {
  base::MutexLock lock(mutex_);
  offered_ = std::move(surface);
}

// Moves a frame that exists only in the window surface into one of the layer's textures. `copy`
// must fill the texture bound to GL_TEXTURE_2D; it runs with mutex_ held, so it must not call back
// into methods here that take it.
GLLayer::Content GLLayer::keepSurfaceFrame(const std::function<void()>& copy) {
  base::MutexLock lock(mutex_);
  Content content;
  if (!inSurface_) return content;
  // Any texture but the one the producer draws into next: the producer
  // draws only under the lock, and picks a free one after each present.
  int index = -1;
  for (int i = 0; i < 3; ++i) {
    if (i != back_ && textures_[i] != 0) {
      index = i;
      break;
    }
  }
  // The surface frame is forgotten even if no texture can take it; the caller then gets empty
  // content.
  inSurface_.reset();
  if (index < 0) return content;
  glBindTexture(GL_TEXTURE_2D, textures_[index]);
  copy();
  glBindTexture(GL_TEXTURE_2D, 0);
  // Marked as both newest and in use, so presentDrawable() will not choose it for drawing until
  // the window releases it.
  front_ = inUse_ = index;
  frontReady_.reset();
  content.texture = textures_[index];
  content.shareGroup = shareGroup_;
  return content;
}

std::shared_ptr<gl::Fence> GLLayer::latestFrameReady() const {
  base::MutexLock lock(mutex_);
  if (internal::windowsShareGL() && frontFrame_) return frontFrame_->ready;
  // Null when nothing was presented or the frame was handed over as pixels, which need no fence.
  return frontReady_;
}

void GLLayer::releaseContent() {
  base::MutexLock lock(mutex_);
  inUse_ = -1;
  deleteRetiredLocked();
}

// Must be called with mutex_ held. Without a current context the retired textures stay listed for
// a later call.
void GLLayer::deleteRetiredLocked() {
  std::shared_ptr<gl::Context> current = gl::Context::current();
  if (!current) return;
  // Texture names mean something only within their share group; deleting one from another group
  // could hit an unrelated texture. Entries of other groups move to the front and are kept: for
  // groups A, B, A with A current, B stays and both A textures are deleted.
  auto mine = std::stable_partition(retired_.begin(), retired_.end(), [&](const Retired& retired) {
    return retired.shareGroup != current->shareGroup();
  });
  for (auto it = mine; it != retired_.end(); ++it) {
    GLuint name = it->texture;
    glDeleteTextures(1, &name);
  }
  retired_.erase(mine, retired_.end());
}

}  // namespace tessera::ui
