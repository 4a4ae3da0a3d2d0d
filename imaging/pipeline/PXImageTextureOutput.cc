/*
 * Passes frames from the graph to a delegate in three steps: setInputFramebuffer() locks the frame
 * and publishes its texture name, newFrameReadyAtTime() notifies, and doneWithTexture() gives the
 * lock back. The texture name is atomic and the delegate has a mutex, while the framebuffer
 * pointer relies on the processing queue.
 */
#include "imaging/pipeline/PXImageTextureOutput.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"

namespace tessera {

std::shared_ptr<PXImageTextureOutput> PXImageTextureOutput::create() {
  return std::make_shared<PXImageTextureOutput>(Key());
}

PXImageTextureOutput::~PXImageTextureOutput() {
  // The frame held when the output goes: no delegate can use it any more.
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
}

void PXImageTextureOutput::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                                               int64_t) {
  firstInputFramebuffer_ = newInputFramebuffer;
  // A null framebuffer leaves texture_ at its last name.
  if (!firstInputFramebuffer_) return;
  firstInputFramebuffer_->lock();
  texture_ = firstInputFramebuffer_->texture();
}

void PXImageTextureOutput::newFrameReadyAtTime(const media::MediaTime&, int64_t) {
  // The strong reference keeps the delegate alive during the callback. delegate() has dropped its
  // mutex by then, so the callback may call setDelegate().
  if (std::shared_ptr<PXImageTextureOutputDelegate> listener = delegate()) {
    listener->newFrameReadyFromTextureOutput(shared_from_this());
  }
}

void PXImageTextureOutput::doneWithTexture() {
  performSyncOnProcessingQueue([&] {
    // Once per frame: the held framebuffer is let go with its lock.
    if (!firstInputFramebuffer_) return;
    firstInputFramebuffer_->unlock();
    firstInputFramebuffer_.reset();
  });
}

std::shared_ptr<PXImageTextureOutputDelegate> PXImageTextureOutput::delegate() const {
  base::MutexLock lock(delegateMutex_);
  return delegate_.lock();
}

void PXImageTextureOutput::setDelegate(const std::shared_ptr<PXImageTextureOutputDelegate>& delegate) {
  base::MutexLock lock(delegateMutex_);
  delegate_ = delegate;
}

}  // namespace tessera
