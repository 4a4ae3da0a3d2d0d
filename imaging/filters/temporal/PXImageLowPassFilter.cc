/*
 * Averages frames through a feedback loop: the dissolve mixes the new frame with an earlier
 * result, and its output goes both to the group's targets and into a buffer that feeds its second
 * input. The loop exists only as target links between the two members, so init() makes it,
 * addTarget() restores it and the destructor cuts it.
 */
#include "imaging/filters/temporal/PXImageLowPassFilter.h"

#include <algorithm>

#include "imaging/filters/blend/PXImageDissolveBlendFilter.h"
#include "imaging/filters/temporal/PXImageBuffer.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageLowPassFilter> PXImageLowPassFilter::create() {
  auto group = allocate<PXImageLowPassFilter>();
  group->init();
  return group;
}

void PXImageLowPassFilter::init() {
  dissolveBlendFilter_ = PXImageDissolveBlendFilter::create();
  addFilter(dissolveBlendFilter_);
  bufferFilter_ = PXImageBuffer::create();
  addFilter(bufferFilter_);
  // With the buffer's size of 1, output 1 is passed back at once and again when output 2 arrives.
  // Frames 2 and 3 therefore both mix with output 1, and frame 4 with output 2.
  bufferFilter_->addTarget(dissolveBlendFilter_, 1);
  dissolveBlendFilter_->addTarget(bufferFilter_);
  // Each new frame draws at once, with whatever the buffer last fed back.
  dissolveBlendFilter_->disableSecondFrameCheck();
  setInitialFilters({dissolveBlendFilter_});
  setTerminalFilter(dissolveBlendFilter_);
  setFilterStrength(0.5);
}

PXImageLowPassFilter::~PXImageLowPassFilter() {
  // The buffer and the dissolve hold each other as targets.
  if (bufferFilter_) bufferFilter_->removeAllTargets();
}

double PXImageLowPassFilter::filterStrength() const { return dissolveBlendFilter_->mix(); }

void PXImageLowPassFilter::setFilterStrength(double newValue) { dissolveBlendFilter_->setMix(newValue); }

void PXImageLowPassFilter::addTarget(const std::shared_ptr<PXImageInput>& newTarget) {
  if (!newTarget) return;
  // Goes through the overload below so that the feedback link is checked here too.
  addTarget(newTarget, newTarget->nextAvailableTextureIndex());
  if (newTarget->shouldIgnoreUpdatesToThisTarget()) setTargetToIgnoreForUpdates(newTarget);
}

void PXImageLowPassFilter::addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) {
  PXImageFilterGroup::addTarget(newTarget, textureLocation);
  if (terminalFilter_ == dissolveBlendFilter_) {
    const auto targets = dissolveBlendFilter_->targets();
    // The search keeps the buffer from being added twice when the link is still there.
    if (std::find(targets.begin(), targets.end(), bufferFilter_) == targets.end()) {
      dissolveBlendFilter_->addTarget(bufferFilter_, 1);
    }
  }
}

PXIMAGE_REGISTER_FILTER(PXImageLowPassFilter, {"setFilterStrength:", &PXImageLowPassFilter::setFilterStrength});

}  // namespace tessera
