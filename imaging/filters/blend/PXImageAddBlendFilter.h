// PXImageAddBlendFilter: adds the overlay to the base. Per colour channel,
// where the sum reaches the point at which the overlay would cover the base,
// the result is the overlay composited over the base instead (premultiplied
// alpha terms); alpha is the union of both. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageAddBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageAddBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
