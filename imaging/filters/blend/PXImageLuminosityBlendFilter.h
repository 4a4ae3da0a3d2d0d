// PXImageLuminosityBlendFilter: the overlay's luminance with the base's hue
// and saturation, laid over the base by the overlay's alpha; the base's alpha.
// Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageLuminosityBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageLuminosityBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
