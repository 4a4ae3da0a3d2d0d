// PXImageLocalBinaryPatternFilter: the 8-bit pattern of neighbours at least as bright
// as the centre (bit 0 top right, then top, top left, left, bottom left,
// bottom, bottom right, right), as pattern / 255 in rgb.
//
// Thread-safety: as PXImage3x3TextureSamplingFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageLocalBinaryPatternFilter : public PXImage3x3TextureSamplingFilter {
 public:
  using PXImage3x3TextureSamplingFilter::PXImage3x3TextureSamplingFilter;

  static std::shared_ptr<PXImageLocalBinaryPatternFilter> create();
};

}  // namespace tessera
