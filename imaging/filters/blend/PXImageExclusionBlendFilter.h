// PXImageExclusionBlendFilter: base + overlay - 2 x base x overlay per colour
// channel, with premultiplied alpha terms and the base's alpha. Base is input
// 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageExclusionBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageExclusionBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
