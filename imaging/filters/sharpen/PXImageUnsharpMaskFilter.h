// PXImageUnsharpMaskFilter: sharpens by pushing each colour away from a
// Gaussian blur of the image: colour x intensity + blurred x (1 -
// intensity). Intensity 1 returns the input; above 1 sharpens. Alpha comes
// from the input.
//
// Thread-safety: as PXImageFilterGroup; the setters may be called from any
// thread.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageGaussianBlurFilter;
class PXImageTwoInputFilter;

class PXImageUnsharpMaskFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Intensity 1, blur radius 4.
  static std::shared_ptr<PXImageUnsharpMaskFilter> create();

  const std::shared_ptr<PXImageGaussianBlurFilter>& blurFilter() const { return blurFilter_; }
  const std::shared_ptr<PXImageTwoInputFilter>& unsharpMaskFilter() const { return unsharpMaskFilter_; }

  double blurRadiusInPixels() const;
  void setBlurRadiusInPixels(double newValue);
  double intensity() const { return intensity_; }
  void setIntensity(double newValue);

 protected:
  virtual void init();

  std::shared_ptr<PXImageGaussianBlurFilter> blurFilter_;
  std::shared_ptr<PXImageTwoInputFilter> unsharpMaskFilter_;
  double intensity_ = 0.0;
};

}  // namespace tessera
