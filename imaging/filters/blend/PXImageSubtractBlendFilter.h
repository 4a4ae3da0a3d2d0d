// PXImageSubtractBlendFilter: base - overlay per colour channel, with the
// base's alpha. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageSubtractBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageSubtractBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
