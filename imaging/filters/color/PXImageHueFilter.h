// PXImageHueFilter: turns every colour's hue by a fixed angle in YIQ space
// (luminance weights 0.299, 0.587, 0.114), keeping its luminance and chroma;
// alpha passes through.
//
// Thread-safety: as PXImageFilter; the setter may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageHueFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // 90 degrees.
  static std::shared_ptr<PXImageHueFilter> create();

  // The angle in radians, as stored by setHue().
  double hue() const { return hue_; }
  // Takes degrees, reduced modulo 360 (in single precision) and stored in
  // radians: setHue(450) stores about 1.5708.
  void setHue(double newHue);

 protected:
  virtual void init();

  int32_t hueAdjustUniform_ = -1;
  double hue_ = 0.0;
};

}  // namespace tessera
