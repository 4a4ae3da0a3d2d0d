// PXImageSaturationBlendFilter: the overlay's saturation with the base's hue
// and luminance, laid over the base by the overlay's alpha; the base's alpha.
// Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageSaturationBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageSaturationBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
