// PXImageDirectionalSobelEdgeDetectionFilter: the Sobel gradient of the red channel as
// (magnitude, dx, dy, 1), the direction snapped to one of eight and stored
// as (d + 1) / 2 per axis, for the directional non-maximum suppression.
//
// Thread-safety: as PXImage3x3TextureSamplingFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageDirectionalSobelEdgeDetectionFilter : public PXImage3x3TextureSamplingFilter {
 public:
  using PXImage3x3TextureSamplingFilter::PXImage3x3TextureSamplingFilter;

  static std::shared_ptr<PXImageDirectionalSobelEdgeDetectionFilter> create();
};

}  // namespace tessera
