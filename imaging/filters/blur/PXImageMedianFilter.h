// PXImageMedianFilter: replaces each colour channel by the median of its 3x3
// neighbourhood, which removes isolated specks while keeping edges. Channels
// are ranked on their own, so a result may combine channels of different
// neighbours; the output is opaque.
//
// Thread-safety: as PXImage3x3TextureSamplingFilter.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

namespace tessera {

class PXImageMedianFilter : public PXImage3x3TextureSamplingFilter {
 public:
  using PXImage3x3TextureSamplingFilter::PXImage3x3TextureSamplingFilter;

  static std::shared_ptr<PXImageMedianFilter> create();

 protected:
  virtual void init();
};

}  // namespace tessera
