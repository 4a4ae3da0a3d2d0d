/*
 * Makes the group with allocate alone: create() forwards to the variant factory with 1, the
 * variant number is left unnamed because nothing reads it, and no init step follows to add or
 * connect filters.
 */
#include "imaging/filters/corners/PXImageFASTCornerDetectionFilter.h"

#include "imaging/filters/color/PXImageGrayscaleFilter.h"
#include "imaging/filters/corners/PXImageNonMaximumSuppressionFilter.h"
#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

std::shared_ptr<PXImageFASTCornerDetectionFilter> PXImageFASTCornerDetectionFilter::create() {
  return createWithFASTDetectorVariant(1);
}

std::shared_ptr<PXImageFASTCornerDetectionFilter> PXImageFASTCornerDetectionFilter::createWithFASTDetectorVariant(
    int) {
  return allocate<PXImageFASTCornerDetectionFilter>();
}

PXIMAGE_REGISTER_FILTER(PXImageFASTCornerDetectionFilter);

}  // namespace tessera
