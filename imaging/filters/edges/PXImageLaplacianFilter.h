// PXImageLaplacianFilter: a 3x3 Laplacian, kernel rows (0.5, 1, 0.5),
// (1, -6, 1), (0.5, 1, 0.5), on each colour channel, offset by 0.5 so that
// flat areas come out mid-grey; alpha is the centre's.
//
// Thread-safety: as PXImage3x3ConvolutionFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageLaplacianFilter : public PXImage3x3ConvolutionFilter {
 public:
  using PXImage3x3ConvolutionFilter::PXImage3x3ConvolutionFilter;

  static std::shared_ptr<PXImageLaplacianFilter> create();
};

}  // namespace tessera
