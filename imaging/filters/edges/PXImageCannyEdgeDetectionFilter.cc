/*
 * Finds thin edges by chaining five filters inside one group: grey, blur, directional Sobel,
 * non-maximum suppression, weak-pixel inclusion. init() creates the members, links them in that
 * order and then sets the defaults through the group's own setters. The group stores no parameter
 * itself; each property is read from and written to the member that uses it. The accessors
 * therefore need init() to have run, which create() sees to.
 */
#include "imaging/filters/edges/PXImageCannyEdgeDetectionFilter.h"

#include "imaging/filters/blur/PXImageSingleComponentGaussianBlurFilter.h"
#include "imaging/filters/color/PXImageGrayscaleFilter.h"
#include "imaging/filters/edges/PXImageDirectionalNonMaximumSuppressionFilter.h"
#include "imaging/filters/edges/PXImageDirectionalSobelEdgeDetectionFilter.h"
#include "imaging/filters/edges/PXImageWeakPixelInclusionFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageCannyEdgeDetectionFilter> PXImageCannyEdgeDetectionFilter::create() {
  auto group = allocate<PXImageCannyEdgeDetectionFilter>();
  group->init();
  return group;
}

// Membership and data flow are separate here: addFilter() puts a filter in the group, while
// addTarget() decides whose output it reads. A new stage needs both, and the links on either side
// of it changed.
void PXImageCannyEdgeDetectionFilter::init() {
  luminanceFilter_ = PXImageGrayscaleFilter::create();
  addFilter(luminanceFilter_);
  blurFilter_ = PXImageSingleComponentGaussianBlurFilter::create();
  addFilter(blurFilter_);
  edgeDetectionFilter_ = PXImageDirectionalSobelEdgeDetectionFilter::create();
  addFilter(edgeDetectionFilter_);
  nonMaximumSuppressionFilter_ = PXImageDirectionalNonMaximumSuppressionFilter::create();
  addFilter(nonMaximumSuppressionFilter_);
  weakPixelInclusionFilter_ = PXImageWeakPixelInclusionFilter::create();
  addFilter(weakPixelInclusionFilter_);

  luminanceFilter_->addTarget(blurFilter_);
  blurFilter_->addTarget(edgeDetectionFilter_);
  // These two must stay neighbours: the suppression decodes the direction that the Sobel stage
  // packs into green and blue.
  edgeDetectionFilter_->addTarget(nonMaximumSuppressionFilter_);
  nonMaximumSuppressionFilter_->addTarget(weakPixelInclusionFilter_);
  // Input enters at the grey stage and the group's result is taken from the last one, so a stage
  // put at either end has to be named here as well.
  setInitialFilters({luminanceFilter_});
  setTerminalFilter(weakPixelInclusionFilter_);

  // The setters dereference the members, so they come after the creation above.
  setBlurRadiusInPixels(2.0);
  setBlurTexelSpacingMultiplier(1.0);
  // Replaces the suppression filter's own default of 0.5. With 0.1 and 0.4, a ridge of magnitude
  // 0.25 lies halfway and gets weight 0.5.
  setUpperThreshold(0.4);
  setLowerThreshold(0.1);
}

double PXImageCannyEdgeDetectionFilter::blurRadiusInPixels() const { return blurFilter_->blurRadiusInPixels(); }
void PXImageCannyEdgeDetectionFilter::setBlurRadiusInPixels(double newValue) {
  blurFilter_->setBlurRadiusInPixels(newValue);
}
double PXImageCannyEdgeDetectionFilter::blurTexelSpacingMultiplier() const {
  return blurFilter_->texelSpacingMultiplier();
}
void PXImageCannyEdgeDetectionFilter::setBlurTexelSpacingMultiplier(double newValue) {
  blurFilter_->setTexelSpacingMultiplier(newValue);
}
// Reads the member, so a threshold changed directly through nonMaximumSuppressionFilter() shows up
// here too.
double PXImageCannyEdgeDetectionFilter::upperThreshold() const {
  return nonMaximumSuppressionFilter_->upperThreshold();
}
void PXImageCannyEdgeDetectionFilter::setUpperThreshold(double newValue) {
  nonMaximumSuppressionFilter_->setUpperThreshold(newValue);
}
double PXImageCannyEdgeDetectionFilter::lowerThreshold() const {
  return nonMaximumSuppressionFilter_->lowerThreshold();
}
void PXImageCannyEdgeDetectionFilter::setLowerThreshold(double newValue) {
  nonMaximumSuppressionFilter_->setLowerThreshold(newValue);
}
double PXImageCannyEdgeDetectionFilter::texelWidth() const { return edgeDetectionFilter_->texelWidth(); }
// Reaches the Sobel stage alone; the suppression stage has a texel step of its own, which this
// leaves as it is.
void PXImageCannyEdgeDetectionFilter::setTexelWidth(double newValue) { edgeDetectionFilter_->setTexelWidth(newValue); }
double PXImageCannyEdgeDetectionFilter::texelHeight() const { return edgeDetectionFilter_->texelHeight(); }
void PXImageCannyEdgeDetectionFilter::setTexelHeight(double newValue) {
  edgeDetectionFilter_->setTexelHeight(newValue);
}

PXIMAGE_REGISTER_FILTER(PXImageCannyEdgeDetectionFilter,
                        {"setBlurRadiusInPixels:", &PXImageCannyEdgeDetectionFilter::setBlurRadiusInPixels},
                        {"setBlurTexelSpacingMultiplier:",
                         &PXImageCannyEdgeDetectionFilter::setBlurTexelSpacingMultiplier},
                        {"setUpperThreshold:", &PXImageCannyEdgeDetectionFilter::setUpperThreshold},
                        {"setLowerThreshold:", &PXImageCannyEdgeDetectionFilter::setLowerThreshold},
                        {"setTexelWidth:", &PXImageCannyEdgeDetectionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageCannyEdgeDetectionFilter::setTexelHeight});

}  // namespace tessera
