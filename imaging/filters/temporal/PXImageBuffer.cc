/*
 * Delays frames by handing framebuffers on instead of drawing them. newFrameReadyAtTime() puts the
 * incoming framebuffer in the list, chooses which one becomes the output and then tells the
 * targets. The size accessors run synchronously on the processing queue, where the frame cycle
 * also runs, so the limit cannot change halfway through a frame.
 */
#include "imaging/filters/temporal/PXImageBuffer.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageBuffer> PXImageBuffer::create() {
  auto filter = allocate<PXImageBuffer>();
  filter->init();
  return filter;
}

void PXImageBuffer::init() {
  initWithFragmentShaderFromString(passthroughFragmentShaderText);
  bufferSize_ = 1;
}

PXImageBuffer::~PXImageBuffer() {
  for (const auto& framebuffer : bufferedFramebuffers_) framebuffer->unlock();
}

uint64_t PXImageBuffer::bufferSize() const {
  uint64_t size = 0;
  performSyncOnProcessingQueue([&] { size = bufferSize_; });
  return size;
}

void PXImageBuffer::setBufferSize(uint64_t newValue) {
  performSyncOnProcessingQueue([&] {
    if (newValue == 0 || newValue == bufferSize_) return;
    // Only shrinking needs work here: a larger limit takes effect as later frames find the list
    // shorter than bufferSize_.
    while (bufferedFramebuffers_.size() > newValue) {
      bufferedFramebuffers_.back()->unlock();
      bufferedFramebuffers_.pop_back();
    }
    bufferSize_ = newValue;
  });
}

void PXImageBuffer::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t) {
  // Each held framebuffer keeps the lock taken when it arrived; that lock
  // becomes the output's own when the framebuffer leaves the list.
  if (firstInputFramebuffer_) {
    // While the list fills, the new framebuffer is both held and sent out, so it needs a second
    // lock. With size 2, frames 1 and 2 pass straight through; frame 3 finds the list full, so
    // frame 1 goes out again and frame 3 joins the end.
    if (bufferedFramebuffers_.size() < bufferSize_) {
      outputFramebuffer_ = firstInputFramebuffer_;
      outputFramebuffer_->lock();
    } else {
      outputFramebuffer_ = bufferedFramebuffers_.front();
      bufferedFramebuffers_.pop_front();
    }
    bufferedFramebuffers_.push_back(std::move(firstInputFramebuffer_));
    firstInputFramebuffer_.reset();
  }

  const std::shared_ptr<PXImageInput> ignored = targetToIgnoreForUpdates_.lock();
  for (size_t i = 0; i < targets_.size(); ++i) {
    if (targets_[i] == ignored) continue;
    targets_[i]->setInputRotation(inputRotation_, targetTextureIndices_[i]);
  }
  informTargetsAboutNewFrameAtTime(frameTime);
}

void PXImageBuffer::renderToTextureWithVertices(const float*, const float*) {}

PXIMAGE_REGISTER_FILTER(PXImageBuffer, {"setBufferSize:", &PXImageBuffer::setBufferSize});

}  // namespace tessera
