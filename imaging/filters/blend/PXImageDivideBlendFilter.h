// PXImageDivideBlendFilter: the base divided by the overlay per colour
// channel, with premultiplied alpha terms; where the quotient would pass the
// alphas' own ratio (or the overlay is transparent), the overlay composited
// over the base is used instead. Alpha is the union of both. Base is input 0,
// overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageDivideBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageDivideBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
