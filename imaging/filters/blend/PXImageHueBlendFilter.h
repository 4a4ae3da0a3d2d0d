// PXImageHueBlendFilter: the overlay's hue with the base's saturation and
// luminance, laid over the base by the overlay's alpha; the base's alpha. A
// grey overlay has no hue and gives a grey of the base's luminance. Base is
// input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageHueBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageHueBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
