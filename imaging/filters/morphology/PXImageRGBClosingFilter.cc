/*
 * Builds a closing that treats each channel on its own: a frame goes through the dilation, then
 * the erosion, both made with one radius.
 */
#include "imaging/filters/morphology/PXImageRGBClosingFilter.h"

#include "imaging/filters/morphology/PXImageRGBDilationFilter.h"
#include "imaging/filters/morphology/PXImageRGBErosionFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageRGBClosingFilter> PXImageRGBClosingFilter::create() { return createWithRadius(1); }

std::shared_ptr<PXImageRGBClosingFilter> PXImageRGBClosingFilter::createWithRadius(unsigned radius) {
  auto group = allocate<PXImageRGBClosingFilter>();
  group->initWithRadius(radius);
  return group;
}

void PXImageRGBClosingFilter::initWithRadius(unsigned radius) {
  erosionFilter_ = PXImageRGBErosionFilter::createWithRadius(radius);
  addFilter(erosionFilter_);
  dilationFilter_ = PXImageRGBDilationFilter::createWithRadius(radius);
  addFilter(dilationFilter_);
  // The dilation has to feed the erosion: it fills dark gaps first, and the erosion then pulls the
  // spread bright edges back by the same number of steps.
  dilationFilter_->addTarget(erosionFilter_);
  setInitialFilters({dilationFilter_});
  setTerminalFilter(erosionFilter_);
}

PXIMAGE_REGISTER_FILTER(PXImageRGBClosingFilter);

}  // namespace tessera
