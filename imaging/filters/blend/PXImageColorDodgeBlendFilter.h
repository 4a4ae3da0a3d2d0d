// PXImageColorDodgeBlendFilter: brightens the base by dividing it by the
// inverted overlay, with premultiplied alpha terms; where base and overlay
// together stay within their joint alpha, the overlay composited over the base
// is used instead. The output is opaque. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageColorDodgeBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageColorDodgeBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
