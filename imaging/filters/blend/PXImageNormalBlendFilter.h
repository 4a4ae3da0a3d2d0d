// PXImageNormalBlendFilter: the overlay composited over the base, both taken
// with straight alpha. Two transparent pixels give transparent black. Base is
// input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageNormalBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageNormalBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
