/*
 * Keeps a source's targets and hands them its output framebuffer. Two vectors run in parallel:
 * entry i of the texture indices belongs to entry i of the targets, so both must change together.
 * Additions and removals run synchronously on the processing queue, and each also clears the
 * cached maximum size. A framebuffer reaches a target when it is added or when all are notified,
 * in both cases through the virtual hand-over method, so a subclass can change what is passed. The
 * sizing and capture methods are empty defaults, and the image getters build on the capture one.
 */
#include "imaging/pipeline/PXImageOutput.h"

#include <algorithm>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageInput.h"
#include "platform/gl/GLES.h"
#include "platform/ui/Device.h"

namespace tessera {

PXImageOutput::PXImageOutput(ConstructionKey) {}

PXImageOutput::~PXImageOutput() {
  // Only this class's own removal can run here; the lists are this class's.
  PXImageOutput::removeAllTargets();
}

void PXImageOutput::setInputFramebufferForTarget(const std::shared_ptr<PXImageInput>& target,
                                                 int64_t inputTextureIndex) {
  target->setInputFramebuffer(framebufferForOutput(), inputTextureIndex);
}

std::shared_ptr<PXImageFramebuffer> PXImageOutput::framebufferForOutput() { return outputFramebuffer_; }

// Drops this object's reference only; the framebuffer's own lock count is not touched here.
void PXImageOutput::removeOutputFramebuffer() { outputFramebuffer_.reset(); }

void PXImageOutput::notifyTargetsAboutNewOutputTexture() {
  for (size_t i = 0; i < targets_.size(); ++i) {
    // The local shared_ptr keeps the target alive during the call, and walking by position leaves
    // no iterator to go stale if the list changes.
    std::shared_ptr<PXImageInput> target = targets_[i];
    setInputFramebufferForTarget(target, targetTextureIndices_[i]);
  }
}

std::vector<std::shared_ptr<PXImageInput>> PXImageOutput::targets() {
  std::vector<std::shared_ptr<PXImageInput>> copy;
  // Copied on the queue, so the caller gets a consistent snapshot that later additions and
  // removals do not alter.
  performSyncOnProcessingQueue([&] { copy = targets_; });
  return copy;
}

bool PXImageOutput::containsTarget(const std::shared_ptr<PXImageInput>& target) const {
  return std::find(targets_.begin(), targets_.end(), target) != targets_.end();
}

void PXImageOutput::addTarget(const std::shared_ptr<PXImageInput>& newTarget) {
  if (!newTarget) return;
  int64_t nextAvailableTextureIndex = newTarget->nextAvailableTextureIndex();
  // This call is virtual, so a subclass's override runs: PXImagePicture's also draws an already
  // processed picture into the new target.
  addTarget(newTarget, nextAvailableTextureIndex);
  if (newTarget->shouldIgnoreUpdatesToThisTarget()) targetToIgnoreForUpdates_ = newTarget;
}

void PXImageOutput::addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) {
  if (!newTarget) return;
  // The presence check runs with the change, on the queue, so two threads
  // adding the same target cannot both get past it.
  performSyncOnProcessingQueue([&] {
    if (containsTarget(newTarget)) return;
    cachedMaximumOutputSize_ = ui::Size{};
    setInputFramebufferForTarget(newTarget, textureLocation);
    targets_.push_back(newTarget);
    targetTextureIndices_.push_back(textureLocation);
    // A running AND over the targets added: answers of true, false, true leave it true, false,
    // false. Once false, later targets are not asked, and removeAllTargets() sets it back to true.
    if (allTargetsWantMonochromeData_) allTargetsWantMonochromeData_ = newTarget->wantsMonochromeInput();
  });
}

void PXImageOutput::removeTarget(const std::shared_ptr<PXImageInput>& targetToRemove) {
  if (!targetToRemove) return;
  performSyncOnProcessingQueue([&] {
    auto found = std::find(targets_.begin(), targets_.end(), targetToRemove);
    if (found == targets_.end()) return;
    if (targetToIgnoreForUpdates_.lock() == targetToRemove) targetToIgnoreForUpdates_.reset();
    cachedMaximumOutputSize_ = ui::Size{};
    // One position serves both vectors. With targets A, B, C at indices 0, 1, 0, removing B gives
    // position 1 and texture index 1, and leaves A, C at 0, 0. The index must be read before the
    // erasures shift the entries.
    size_t position = static_cast<size_t>(found - targets_.begin());
    int64_t textureIndex = targetTextureIndices_[position];
    targetToRemove->setInputSize(ui::Size{}, textureIndex);
    targetToRemove->setInputRotation(GPUTextureRotationNone, textureIndex);
    targetTextureIndices_.erase(targetTextureIndices_.begin() + static_cast<ptrdiff_t>(position));
    targets_.erase(targets_.begin() + static_cast<ptrdiff_t>(position));
    // Sent last, when the target is already out of both lists.
    targetToRemove->endProcessing();
  });
}

void PXImageOutput::removeAllTargets() {
  performSyncOnProcessingQueue([&] {
    cachedMaximumOutputSize_ = ui::Size{};
    for (size_t i = 0; i < targets_.size(); ++i) {
      std::shared_ptr<PXImageInput> target = targets_[i];
      target->setInputSize(ui::Size{}, targetTextureIndices_[i]);
      target->setInputRotation(GPUTextureRotationNone, targetTextureIndices_[i]);
    }
    targets_.clear();
    targetTextureIndices_.clear();
    // With no targets left, the AND in addTarget() has to start from true again.
    allTargetsWantMonochromeData_ = true;
  });
}

void PXImageOutput::forceProcessingAtSize(ui::Size) {}

void PXImageOutput::forceProcessingAtSizeRespectingAspectRatio(ui::Size) {}

void PXImageOutput::useNextFrameForImageCapture() {}

ui::Image PXImageOutput::newCGImageFromCurrentlyProcessedOutput() { return ui::Image(); }

ui::Image PXImageOutput::imageFromCurrentFramebufferWithOrientation(ui::ImageOrientation imageOrientation) {
  ui::Image image = newCGImageFromCurrentlyProcessedOutput();
  // A null image is returned as it is, before any scale or orientation is applied.
  if (image.isNull()) return image;
  return image.withScaleAndOrientation(1.0, imageOrientation);
}

ui::Image PXImageOutput::imageFromCurrentFramebuffer() {
  ui::ImageOrientation orientation = ui::ImageOrientation::Up;  // also face up, face down, unknown
  switch (ui::Device::currentDevice()->orientation()) {
    case ui::DeviceOrientation::PortraitUpsideDown:
      orientation = ui::ImageOrientation::Down;
      break;
    case ui::DeviceOrientation::LandscapeLeft:
      orientation = ui::ImageOrientation::Left;
      break;
    case ui::DeviceOrientation::LandscapeRight:
      orientation = ui::ImageOrientation::Right;
      break;
    default:
      break;
  }
  return imageFromCurrentFramebufferWithOrientation(orientation);
}

void PXImageOutput::setOutputTextureOptions(const GPUTextureOptions& outputTextureOptions) {
  performSyncOnProcessingQueue([&] {
    outputTextureOptions_ = outputTextureOptions;
    // The options are already stored, so without a texture they simply wait for later use. This
    // return leaves only the lambda.
    if (!outputFramebuffer_ || outputFramebuffer_->texture() == 0) return;
    // The GL calls below act on the current context, so it has to be selected first.
    PXImageContext::useImageProcessingContext();
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, static_cast<GLint>(outputTextureOptions_.wrapS));
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, static_cast<GLint>(outputTextureOptions_.wrapT));
    // Unbinding keeps later texture calls on this unit from changing the output texture by
    // accident.
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

void PXImageOutput::setTargetToIgnoreForUpdates(const std::shared_ptr<PXImageInput>& target) {
  // Passing null clears the ignored target.
  targetToIgnoreForUpdates_ = target;
}

PXImageOutput::FrameProcessingCompletionBlock PXImageOutput::frameProcessingCompletionBlock() const {
  // Returns a copy, which stays callable even if the block is replaced meanwhile.
  return frameProcessingCompletionBlock_;
}

void PXImageOutput::setFrameProcessingCompletionBlock(FrameProcessingCompletionBlock block) {
  frameProcessingCompletionBlock_ = std::move(block);
}

}  // namespace tessera
