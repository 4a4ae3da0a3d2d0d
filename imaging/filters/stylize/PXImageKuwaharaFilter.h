// PXImageKuwaharaFilter: painterly smoothing. Around each pixel, four
// quadrants of (radius + 1) x (radius + 1) samples, a fixed (1/768, 1/1024)
// apart, are compared, and the pixel takes the mean colour (alpha 1) of the
// most uniform one, so edges stay sharp while areas flatten. Quadrants are
// tried in the order (left, up), (right, up), (right, down), (left, down);
// ties keep the earlier. The cost grows with the square of the radius.
//
// Thread-safety: as PXImageFilter; the setter may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageKuwaharaFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Radius 3.
  static std::shared_ptr<PXImageKuwaharaFilter> create();

  uint32_t radius() const { return radius_; }
  void setRadius(uint32_t newValue);

 protected:
  virtual void init();

  int32_t radiusUniform_ = -1;
  uint32_t radius_ = 0;
};

}  // namespace tessera
