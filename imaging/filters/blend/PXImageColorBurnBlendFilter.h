// PXImageColorBurnBlendFilter: darkens the base by the overlay: 1 - (1 - base)
// / overlay, on all four channels. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageColorBurnBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageColorBurnBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
