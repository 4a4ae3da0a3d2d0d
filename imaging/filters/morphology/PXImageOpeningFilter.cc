/*
 * Builds an opening as a two-member group: a frame enters the erosion, passes on to the dilation
 * and leaves from there. The erosion wipes out small bright specks, and the dilation grows what
 * survived back to about its former size.
 */
#include "imaging/filters/morphology/PXImageOpeningFilter.h"

#include "imaging/filters/morphology/PXImageDilationFilter.h"
#include "imaging/filters/morphology/PXImageErosionFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageOpeningFilter> PXImageOpeningFilter::create() { return createWithRadius(1); }

std::shared_ptr<PXImageOpeningFilter> PXImageOpeningFilter::createWithRadius(unsigned radius) {
  auto group = allocate<PXImageOpeningFilter>();
  group->initWithRadius(radius);
  return group;
}

void PXImageOpeningFilter::initWithRadius(unsigned radius) {
  erosionFilter_ = PXImageErosionFilter::createWithRadius(radius);
  addFilter(erosionFilter_);
  dilationFilter_ = PXImageDilationFilter::createWithRadius(radius);
  addFilter(dilationFilter_);
  // This link makes it an opening; the reverse link would make a closing. The order of the
  // addFilter calls does not set the path.
  erosionFilter_->addTarget(dilationFilter_);
  setInitialFilters({erosionFilter_});
  setTerminalFilter(dilationFilter_);
}

void PXImageOpeningFilter::setVerticalTexelSpacing(double newValue) {
  verticalTexelSpacing_ = newValue;
  erosionFilter_->setVerticalTexelSpacing(newValue);
  dilationFilter_->setVerticalTexelSpacing(newValue);
}

// Both members must exist by now, so initWithRadius comes first. Unequal spacing would let the
// dilation grow shapes by more or less than the erosion shrank them.
void PXImageOpeningFilter::setHorizontalTexelSpacing(double newValue) {
  horizontalTexelSpacing_ = newValue;
  erosionFilter_->setHorizontalTexelSpacing(newValue);
  dilationFilter_->setHorizontalTexelSpacing(newValue);
}

PXIMAGE_REGISTER_FILTER(PXImageOpeningFilter,
                        {"setVerticalTexelSpacing:", &PXImageOpeningFilter::setVerticalTexelSpacing},
                        {"setHorizontalTexelSpacing:", &PXImageOpeningFilter::setHorizontalTexelSpacing});

}  // namespace tessera
