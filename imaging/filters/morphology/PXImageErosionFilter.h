// PXImageErosionFilter: the darkest red value (as opaque grey) over a square window of
// 2 x radius + 1 pixels, as a pass down the columns and one along the rows.
// Radius 0 acts as 1 and anything above 4 as 4.
//
// Thread-safety: as PXImageTwoPassTextureSamplingFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoPassTextureSamplingFilter.h"

namespace tessera {

class PXImageErosionFilter : public PXImageTwoPassTextureSamplingFilter {
 public:
  using PXImageTwoPassTextureSamplingFilter::PXImageTwoPassTextureSamplingFilter;

  // Radius 1.
  static std::shared_ptr<PXImageErosionFilter> create();
  static std::shared_ptr<PXImageErosionFilter> createWithRadius(unsigned radius);

 protected:
  // Every tap lies a whole number of steps from the centre.
  bool tapsAtWholeSteps() const override { return true; }
};

}  // namespace tessera
