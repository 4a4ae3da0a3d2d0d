// PXImageNonMaximumSuppressionFilter: keeps a pixel's colour only where its
// red value is a local maximum of the 3x3 neighbourhood, black elsewhere.
// The test is strict towards the top, top-left, left and bottom-left
// neighbours and not towards the other four, so of two equal neighbouring
// maxima exactly one survives (the left one of a pair side by side, the
// upper one of a pair one above the other).
//
// Thread-safety: as PXImage3x3TextureSamplingFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageNonMaximumSuppressionFilter : public PXImage3x3TextureSamplingFilter {
 public:
  using PXImage3x3TextureSamplingFilter::PXImage3x3TextureSamplingFilter;

  static std::shared_ptr<PXImageNonMaximumSuppressionFilter> create();
};

}  // namespace tessera
