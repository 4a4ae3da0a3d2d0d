// PXImageBoxBlurFilter: a separable blur with equal weights over 2R + 1
// texels in each direction, R always even. The cheap local mean behind the
// adaptive threshold.
//
// Thread-safety: as PXImageGaussianBlurFilter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"

namespace tessera {

class PXImageBoxBlurFilter : public PXImageGaussianBlurFilter {
 public:
  using PXImageGaussianBlurFilter::PXImageGaussianBlurFilter;

  // A box of 9 texels (sample radius 4).
  static std::shared_ptr<PXImageBoxBlurFilter> create();

  // Equal weights 1 / (2R + 1), taps paired at 1.5, 3.5, ... texels; sigma
  // is not used. Sample radius 0 gives the copy shaders.
  static std::string vertexShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double sigma);
  static std::string fragmentShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double sigma);

  // The sample radius: the value rounded to the nearest even number (halves
  // of the half away from zero: 5 gives 6). Negative values give 0.
  void setBlurRadiusInPixels(double newValue) override;

 protected:
  std::string optimizedVertexShader(uint32_t blurRadius, double sigma) const override;
  std::string optimizedFragmentShader(uint32_t blurRadius, double sigma) const override;
};

}  // namespace tessera
