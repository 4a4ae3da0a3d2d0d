// PXImageOverlayBlendFilter: multiplies where the base is dark and screens
// where it is light (the base decides), with premultiplied alpha terms. The
// output is opaque. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageOverlayBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageOverlayBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
