// PXImageSoftLightBlendFilter: darkens or lightens the base gently by the
// overlay, with premultiplied alpha terms, on all four channels. A transparent
// base is divided by 1 rather than by its zero alpha. Base is input 0, overlay
// input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageSoftLightBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageSoftLightBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
