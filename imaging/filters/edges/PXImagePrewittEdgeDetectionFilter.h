// PXImagePrewittEdgeDetectionFilter: the length of the Prewitt gradient (neighbours weighted
// 1 instead of Sobel's 1-2-1) of the grey image, times edgeStrength.
//
// Thread-safety: as PXImageSobelEdgeDetectionFilter.
#pragma once

#include <memory>

#include "imaging/filters/edges/PXImageSobelEdgeDetectionFilter.h"

namespace tessera {

class PXImagePrewittEdgeDetectionFilter : public PXImageSobelEdgeDetectionFilter {
 public:
  using PXImageSobelEdgeDetectionFilter::PXImageSobelEdgeDetectionFilter;

  static std::shared_ptr<PXImagePrewittEdgeDetectionFilter> create();
};

}  // namespace tessera
