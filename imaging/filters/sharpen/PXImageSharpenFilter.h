// PXImageSharpenFilter: sharpens with the four direct neighbours: each
// colour becomes centre x (1 + 4 s) - (left + right + top + bottom) x s for
// sharpness s. 0 leaves the colour as it is, about 4 is strong, negative
// values blur. The alpha is the one of the pixel below.
//
// Thread-safety: as PXImageFilter. setSharpness() may be called from any
// thread; the size set-up runs on the processing queue.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageSharpenFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Sharpness 0.
  static std::shared_ptr<PXImageSharpenFilter> create();

  double sharpness() const { return sharpness_; }
  void setSharpness(double newValue);

  // One texel's width and height (exchanged for a turned input), sent with
  // every size.
  void setupFilterForSize(ui::Size filterFrameSize) override;
  // The pixel and its neighbours one texel away.
  bool samplesInputAtTexelCentres() const override { return true; }

 protected:
  virtual void init();

  int32_t sharpnessUniform_ = -1;
  int32_t imageWidthFactorUniform_ = -1;
  int32_t imageHeightFactorUniform_ = -1;
  double sharpness_ = 0.0;
};

}  // namespace tessera
