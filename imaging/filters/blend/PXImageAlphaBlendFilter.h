// PXImageAlphaBlendFilter: lays the overlay over the base by the overlay's
// alpha scaled by mix: the colour moves from the base's towards the
// overlay's, and the base keeps its alpha. At mix 0.5 an opaque overlay gives
// the average of the two colours. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter; setMix() may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageAlphaBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  // Mix 0.5.
  static std::shared_ptr<PXImageAlphaBlendFilter> create();

  // 0 shows the base, 1 the overlay.
  double mix() const { return mix_; }
  void setMix(double newValue);

 protected:
  virtual void init();

  int32_t mixUniform_ = -1;
  double mix_ = 0.0;
};

}  // namespace tessera
