/*
 * Wraps one existing texture in a framebuffer when created and passes that same framebuffer to the
 * targets on each push. create() finishes its work on the processing queue before returning, so a
 * push can follow at once, whereas processTextureWithFrameTime() returns before the targets have
 * been called.
 */
#include "imaging/pipeline/PXImageTextureInput.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageInput.h"

namespace tessera {

std::shared_ptr<PXImageTextureInput> PXImageTextureInput::create(uint32_t newInputTexture, ui::Size newTextureSize) {
  auto input = allocate<PXImageTextureInput>();
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    input->textureSize_ = newTextureSize;
    // Not from the pool and not counted: the texture is the application's.
    input->outputFramebuffer_ = PXImageFramebuffer::createWithOverriddenTexture(newTextureSize, newInputTexture);
  });
  return input;
}

void PXImageTextureInput::processTextureWithFrameTime(const media::MediaTime& frameTime) {
  // The queued block holds a strong reference, which keeps the input and its framebuffer alive
  // until the push has run.
  auto self = std::static_pointer_cast<PXImageTextureInput>(shared_from_this());
  performAsyncOnProcessingQueue([self, frameTime] {
    for (size_t i = 0; i < self->targets_.size(); ++i) {
      std::shared_ptr<PXImageInput> target = self->targets_[i];
      const int64_t textureIndex = self->targetTextureIndices_[i];
      target->setInputSize(self->textureSize_, textureIndex);
      target->setInputFramebuffer(self->outputFramebuffer_, textureIndex);
      target->newFrameReadyAtTime(frameTime, textureIndex);
    }
  });
}

}  // namespace tessera
