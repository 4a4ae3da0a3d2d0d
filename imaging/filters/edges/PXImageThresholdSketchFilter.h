// PXImageThresholdSketchFilter: black lines on white: 0 where the Sobel
// magnitude of the grey image, times edgeStrength, reaches `threshold`, 1
// elsewhere.
//
// Thread-safety: as PXImageSobelEdgeDetectionFilter.
#pragma once

#include <memory>

#include "imaging/filters/edges/PXImageThresholdEdgeDetectionFilter.h"

namespace tessera {

class PXImageThresholdSketchFilter : public PXImageThresholdEdgeDetectionFilter {
 public:
  using PXImageThresholdEdgeDetectionFilter::PXImageThresholdEdgeDetectionFilter;

  // Threshold 0.25, edge strength 1.0.
  static std::shared_ptr<PXImageThresholdSketchFilter> create();
};

}  // namespace tessera
