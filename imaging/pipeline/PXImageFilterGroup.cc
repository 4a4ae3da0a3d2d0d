/*
 * Presents several filters as one by passing calls on to its members. Target-list,
 * completion-block and capture calls go to the terminal filter; frames, framebuffers, sizes and
 * rotations go to the initial filters, and between the two, images travel along links the members
 * already have to each other. Target and capture calls made before a terminal filter is set are
 * dropped, not stored, so it has to be named first.
 */
#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

std::shared_ptr<PXImageFilterGroup> PXImageFilterGroup::create() { return allocate<PXImageFilterGroup>(); }

void PXImageFilterGroup::addFilter(const std::shared_ptr<PXImageOutput>& newFilter) {
  // A null filter is dropped silently, so positions and filterCount() do not move and the loops
  // over filters_ can call each entry directly.
  if (newFilter) filters_.push_back(newFilter);
}

std::shared_ptr<PXImageOutput> PXImageFilterGroup::filterAtIndex(size_t filterIndex) const {
  return filterIndex < filters_.size() ? filters_[filterIndex] : nullptr;
}

// Output side.

void PXImageFilterGroup::addTarget(const std::shared_ptr<PXImageInput>& newTarget) {
  // The target is recorded by the terminal filter, so naming another terminal filter later does
  // not carry it over.
  if (terminalFilter_) terminalFilter_->addTarget(newTarget);
}

void PXImageFilterGroup::addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) {
  if (terminalFilter_) terminalFilter_->addTarget(newTarget, textureLocation);
}

void PXImageFilterGroup::removeTarget(const std::shared_ptr<PXImageInput>& targetToRemove) {
  if (terminalFilter_) terminalFilter_->removeTarget(targetToRemove);
}

void PXImageFilterGroup::removeAllTargets() {
  if (terminalFilter_) terminalFilter_->removeAllTargets();
}

std::vector<std::shared_ptr<PXImageInput>> PXImageFilterGroup::targets() {
  return terminalFilter_ ? terminalFilter_->targets() : std::vector<std::shared_ptr<PXImageInput>>{};
}

void PXImageFilterGroup::setTargetToIgnoreForUpdates(const std::shared_ptr<PXImageInput>& target) {
  if (terminalFilter_) terminalFilter_->setTargetToIgnoreForUpdates(target);
}

PXImageOutput::FrameProcessingCompletionBlock PXImageFilterGroup::frameProcessingCompletionBlock() const {
  return terminalFilter_ ? terminalFilter_->frameProcessingCompletionBlock() : FrameProcessingCompletionBlock{};
}

void PXImageFilterGroup::setFrameProcessingCompletionBlock(FrameProcessingCompletionBlock block) {
  if (terminalFilter_) terminalFilter_->setFrameProcessingCompletionBlock(std::move(block));
}

void PXImageFilterGroup::useNextFrameForImageCapture() {
  if (terminalFilter_) terminalFilter_->useNextFrameForImageCapture();
}

ui::Image PXImageFilterGroup::newCGImageFromCurrentlyProcessedOutput() {
  return terminalFilter_ ? terminalFilter_->newCGImageFromCurrentlyProcessedOutput() : ui::Image();
}

void PXImageFilterGroup::forceProcessingAtSize(ui::Size frameSize) {
  // Walks filters_, not initialFilters_, so an initial filter that was never passed to addFilter()
  // is not resized.
  for (const auto& filter : filters_) filter->forceProcessingAtSize(frameSize);
}

void PXImageFilterGroup::forceProcessingAtSizeRespectingAspectRatio(ui::Size frameSize) {
  for (const auto& filter : filters_) filter->forceProcessingAtSizeRespectingAspectRatio(frameSize);
}

// Input side.

void PXImageFilterGroup::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) {
  for (const auto& filter : initialFilters_) {
    // Compared by pointer; when no filter is to be ignored the comparison is against null and
    // skips nothing. A skipped filter still gets framebuffers, sizes and rotations.
    if (filter != inputFilterToIgnoreForUpdates_) filter->newFrameReadyAtTime(frameTime, textureIndex);
  }
}

void PXImageFilterGroup::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                                             int64_t textureIndex) {
  for (const auto& filter : initialFilters_) filter->setInputFramebuffer(newInputFramebuffer, textureIndex);
}

void PXImageFilterGroup::setInputSize(ui::Size newSize, int64_t textureIndex) {
  for (const auto& filter : initialFilters_) filter->setInputSize(newSize, textureIndex);
}

void PXImageFilterGroup::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  for (const auto& filter : initialFilters_) filter->setInputRotation(newInputRotation, textureIndex);
}

void PXImageFilterGroup::endProcessing() {
  if (isEndProcessing_) return;
  // Set before the calls go out, so a call that comes back to the group while they run returns at
  // once.
  isEndProcessing_ = true;
  for (const auto& filter : initialFilters_) filter->endProcessing();
}

bool PXImageFilterGroup::wantsMonochromeInput() const {
  for (const auto& filter : initialFilters_) {
    // The initial filters share one input, so a single refusal decides for the group: answers of
    // true, true, false give false.
    if (!filter->wantsMonochromeInput()) return false;
  }
  return true;
}

void PXImageFilterGroup::setCurrentlyReceivingMonochromeInput(bool newValue) {
  for (const auto& filter : initialFilters_) filter->setCurrentlyReceivingMonochromeInput(newValue);
}

}  // namespace tessera
