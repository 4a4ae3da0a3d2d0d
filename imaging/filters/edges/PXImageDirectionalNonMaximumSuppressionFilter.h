// PXImageDirectionalNonMaximumSuppressionFilter: thins the directional Sobel
// output (magnitude, dx, dy) to one-pixel ridges: a pixel stays when its
// magnitude is at least that of both neighbours along its gradient
// direction, weighted by smoothstep(lowerThreshold, upperThreshold, m).
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageTexelStep.h"

namespace tessera {

class PXImageDirectionalNonMaximumSuppressionFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Upper threshold 0.5, lower 0.1, texel step of one pixel.
  static std::shared_ptr<PXImageDirectionalNonMaximumSuppressionFilter> create();

  void setupFilterForSize(ui::Size filterFrameSize) override;

  // Setting either fixes the texel step for good.
  double texelWidth() const { return texelStep_.width(); }
  void setTexelWidth(double newValue);
  double texelHeight() const { return texelStep_.height(); }
  void setTexelHeight(double newValue);
  double upperThreshold() const { return upperThreshold_; }
  void setUpperThreshold(double newValue);
  double lowerThreshold() const { return lowerThreshold_; }
  void setLowerThreshold(double newValue);

 protected:
  virtual void init();

  int32_t texelWidthUniform_ = -1;
  int32_t texelHeightUniform_ = -1;
  int32_t upperThresholdUniform_ = -1;
  int32_t lowerThresholdUniform_ = -1;
  PXImageTexelStep texelStep_;
  double upperThreshold_ = 0.5;
  double lowerThreshold_ = 0.1;
};

}  // namespace tessera
