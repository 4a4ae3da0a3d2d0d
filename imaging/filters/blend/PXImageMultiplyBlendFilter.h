// PXImageMultiplyBlendFilter: base x overlay, with premultiplied alpha terms,
// on all four channels. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageMultiplyBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageMultiplyBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
