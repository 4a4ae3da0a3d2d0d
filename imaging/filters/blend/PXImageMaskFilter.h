// PXImageMaskFilter: cuts the base out by the overlay. The overlay's mean
// colour times its alpha becomes the base's coverage, and the base is blended
// by that coverage over the background colour the output is cleared to: a
// white opaque overlay keeps the base whole, a black one leaves the
// background. Base is input 0, overlay (the mask) input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageMaskFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageMaskFilter> create();

  // The two-input draw with GL blending (source alpha, one minus source
  // alpha) switched on around it. REQUIRES: on the processing queue.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;

 protected:
  virtual void init();
};

}  // namespace tessera
