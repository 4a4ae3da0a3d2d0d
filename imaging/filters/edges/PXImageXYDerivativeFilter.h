// PXImageXYDerivativeFilter: the products of the grey image's derivatives that corner
// detection needs: (Ix², Iy², (Ix Iy + 1) / 2), each derivative the Prewitt
// sum times edgeStrength. The blue channel is 0.5 where the image is flat.
//
// Thread-safety: as PXImageSobelEdgeDetectionFilter.
#pragma once

#include <memory>

#include "imaging/filters/edges/PXImageSobelEdgeDetectionFilter.h"

namespace tessera {

class PXImageXYDerivativeFilter : public PXImageSobelEdgeDetectionFilter {
 public:
  using PXImageSobelEdgeDetectionFilter::PXImageSobelEdgeDetectionFilter;

  static std::shared_ptr<PXImageXYDerivativeFilter> create();
};

}  // namespace tessera
