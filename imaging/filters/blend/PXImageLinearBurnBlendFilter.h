// PXImageLinearBurnBlendFilter: base + overlay - 1 per colour channel, clamped
// to 0-1, with the base's alpha. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageLinearBurnBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageLinearBurnBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
