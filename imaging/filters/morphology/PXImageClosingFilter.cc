/*
 * Builds a closing as a two-member group: a frame enters the dilation, passes on to the erosion
 * and leaves from there, so dark specks smaller than the window fill in. Both members read red and
 * write opaque grey.
 */
#include "imaging/filters/morphology/PXImageClosingFilter.h"

#include "imaging/filters/morphology/PXImageDilationFilter.h"
#include "imaging/filters/morphology/PXImageErosionFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageClosingFilter> PXImageClosingFilter::create() { return createWithRadius(1); }

std::shared_ptr<PXImageClosingFilter> PXImageClosingFilter::createWithRadius(unsigned radius) {
  auto group = allocate<PXImageClosingFilter>();
  group->initWithRadius(radius);
  return group;
}

// Members are added erosion first, but addTarget and the initial and terminal filters set the
// path. One radius serves both, so they clamp alike: 6 becomes four steps in each.
void PXImageClosingFilter::initWithRadius(unsigned radius) {
  erosionFilter_ = PXImageErosionFilter::createWithRadius(radius);
  addFilter(erosionFilter_);
  dilationFilter_ = PXImageDilationFilter::createWithRadius(radius);
  addFilter(dilationFilter_);
  dilationFilter_->addTarget(erosionFilter_);
  setInitialFilters({dilationFilter_});
  setTerminalFilter(erosionFilter_);
}

// Needs both members, so initWithRadius must come first. Equal spacing keeps the two windows the
// same size.
void PXImageClosingFilter::setVerticalTexelSpacing(double newValue) {
  verticalTexelSpacing_ = newValue;
  erosionFilter_->setVerticalTexelSpacing(newValue);
  dilationFilter_->setVerticalTexelSpacing(newValue);
}

void PXImageClosingFilter::setHorizontalTexelSpacing(double newValue) {
  horizontalTexelSpacing_ = newValue;
  erosionFilter_->setHorizontalTexelSpacing(newValue);
  dilationFilter_->setHorizontalTexelSpacing(newValue);
}

PXIMAGE_REGISTER_FILTER(PXImageClosingFilter,
                        {"setVerticalTexelSpacing:", &PXImageClosingFilter::setVerticalTexelSpacing},
                        {"setHorizontalTexelSpacing:", &PXImageClosingFilter::setHorizontalTexelSpacing});

}  // namespace tessera
