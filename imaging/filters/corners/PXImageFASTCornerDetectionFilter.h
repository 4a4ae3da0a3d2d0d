// PXImageFASTCornerDetectionFilter: a placeholder for a FAST detector. The
// group has no members: a frame given to it goes nowhere and it produces no
// output. The member slots stay empty.
//
// Thread-safety: as PXImageFilterGroup.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilterGroup.h"

namespace tessera {

class PXImageGrayscaleFilter;
class PXImage3x3TextureSamplingFilter;
class PXImageNonMaximumSuppressionFilter;

class PXImageFASTCornerDetectionFilter : public PXImageFilterGroup {
 public:
  using PXImageFilterGroup::PXImageFilterGroup;

  // Variant 1.
  static std::shared_ptr<PXImageFASTCornerDetectionFilter> create();
  // The variant is accepted and not used.
  static std::shared_ptr<PXImageFASTCornerDetectionFilter> createWithFASTDetectorVariant(int detectorType);

  const std::shared_ptr<PXImageGrayscaleFilter>& luminanceReductionFilter() const { return luminanceReductionFilter_; }
  const std::shared_ptr<PXImage3x3TextureSamplingFilter>& featureDetectionFilter() const {
    return featureDetectionFilter_;
  }
  const std::shared_ptr<PXImageNonMaximumSuppressionFilter>& nonMaximumSuppressionFilter() const {
    return nonMaximumSuppressionFilter_;
  }

 protected:
  std::shared_ptr<PXImageGrayscaleFilter> luminanceReductionFilter_;
  std::shared_ptr<PXImage3x3TextureSamplingFilter> featureDetectionFilter_;
  std::shared_ptr<PXImageNonMaximumSuppressionFilter> nonMaximumSuppressionFilter_;
};

}  // namespace tessera
