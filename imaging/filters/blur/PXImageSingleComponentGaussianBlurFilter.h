// PXImageSingleComponentGaussianBlurFilter: the Gaussian blur of the red
// channel alone, written out as opaque gray. For stages that carry one
// intensity in red (edge detection after a luminance pass), at a fraction of
// the full blur's work per fetch.
//
// Thread-safety: as PXImageGaussianBlurFilter.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"

namespace tessera {

class PXImageSingleComponentGaussianBlurFilter : public PXImageGaussianBlurFilter {
 public:
  using PXImageGaussianBlurFilter::PXImageGaussianBlurFilter;

  // A red-channel blur of sigma 2 pixels (sample radius 4).
  static std::shared_ptr<PXImageSingleComponentGaussianBlurFilter> create();

  // The Gaussian's paired taps, fetching red only; output (sum, sum, sum, 1).
  static std::string vertexShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double sigma);
  static std::string fragmentShaderForOptimizedBlurOfRadius(uint32_t blurRadius, double sigma);

 protected:
  std::string optimizedVertexShader(uint32_t blurRadius, double sigma) const override;
  std::string optimizedFragmentShader(uint32_t blurRadius, double sigma) const override;
};

}  // namespace tessera
