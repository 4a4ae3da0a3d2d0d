/*
 * Builds an opening that treats each channel on its own: a frame goes through the erosion, then
 * the dilation, both made with one radius.
 */
#include "imaging/filters/morphology/PXImageRGBOpeningFilter.h"

#include "imaging/filters/morphology/PXImageRGBDilationFilter.h"
#include "imaging/filters/morphology/PXImageRGBErosionFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageRGBOpeningFilter> PXImageRGBOpeningFilter::create() { return createWithRadius(1); }

std::shared_ptr<PXImageRGBOpeningFilter> PXImageRGBOpeningFilter::createWithRadius(unsigned radius) {
  auto group = allocate<PXImageRGBOpeningFilter>();
  group->initWithRadius(radius);
  return group;
}

void PXImageRGBOpeningFilter::initWithRadius(unsigned radius) {
  erosionFilter_ = PXImageRGBErosionFilter::createWithRadius(radius);
  addFilter(erosionFilter_);
  dilationFilter_ = PXImageRGBDilationFilter::createWithRadius(radius);
  addFilter(dilationFilter_);
  // The erosion has to feed the dilation: bright specks must be gone before anything is grown, or
  // the dilation would enlarge them and the erosion only shrink them back.
  erosionFilter_->addTarget(dilationFilter_);
  setInitialFilters({erosionFilter_});
  setTerminalFilter(dilationFilter_);
}

PXIMAGE_REGISTER_FILTER(PXImageRGBOpeningFilter);

}  // namespace tessera
