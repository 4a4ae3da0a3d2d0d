// PXImageWeakPixelInclusionFilter: the last Canny step: keeps a pixel (1) when it is
// above 0.01 and its 3x3 neighbourhood sums to at least 1.5, so a weak edge
// survives next to a strong one and isolated specks drop out.
//
// Thread-safety: as PXImage3x3TextureSamplingFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageWeakPixelInclusionFilter : public PXImage3x3TextureSamplingFilter {
 public:
  using PXImage3x3TextureSamplingFilter::PXImage3x3TextureSamplingFilter;

  static std::shared_ptr<PXImageWeakPixelInclusionFilter> create();
};

}  // namespace tessera
