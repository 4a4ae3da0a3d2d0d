// PXImageCannyEdgeDetectionFilter: one-pixel-wide edges: grey, blurred
// single-component, directional Sobel, directional non-maximum suppression
// between the two thresholds, then weak-pixel inclusion. The properties are
// those of the members (read from and written to them).
//
// Thread-safety: as PXImageFilterGroup; the setters may be called from any
// thread.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageGrayscaleFilter;
class PXImageSingleComponentGaussianBlurFilter;
class PXImageDirectionalSobelEdgeDetectionFilter;
class PXImageDirectionalNonMaximumSuppressionFilter;
class PXImageWeakPixelInclusionFilter;

class PXImageCannyEdgeDetectionFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Blur radius 2 pixels, spacing 1, thresholds 0.4 and 0.1.
  static std::shared_ptr<PXImageCannyEdgeDetectionFilter> create();

  double blurRadiusInPixels() const;
  void setBlurRadiusInPixels(double newValue);
  double blurTexelSpacingMultiplier() const;
  void setBlurTexelSpacingMultiplier(double newValue);
  double upperThreshold() const;
  void setUpperThreshold(double newValue);
  double lowerThreshold() const;
  void setLowerThreshold(double newValue);
  double texelWidth() const;
  void setTexelWidth(double newValue);
  double texelHeight() const;
  void setTexelHeight(double newValue);

  const std::shared_ptr<PXImageDirectionalNonMaximumSuppressionFilter>& nonMaximumSuppressionFilter() const {
    return nonMaximumSuppressionFilter_;
  }

 protected:
  virtual void init();

  std::shared_ptr<PXImageGrayscaleFilter> luminanceFilter_;
  std::shared_ptr<PXImageSingleComponentGaussianBlurFilter> blurFilter_;
  std::shared_ptr<PXImageDirectionalSobelEdgeDetectionFilter> edgeDetectionFilter_;
  std::shared_ptr<PXImageDirectionalNonMaximumSuppressionFilter> nonMaximumSuppressionFilter_;
  std::shared_ptr<PXImageWeakPixelInclusionFilter> weakPixelInclusionFilter_;
};

}  // namespace tessera
