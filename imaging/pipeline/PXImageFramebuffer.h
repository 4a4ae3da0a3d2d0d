// PXImageFramebuffer: a GL texture, usually attached to a framebuffer object,
// that carries one image between pipeline stages. Framebuffers are pooled by
// PXImageFramebufferCache and counted: the stage that fetches one holds one
// lock, every consumer that receives it locks it and unlocks it after use,
// and when the count drops to zero the framebuffer goes back to the pool by
// itself.
//
// Rows are in GL order: row 0 is the row drawn at vertex y = -1 and the one
// read from texture coordinate t = 0; read-backs (byteBuffer(), captured
// images) keep that order, so row 0 is an image's top row.
//
// Thread-safety: created, drawn into and read on the processing queue (the
// methods that touch GL dispatch there themselves). lock() and unlock() may
// be called from any thread: a captured image hands its lock back from
// wherever it is released.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/pipeline/GPUTypes.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Image.h"

namespace tessera {

class PXImageFramebuffer : public std::enable_shared_from_this<PXImageFramebuffer> {
 public:
  // A framebuffer of `size` pixels. With onlyTexture, just a texture (no
  // framebuffer object) for a source to upload into; otherwise a texture
  // attached to a framebuffer object, ready to draw into. Count 0.
  static std::shared_ptr<PXImageFramebuffer> create(ui::Size size, const GPUTextureOptions& textureOptions,
                                                    bool onlyTexture);
  static std::shared_ptr<PXImageFramebuffer> create(ui::Size size);
  // Wraps a texture made elsewhere: default options, reference counting
  // disabled; no GL object is made and none is deleted later.
  static std::shared_ptr<PXImageFramebuffer> createWithOverriddenTexture(ui::Size size, uint32_t texture);

  // A texture made in the current context as a framebuffer's is: sampled
  // as `textureOptions` say, with storage for `size` pixels (contents
  // undefined), left bound to GL_TEXTURE1's unit. The caller owns it.
  static uint32_t generateTextureWithStorage(ui::Size size, const GPUTextureOptions& textureOptions);

  // Deletes the GL objects (on the processing queue).
  ~PXImageFramebuffer();
  PXImageFramebuffer(const PXImageFramebuffer&) = delete;
  PXImageFramebuffer& operator=(const PXImageFramebuffer&) = delete;

  // Binds the framebuffer object and sets the viewport to its size.
  // REQUIRES: on the processing queue.
  void activateFramebuffer();

  // Counting. lock() adds one; unlock() takes one away and, at zero, hands
  // the framebuffer back to the shared cache. An unlock() with the count
  // already at zero is a caller's error: it is logged and ignored, so a
  // framebuffer is never filed in the pool twice. Both do nothing while
  // counting is disabled.
  void lock();
  void unlock();
  // Sets the count to zero without returning the framebuffer to the pool.
  void clearAllLocks();
  void disableReferenceCounting();
  void enableReferenceCounting();
  uint64_t framebufferReferenceCount() const { return framebufferReferenceCount_.load(); }

  // The framebuffer's pixels as an image (RGBA, premultiplied, top row
  // first). The image keeps one lock of this framebuffer (the capture lock
  // the caller holds) until the last copy of the image is released, so the
  // framebuffer returns to the pool only then. A texture-only framebuffer
  // is read through a temporary framebuffer object.
  ui::Image newCGImageFromFramebufferContents();
  // Ends a read started for a captured image (unlockAfterReading()).
  void restoreRenderTarget();

  // Keeps the texture out of the pool while a window shows it: when the last
  // lock goes during a hold, the framebuffer is filed in the pool only once
  // the last hold has ended (and nobody locked it again meanwhile), so no
  // stage draws into a texture the window still reads. Returns the end of
  // the hold, to run once (from any thread) when the texture is no longer
  // shown. Call on the processing queue.
  std::shared_ptr<void> holdForDisplay();

  // Nesting count of CPU reads.
  void lockForReading();
  void unlockAfterReading();
  // The pixels in memory as B, G, R, A bytes, rows of bytesPerRow(),
  // read from GL when asked. Valid while the framebuffer lives and until
  // the next byteBuffer() call.
  uint8_t* byteBuffer();
  uint64_t bytesPerRow() const;

  uint32_t texture() const { return texture_; }
  ui::Size size() const { return size_; }
  const GPUTextureOptions& textureOptions() const { return textureOptions_; }
  bool missingFramebuffer() const { return missingFramebuffer_; }
  // The framebuffer object's GL name (0 for a texture-only framebuffer).
  uint32_t framebuffer() const { return framebuffer_; }

 private:
  friend class PXImageFramebufferCache;
  PXImageFramebuffer(ui::Size size, const GPUTextureOptions& textureOptions, bool onlyTexture);
  void generateTexture();
  void generateFramebuffer();
  void destroyFramebuffer();
  // Reads the pixels into `out` with the given GL format (on the queue).
  void readPixels(uint32_t format, std::vector<uint8_t>& out);

  const ui::Size size_;
  const GPUTextureOptions textureOptions_;
  const bool missingFramebuffer_;
  uint32_t framebuffer_ = 0;
  uint32_t texture_ = 0;
  bool ownsGLObjects_ = true;
  std::atomic<uint64_t> framebufferReferenceCount_{0};
  std::atomic<bool> referenceCountingDisabled_{false};
  std::atomic<uint64_t> readLockCount_{0};
  std::vector<uint8_t> byteBuffer_;
  bool idleInPool_ = false;  // filed in the pool; touched on the processing queue only
  // Display holds, and whether the last lock went during one; both on the
  // processing queue only.
  int64_t displayHolds_ = 0;
  bool returnAfterDisplay_ = false;
};

}  // namespace tessera
