/*
 * Wires a low-pass filter and a difference blend into one group, so that the blend compares each
 * frame with the running average. The group keeps no strength of its own: both accessors go to the
 * low-pass member, which init() must have created first.
 */
#include "imaging/filters/temporal/PXImageHighPassFilter.h"

#include "imaging/filters/blend/PXImageDifferenceBlendFilter.h"
#include "imaging/filters/temporal/PXImageLowPassFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageHighPassFilter> PXImageHighPassFilter::create() {
  auto group = allocate<PXImageHighPassFilter>();
  group->init();
  return group;
}

void PXImageHighPassFilter::init() {
  lowPassFilter_ = PXImageLowPassFilter::create();
  addFilter(lowPassFilter_);
  differenceBlendFilter_ = PXImageDifferenceBlendFilter::create();
  addFilter(differenceBlendFilter_);
  // The input at the difference's input 0, the average at its input 1.
  lowPassFilter_->addTarget(differenceBlendFilter_, 1);
  // Both members take the group's input directly, so the blend gets the raw frame as well as the
  // average.
  setInitialFilters({lowPassFilter_, differenceBlendFilter_});
  setTerminalFilter(differenceBlendFilter_);
  setFilterStrength(0.5);
}

double PXImageHighPassFilter::filterStrength() const { return lowPassFilter_->filterStrength(); }

// At 0.5, a pixel settled at 0.2 that jumps to 1.0 averages to 0.6, so the difference shows 0.4.
void PXImageHighPassFilter::setFilterStrength(double newValue) { lowPassFilter_->setFilterStrength(newValue); }

PXIMAGE_REGISTER_FILTER(PXImageHighPassFilter, {"setFilterStrength:", &PXImageHighPassFilter::setFilterStrength});

}  // namespace tessera
