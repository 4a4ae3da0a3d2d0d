// PXImageThresholdedNonMaximumSuppressionFilter: marks the local maxima of
// the red intensity that reach `threshold` (default 0.9).
//
// Plain form: a 3x3 test (as PXImageNonMaximumSuppressionFilter); the output
// is white at a kept maximum and black elsewhere.
//
// Packed form, for images whose intensity is a counter spread over three
// channels (blue x 65536 + green x 256 + red, each channel 0-1): the test
// covers a 5x5 window, and the output is (v x c, tl, tr, t), the decoded
// intensities of the centre (0 unless kept) and of three neighbours, each
// saturating in an 8-bit framebuffer.
//
// Thread-safety: as PXImage3x3TextureSamplingFilter; the threshold may be set
// from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageThresholdedNonMaximumSuppressionFilter : public PXImage3x3TextureSamplingFilter {
 public:
  using PXImage3x3TextureSamplingFilter::PXImage3x3TextureSamplingFilter;

  // The plain form.
  static std::shared_ptr<PXImageThresholdedNonMaximumSuppressionFilter> create();
  static std::shared_ptr<PXImageThresholdedNonMaximumSuppressionFilter> createWithPackedColorspace(
      bool inputUsesPackedColorspace);

  double threshold() const { return threshold_; }
  void setThreshold(double newValue);

 protected:
  void initWithPackedColorspace(bool inputUsesPackedColorspace);

  int32_t thresholdUniform_ = -1;
  double threshold_ = 0.9;
};

}  // namespace tessera
