// PXImageEmbossFilter: a relief look through a 3x3 convolution whose kernel
// follows `intensity` i: rows (-2i, -i, 0), (-i, 1, i), (0, i, 2i). The
// kernel sums to 1, so flat areas keep their colour; intensity 0 gives the
// identity. Alpha is the centre's.
//
// Thread-safety: as PXImage3x3ConvolutionFilter; the setter may be called
// from any thread.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageEmbossFilter : public PXImage3x3ConvolutionFilter {
 public:
  using PXImage3x3ConvolutionFilter::PXImage3x3ConvolutionFilter;

  // Intensity 1.0.
  static std::shared_ptr<PXImageEmbossFilter> create();

  double intensity() const { return intensity_; }
  // Stores the intensity and sets the kernel from it.
  void setIntensity(double newValue);

 protected:
  virtual void init();

  double intensity_ = 0.0;
};

}  // namespace tessera
