/*
 * Chains a Gaussian blur into a toon filter and presents the pair as one filter. init() creates
 * both members, links them and marks where the group's input enters and its output leaves. Every
 * property call is forwarded to one of the two, so none of them may be used before init() has
 * created the members.
 */
#include "imaging/filters/stylize/PXImageSmoothToonFilter.h"

#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/stylize/PXImageToonFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageSmoothToonFilter> PXImageSmoothToonFilter::create() {
  auto filter = allocate<PXImageSmoothToonFilter>();
  filter->init();
  return filter;
}

void PXImageSmoothToonFilter::init() {
  blurFilter_ = PXImageGaussianBlurFilter::create();
  addFilter(blurFilter_);
  toonFilter_ = PXImageToonFilter::create();
  addFilter(toonFilter_);
  // The toon stage takes the blur's output as its input, so its outlines and colour steps are both
  // computed from the smoothed image.
  blurFilter_->addTarget(toonFilter_);
  // Only the blur receives the group's input. Listing the toon filter here as well would feed it
  // the unblurred image too.
  setInitialFilters({blurFilter_});
  setTerminalFilter(toonFilter_);

  // These setters dereference the members, so they have to follow the creation above.
  setBlurRadiusInPixels(2.0);
  setThreshold(0.2);
  setQuantizationLevels(10.0);
}

// Since nothing is cached here, a value changed directly through blurFilter() or toonFilter() also
// shows up in these getters.
double PXImageSmoothToonFilter::blurRadiusInPixels() const { return blurFilter_->blurRadiusInPixels(); }
void PXImageSmoothToonFilter::setBlurRadiusInPixels(double newValue) { blurFilter_->setBlurRadiusInPixels(newValue); }
double PXImageSmoothToonFilter::threshold() const { return toonFilter_->threshold(); }
void PXImageSmoothToonFilter::setThreshold(double newValue) { toonFilter_->setThreshold(newValue); }
double PXImageSmoothToonFilter::quantizationLevels() const { return toonFilter_->quantizationLevels(); }
void PXImageSmoothToonFilter::setQuantizationLevels(double newValue) { toonFilter_->setQuantizationLevels(newValue); }
// The texel size goes to the toon filter alone; it sets how far apart the edge samples lie and
// leaves the blur as it is.
double PXImageSmoothToonFilter::texelWidth() const { return toonFilter_->texelWidth(); }
void PXImageSmoothToonFilter::setTexelWidth(double newValue) { toonFilter_->setTexelWidth(newValue); }
double PXImageSmoothToonFilter::texelHeight() const { return toonFilter_->texelHeight(); }
void PXImageSmoothToonFilter::setTexelHeight(double newValue) { toonFilter_->setTexelHeight(newValue); }

PXIMAGE_REGISTER_FILTER(PXImageSmoothToonFilter,
                        {"setBlurRadiusInPixels:", &PXImageSmoothToonFilter::setBlurRadiusInPixels},
                        {"setThreshold:", &PXImageSmoothToonFilter::setThreshold},
                        {"setQuantizationLevels:", &PXImageSmoothToonFilter::setQuantizationLevels},
                        {"setTexelWidth:", &PXImageSmoothToonFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageSmoothToonFilter::setTexelHeight});

}  // namespace tessera
