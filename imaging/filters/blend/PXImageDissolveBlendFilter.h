// PXImageDissolveBlendFilter: a cross-fade from the base (mix 0) to the
// overlay (mix 1), on all four channels. Base is input 0, overlay input 1.
//
// Thread-safety: as PXImageTwoInputFilter; setMix() may be called from any
// thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageTwoInputFilter.h"

namespace tessera {

class PXImageDissolveBlendFilter : public PXImageTwoInputFilter {
 public:
  using PXImageTwoInputFilter::PXImageTwoInputFilter;

  // Mix 0.5.
  static std::shared_ptr<PXImageDissolveBlendFilter> create();

  // 0 shows the base, 1 the overlay.
  double mix() const { return mix_; }
  void setMix(double newValue);

  // Both inputs are read at the pixel's own position.
  bool samplesInputAtTexelCentres() const override { return true; }

 protected:
  virtual void init();

  bool samplesSecondInputAtTexelCentres() const override { return true; }

  int32_t mixUniform_ = -1;
  double mix_ = 0.0;
};

}  // namespace tessera
