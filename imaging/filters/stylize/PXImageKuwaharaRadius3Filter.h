// PXImageKuwaharaRadius3Filter: the Kuwahara filter at radius 3 with its
// 64 samples written out, for speed. Quadrants are tried in the order
// (left, up), (left, down), (right, down), (right, up); ties keep the
// earlier, which is where it can differ from PXImageKuwaharaFilter.
//
// Thread-safety: as PXImageFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageKuwaharaRadius3Filter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageKuwaharaRadius3Filter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
