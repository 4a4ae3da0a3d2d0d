// PXImageSaturationFilter: moves each colour from its grey (luminance with
// weights 0.2125, 0.7154, 0.0721) by `saturation`: 0.0 gives grey, 1.0 the
// image as it is, above 1.0 more colourful. Alpha passes through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageSaturationFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Saturation 1.0.
  static std::shared_ptr<PXImageSaturationFilter> create();

  double saturation() const { return saturation_; }
  void setSaturation(double newValue);

 protected:
  virtual void init();

  int32_t saturationUniform_ = -1;
  double saturation_ = 0.0;
};

}  // namespace tessera
