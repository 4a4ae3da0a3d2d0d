// PXImageBilateralFilter: an edge-preserving blur. A fixed 9-tap kernel in
// each pass, in which every neighbour's weight shrinks with its colour's
// distance from the centre's, so smooth areas are blurred and edges are kept.
// Setting a blur radius replaces the kernel with generated Gaussian shaders
// (inherited).
//
// Thread-safety: as PXImageGaussianBlurFilter.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"

namespace tessera {

class PXImageBilateralFilter : public PXImageGaussianBlurFilter {
 public:
  using PXImageGaussianBlurFilter::PXImageGaussianBlurFilter;

  // Samples 4 texels apart, distance normalisation 8.
  static std::shared_ptr<PXImageBilateralFilter> create();

  // How fast a neighbour's weight falls with its colour distance: a
  // neighbour at distance 1 / factor or more does not count.
  double distanceNormalizationFactor() const { return distanceNormalizationFactor_; }
  void setDistanceNormalizationFactor(double newValue);

 protected:
  void init() override;

  int32_t firstDistanceNormalizationFactorUniform_ = -1;
  int32_t secondDistanceNormalizationFactorUniform_ = -1;
  double distanceNormalizationFactor_ = 0.0;
};

}  // namespace tessera
