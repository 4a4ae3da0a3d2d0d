// PXImageHardLightBlendFilter: multiplies where the overlay is dark and
// screens where it is light (the overlay decides), with premultiplied alpha
// terms. The output is opaque. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageHardLightBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageHardLightBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
