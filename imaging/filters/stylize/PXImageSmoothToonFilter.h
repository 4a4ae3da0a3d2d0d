// PXImageSmoothToonFilter: the toon look without the speckle. A Gaussian blur
// first, so that noise makes no edges, then the toon filter. The properties
// hold no state of their own: each reads and writes a member.
//
// Thread-safety: as PXImageFilterGroup; the properties may be set from any
// thread (changing the blur radius builds shaders on the processing queue).
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageGaussianBlurFilter;
class PXImageToonFilter;

class PXImageSmoothToonFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Blur radius 2, threshold 0.2, 10 quantisation levels.
  static std::shared_ptr<PXImageSmoothToonFilter> create();

  // The blur's radius in pixels.
  double blurRadiusInPixels() const;
  void setBlurRadiusInPixels(double newValue);
  // The toon filter's edge threshold, quantisation and texel size.
  double threshold() const;
  void setThreshold(double newValue);
  double quantizationLevels() const;
  void setQuantizationLevels(double newValue);
  double texelWidth() const;
  void setTexelWidth(double newValue);
  double texelHeight() const;
  void setTexelHeight(double newValue);

  const std::shared_ptr<PXImageGaussianBlurFilter>& blurFilter() const { return blurFilter_; }
  const std::shared_ptr<PXImageToonFilter>& toonFilter() const { return toonFilter_; }

 protected:
  virtual void init();

  std::shared_ptr<PXImageGaussianBlurFilter> blurFilter_;
  std::shared_ptr<PXImageToonFilter> toonFilter_;
};

}  // namespace tessera
