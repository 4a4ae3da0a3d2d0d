// PXImageToonFilter: a cartoon look in one pass. Every colour channel is
// posterised to quantizationLevels steps, and pixels where the Sobel edge
// magnitude of the red channel over the 3x3 neighbourhood reaches threshold
// are painted black (alpha kept). The magnitude of a red step from 0 to 1 is
// 4; it never exceeds sqrt(20).
//
// Thread-safety: as PXImage3x3TextureSamplingFilter; the setters may be
// called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageToonFilter : public PXImage3x3TextureSamplingFilter {
 public:
  using PXImage3x3TextureSamplingFilter::PXImage3x3TextureSamplingFilter;

  // Threshold 0.2, 10 quantisation levels.
  static std::shared_ptr<PXImageToonFilter> create();

  double threshold() const { return threshold_; }
  void setThreshold(double newValue);
  double quantizationLevels() const { return quantizationLevels_; }
  void setQuantizationLevels(double newValue);

 protected:
  virtual void init();

  int32_t thresholdUniform_ = -1;
  int32_t quantizationLevelsUniform_ = -1;
  double threshold_ = 0.0;
  double quantizationLevels_ = 0.0;
};

}  // namespace tessera
