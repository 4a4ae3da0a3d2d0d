// PXImageDarkenBlendFilter: the darker of base and overlay per colour channel,
// with premultiplied alpha terms. The output is opaque. Base is input 0,
// overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageDarkenBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageDarkenBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
