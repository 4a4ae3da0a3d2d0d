// PXImageSourceOverBlendFilter: the base mixed towards the overlay by the
// overlay's alpha, on all four channels. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageSourceOverBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageSourceOverBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
