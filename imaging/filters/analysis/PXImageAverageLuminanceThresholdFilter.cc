/*
 * Builds a group of two members that receive the same frame: one measures its luminosity, the
 * other draws it in black and white. No texture runs between them; the link is the measurement's
 * completion block, which turns each reading into the threshold member's level. The group's output
 * is the threshold member's alone.
 */
#include "imaging/filters/analysis/PXImageAverageLuminanceThresholdFilter.h"

#include "imaging/filters/analysis/PXImageLuminosity.h"
#include "imaging/filters/color/PXImageLuminanceThresholdFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageAverageLuminanceThresholdFilter> PXImageAverageLuminanceThresholdFilter::create() {
  auto group = allocate<PXImageAverageLuminanceThresholdFilter>();
  group->init();
  return group;
}

void PXImageAverageLuminanceThresholdFilter::init() {
  // The field starts at 0.0, which would put every level at 0 whatever was measured.
  setThresholdMultiplier(1.0);
  luminosityFilter_ = PXImageLuminosity::create();
  addFilter(luminosityFilter_);
  luminanceThresholdFilter_ = PXImageLuminanceThresholdFilter::create();
  addFilter(luminanceThresholdFilter_);

  // The luminosity member holds the block: it refers to the group and the
  // threshold member without keeping them.
  std::weak_ptr<PXImageAverageLuminanceThresholdFilter> weakSelf =
      std::static_pointer_cast<PXImageAverageLuminanceThresholdFilter>(shared_from_this());
  std::weak_ptr<PXImageLuminanceThresholdFilter> weakThreshold = luminanceThresholdFilter_;
  luminosityFilter_->setLuminosityProcessingFinishedBlock(
      [weakSelf, weakThreshold](double luminosity, const media::MediaTime&) {
        std::shared_ptr<PXImageAverageLuminanceThresholdFilter> self = weakSelf.lock();
        std::shared_ptr<PXImageLuminanceThresholdFilter> threshold = weakThreshold.lock();
        if (!self || !threshold) return;
        // The multiplier is read at each measurement, so a change applies from the next reading
        // on: 1.5 with a luminosity of 0.4 sets a level of 0.6.
        threshold->setThreshold(self->thresholdMultiplier() * luminosity);
      });

  // The luminosity comes first, so each frame is measured before it is drawn.
  setInitialFilters({luminosityFilter_, luminanceThresholdFilter_});
  setTerminalFilter(luminanceThresholdFilter_);
}

PXIMAGE_REGISTER_FILTER(PXImageAverageLuminanceThresholdFilter,
                        {"setThresholdMultiplier:", &PXImageAverageLuminanceThresholdFilter::setThresholdMultiplier});

}  // namespace tessera
