// PXImageiOSBlurFilter: the frosted-glass look of translucent panels:
// desaturate, blur strongly at a reduced size, then compress the luminance
// towards mid grey. The saturation and blur members run at the input size
// divided by `downsampling`; the last member draws at the full input size,
// so the output keeps the input's size.
//
// Thread-safety: as PXImageFilterGroup; the setters may be called from any
// thread, the input calls run on the processing queue.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageGaussianBlurFilter;
class PXImageLuminanceRangeFilter;
class PXImageSaturationFilter;

class PXImageiOSBlurFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Blur radius 12, saturation 0.8, downsampling 4, range reduction 0.6.
  static std::shared_ptr<PXImageiOSBlurFilter> create();

  const std::shared_ptr<PXImageSaturationFilter>& saturationFilter() const { return saturationFilter_; }
  const std::shared_ptr<PXImageGaussianBlurFilter>& blurFilter() const { return blurFilter_; }
  const std::shared_ptr<PXImageLuminanceRangeFilter>& luminanceRangeFilter() const { return luminanceRangeFilter_; }

  double blurRadiusInPixels() const;
  void setBlurRadiusInPixels(double newValue);
  double saturation() const;
  void setSaturation(double newValue);
  double rangeReductionFactor() const;
  void setRangeReductionFactor(double newValue);
  // Above 1.0 the first two members run at the input size divided by it;
  // takes effect with the next input size.
  double downsampling() const { return downsampling_; }
  void setDownsampling(double newValue) { downsampling_ = newValue; }

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;

 protected:
  virtual void init();

  std::shared_ptr<PXImageSaturationFilter> saturationFilter_;
  std::shared_ptr<PXImageGaussianBlurFilter> blurFilter_;
  std::shared_ptr<PXImageLuminanceRangeFilter> luminanceRangeFilter_;
  double downsampling_ = 0.0;
};

}  // namespace tessera
