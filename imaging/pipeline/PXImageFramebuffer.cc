/*
 * Makes, counts, reads back and deletes the GL texture that carries an image from one pipeline
 * stage to the next. A creation call sets up the object and then builds its GL names on the
 * processing queue with the image context current. From then on the unlock that takes the lock
 * count from 1 to 0 hands the object to the shared cache. Captured images and display holds delay
 * its reuse through tokens whose destruction gives the hold back.
 */
#include "imaging/pipeline/PXImageFramebuffer.h"

#include <climits>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageLog.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// A side in whole pixels: truncated, and 0 for anything GL cannot take
// (negative, NaN, beyond int).
GLsizei pixels(double side) { return side > 0.0 && side < INT_MAX ? static_cast<GLsizei>(side) : 0; }

// A texture name in the current context with all four sampling parameters
// set (one left at GL's default minification filter, mipmapped, samples as
// black), bound to GL_TEXTURE1's unit.
GLuint generateTextureName(const GPUTextureOptions& options) {
  GLuint texture = 0;
  glActiveTexture(GL_TEXTURE1);
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(options.minFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(options.magFilter));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(options.wrapS));
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(options.wrapT));
  return texture;
}

}  // namespace

PXImageFramebuffer::PXImageFramebuffer(ui::Size size, const GPUTextureOptions& textureOptions, bool onlyTexture)
    : size_(size), textureOptions_(textureOptions), missingFramebuffer_(onlyTexture) {}

std::shared_ptr<PXImageFramebuffer> PXImageFramebuffer::create(ui::Size size, const GPUTextureOptions& textureOptions,
                                                               bool onlyTexture) {
  std::shared_ptr<PXImageFramebuffer> framebuffer(new PXImageFramebuffer(size, textureOptions, onlyTexture));
  // The caller waits here, so the by-reference captures stay valid and the GL names are set before
  // the framebuffer is returned.
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    if (onlyTexture) {
      framebuffer->generateTexture();
    } else {
      framebuffer->generateFramebuffer();
    }
  });
  return framebuffer;
}

std::shared_ptr<PXImageFramebuffer> PXImageFramebuffer::create(ui::Size size) {
  return create(size, GPUTextureOptions(), false);
}

std::shared_ptr<PXImageFramebuffer> PXImageFramebuffer::createWithOverriddenTexture(ui::Size size, uint32_t texture) {
  std::shared_ptr<PXImageFramebuffer> framebuffer(new PXImageFramebuffer(size, GPUTextureOptions(), false));
  framebuffer->texture_ = texture;
  // The destructor then leaves the texture to its owner, and while counting is disabled unlock()
  // does not file the wrapper in the pool, where a later fetch could draw into it.
  framebuffer->ownsGLObjects_ = false;
  framebuffer->referenceCountingDisabled_ = true;
  return framebuffer;
}

PXImageFramebuffer::~PXImageFramebuffer() { destroyFramebuffer(); }

void PXImageFramebuffer::generateTexture() { texture_ = generateTextureName(textureOptions_); }

uint32_t PXImageFramebuffer::generateTextureWithStorage(ui::Size size, const GPUTextureOptions& textureOptions) {
  const GLuint texture = generateTextureName(textureOptions);
  // The storage is laid out by GL; BGRA only describes how the bytes are
  // handed over, and nothing is handed over here.
  GLenum format = textureOptions.format == GL_BGRA_EXT ? textureOptions.internalFormat : textureOptions.format;
  glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(textureOptions.internalFormat), pixels(size.width),
               pixels(size.height), 0, format, textureOptions.type, nullptr);
  return texture;
}

void PXImageFramebuffer::generateFramebuffer() {
  glGenFramebuffers(1, &framebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  // The texture gets its storage here, where the phone platform backs it
  // with a pixel buffer.
  texture_ = generateTextureWithStorage(size_, textureOptions_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  // A zero side is one cause: GL ES counts an attachment without width or height as incomplete,
  // hence the size in the message.
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    pxImageLog("FBO size: %f, %f", size_.width, size_.height);
  }
  glBindTexture(GL_TEXTURE_2D, 0);
}

void PXImageFramebuffer::destroyFramebuffer() {
  // Wrapped textures are left alone. The wait below matters for the destructor: the lambda uses
  // this, which is gone once the destructor returns.
  if (!ownsGLObjects_ || (framebuffer_ == 0 && texture_ == 0)) return;
  performSyncOnProcessingQueue([this] {
    PXImageContext::useImageProcessingContext();
    if (framebuffer_ != 0) {
      glDeleteFramebuffers(1, &framebuffer_);
      framebuffer_ = 0;
    }
    if (texture_ != 0) {
      glDeleteTextures(1, &texture_);
      texture_ = 0;
    }
  });
}

void PXImageFramebuffer::activateFramebuffer() {
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glViewport(0, 0, pixels(size_.width), pixels(size_.height));
}

void PXImageFramebuffer::lock() {
  if (referenceCountingDisabled_) return;
  framebufferReferenceCount_.fetch_add(1);
}

void PXImageFramebuffer::unlock() {
  if (referenceCountingDisabled_) return;
  uint64_t count = framebufferReferenceCount_.load();
  // A failed exchange reloads count, so the zero test runs again on the fresh value. After a
  // success count still holds the value before the decrement, so exactly one of several racing
  // threads sees 1. With a count of 2 and two threads, one exchanges 2 for 1 and the other 1 for
  // 0.
  do {
    if (count == 0) {
      // Returning it again would file it in the pool twice, and two stages
      // would later draw into the same texture.
      pxImageLog("Framebuffer %.0fx%.0f unlocked more often than locked; ignored", size_.width, size_.height);
      return;
    }
  } while (!framebufferReferenceCount_.compare_exchange_weak(count, count - 1));
  if (count == 1) PXImageContext::sharedFramebufferCache()->returnFramebufferToCache(shared_from_this());
}

std::shared_ptr<void> PXImageFramebuffer::holdForDisplay() {
  ++displayHolds_;
  // The deleter is the end of the hold; the token itself holds nothing.
  return std::shared_ptr<void>(nullptr, [self = shared_from_this()](void*) {
    // A shared_ptr made with a deleter runs it even for a null pointer. The hold may end on any
    // thread, so the bookkeeping is queued, and the captured self keeps the framebuffer alive
    // until it runs.
    performAsyncOnProcessingQueue([self] {
      if (self->displayHolds_ > 0) --self->displayHolds_;
      if (self->displayHolds_ > 0 || !self->returnAfterDisplay_) return;
      self->returnAfterDisplay_ = false;
      // Locked again while shown: its new holder returns it.
      if (self->framebufferReferenceCount() == 0) PXImageContext::sharedFramebufferCache()->returnFramebufferToCache(self);
    });
  });
}

void PXImageFramebuffer::clearAllLocks() { framebufferReferenceCount_ = 0; }

// Locks taken while counting is off are not recorded, so switching between a lock() and its
// unlock() leaves the count one off.
void PXImageFramebuffer::disableReferenceCounting() { referenceCountingDisabled_ = true; }

void PXImageFramebuffer::enableReferenceCounting() { referenceCountingDisabled_ = false; }

void PXImageFramebuffer::readPixels(uint32_t format, std::vector<uint8_t>& out) {
  GLsizei width = pixels(size_.width), height = pixels(size_.height);
  // The product is taken in size_t, so a large image does not overflow int. 720 by 1280 pixels
  // give 720 * 1280 * 4 = 3686400 bytes, zeroed first; a zero side gives an empty buffer and no GL
  // call.
  out.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  if (out.empty()) return;
  GLuint temporary = 0;
  // The GL name decides, not missingFramebuffer_: a wrapped texture has false there and yet no
  // framebuffer object, which glReadPixels needs to read a texture.
  if (framebuffer_ != 0) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  } else {
    glGenFramebuffers(1, &temporary);
    glBindFramebuffer(GL_FRAMEBUFFER, temporary);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
  }
  // Four bytes per pixel keep every row a multiple of GL's default pack alignment of 4, so the
  // rows arrive without padding.
  glReadPixels(0, 0, width, height, format, GL_UNSIGNED_BYTE, out.data());
  if (temporary != 0) glDeleteFramebuffers(1, &temporary);
}

namespace {

// The pixels of a captured image. While it lives it holds the framebuffer's
// capture lock and read lock; releasing the image's last copy gives both back.
struct CapturedPixels {
  std::vector<uint8_t> bytes;
  std::shared_ptr<PXImageFramebuffer> framebuffer;

  ~CapturedPixels() {
    // The read lock goes first, since unlock() may send the framebuffer to the pool. The member
    // pointer keeps the object alive until this body ends.
    framebuffer->restoreRenderTarget();
    framebuffer->unlock();
    PXImageContext::sharedFramebufferCache()->removeFramebufferFromActiveImageCaptureList(framebuffer);
  }
};

}  // namespace

ui::Image PXImageFramebuffer::newCGImageFromFramebufferContents() {
  ui::Image image;
  std::shared_ptr<PXImageFramebuffer> self = shared_from_this();
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    auto captured = std::make_shared<CapturedPixels>();
    readPixels(GL_RGBA, captured->bytes);
    lockForReading();
    captured->framebuffer = self;
    PXImageContext::sharedFramebufferCache()->addFramebufferToActiveImageCaptureList(self);
    // The address is taken before captured is moved from. The pointer given to the image shares
    // ownership of the whole CapturedPixels while pointing at its bytes, so releasing the last
    // copy runs the destructor above.
    const uint8_t* bytes = captured->bytes.data();
    image = ui::Image::fromSharedRGBA(pixels(size_.width), pixels(size_.height),
                                      std::shared_ptr<const uint8_t>(std::move(captured), bytes),
                                      ui::ImageAlpha::Premultiplied);
  });
  return image;
}

void PXImageFramebuffer::restoreRenderTarget() { unlockAfterReading(); }

void PXImageFramebuffer::lockForReading() { readLockCount_.fetch_add(1); }

void PXImageFramebuffer::unlockAfterReading() {
  uint64_t count = readLockCount_.load();
  // At zero nothing is taken away, so a surplus call cannot wrap the unsigned count round.
  while (count > 0 && !readLockCount_.compare_exchange_weak(count, count - 1)) {
  }
}

uint8_t* PXImageFramebuffer::byteBuffer() {
  lockForReading();
  performSyncOnProcessingQueue([this] {
    PXImageContext::useImageProcessingContext();
    readPixels(GL_BGRA_EXT, byteBuffer_);
  });
  unlockAfterReading();
  return byteBuffer_.empty() ? nullptr : byteBuffer_.data();
}

// Uses the same truncated width as readPixels(): 100.7 gives 100 pixels and 400 bytes.
uint64_t PXImageFramebuffer::bytesPerRow() const { return static_cast<uint64_t>(pixels(size_.width)) * 4; }

}  // namespace tessera
