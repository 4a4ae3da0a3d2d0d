// PXImageScreenBlendFilter: 1 - (1 - base) x (1 - overlay), on all four
// channels. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageScreenBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  static std::shared_ptr<PXImageScreenBlendFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
