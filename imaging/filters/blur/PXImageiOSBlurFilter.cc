/*
 * Chains saturation, blur and luminance range filters, with the first taking the group's input and
 * the last giving its output. The property accessors forward to the member that owns the value;
 * downsampling alone is kept here. It acts when an input size arrives, by forcing a reduced size
 * on the first filter and the full size on the last.
 */
#include "imaging/filters/blur/PXImageiOSBlurFilter.h"

#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/color/PXImageLuminanceRangeFilter.h"
#include "imaging/filters/color/PXImageSaturationFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageiOSBlurFilter> PXImageiOSBlurFilter::create() {
  auto group = allocate<PXImageiOSBlurFilter>();
  group->init();
  return group;
}

void PXImageiOSBlurFilter::init() {
  saturationFilter_ = PXImageSaturationFilter::create();
  addFilter(saturationFilter_);
  blurFilter_ = PXImageGaussianBlurFilter::create();
  addFilter(blurFilter_);
  luminanceRangeFilter_ = PXImageLuminanceRangeFilter::create();
  addFilter(luminanceRangeFilter_);
  saturationFilter_->addTarget(blurFilter_);
  blurFilter_->addTarget(luminanceRangeFilter_);
  setInitialFilters({saturationFilter_});
  setTerminalFilter(luminanceRangeFilter_);

  // The radius counts pixels of the image the blur works on: 12 at downsampling 4 spans about 48
  // pixels of the input.
  setBlurRadiusInPixels(12.0);
  setSaturation(0.8);
  // Merely stored, so it has to be in place before the first input size.
  setDownsampling(4.0);
  setRangeReductionFactor(0.6);
}

double PXImageiOSBlurFilter::blurRadiusInPixels() const { return blurFilter_->blurRadiusInPixels(); }

void PXImageiOSBlurFilter::setBlurRadiusInPixels(double newValue) { blurFilter_->setBlurRadiusInPixels(newValue); }

double PXImageiOSBlurFilter::saturation() const { return saturationFilter_->saturation(); }

void PXImageiOSBlurFilter::setSaturation(double newValue) { saturationFilter_->setSaturation(newValue); }

double PXImageiOSBlurFilter::rangeReductionFactor() const { return luminanceRangeFilter_->rangeReductionFactor(); }

void PXImageiOSBlurFilter::setRangeReductionFactor(double newValue) {
  luminanceRangeFilter_->setRangeReductionFactor(newValue);
}

void PXImageiOSBlurFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  if (downsampling_ > 1.0) {
    // The forced sizes describe output, hence the rotation first: 1920 x 1080 turned by a quarter
    // becomes 1080 x 1920, and downsampling 4 gives 270 x 480.
    const ui::Size rotatedSize = saturationFilter_->rotatedSize(newSize, textureIndex);
    saturationFilter_->forceProcessingAtSize(
        ui::Size{rotatedSize.width / downsampling_, rotatedSize.height / downsampling_});
    // Without this the last filter would draw at the small size it receives from the blur.
    luminanceRangeFilter_->forceProcessingAtSize(rotatedSize);
  }
  // Comes last so that the forced sizes are already set when the group handles the new size.
  PXImageFilterGroup::setInputSize(newSize, textureIndex);
}

PXIMAGE_REGISTER_FILTER(PXImageiOSBlurFilter,
                        {"setBlurRadiusInPixels:", &PXImageiOSBlurFilter::setBlurRadiusInPixels},
                        {"setSaturation:", &PXImageiOSBlurFilter::setSaturation},
                        {"setRangeReductionFactor:", &PXImageiOSBlurFilter::setRangeReductionFactor},
                        {"setDownsampling:", &PXImageiOSBlurFilter::setDownsampling});

}  // namespace tessera
