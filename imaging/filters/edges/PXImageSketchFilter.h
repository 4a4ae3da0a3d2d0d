// PXImageSketchFilter: a pencil look: 1 - the Sobel magnitude times
// edgeStrength, so edges are dark on white.
//
// Thread-safety: as PXImageSobelEdgeDetectionFilter.
#pragma once

#include <memory>

#include "imaging/filters/edges/PXImageSobelEdgeDetectionFilter.h"

namespace tessera {

class PXImageSketchFilter : public PXImageSobelEdgeDetectionFilter {
 public:
  using PXImageSobelEdgeDetectionFilter::PXImageSobelEdgeDetectionFilter;

  static std::shared_ptr<PXImageSketchFilter> create();
};

}  // namespace tessera
