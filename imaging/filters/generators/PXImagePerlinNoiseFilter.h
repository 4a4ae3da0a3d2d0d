// PXImagePerlinNoiseFilter: paints classic 2-D gradient noise, `scale`
// cells across the image, blended from colorStart (noise -1) to
// colorFinish (noise 1). The input only gives the size.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImagePerlinNoiseFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Scale 8, black to white.
  static std::shared_ptr<PXImagePerlinNoiseFilter> create();

  float scale() const { return scale_; }
  void setScale(float newValue);
  const GPUVector4& colorStart() const { return colorStart_; }
  void setColorStart(GPUVector4 newValue);
  const GPUVector4& colorFinish() const { return colorFinish_; }
  void setColorFinish(GPUVector4 newValue);

 protected:
  virtual void init();

  int32_t scaleUniform_ = -1;
  int32_t colorStartUniform_ = -1;
  int32_t colorFinishUniform_ = -1;
  float scale_ = 8.0f;
  GPUVector4 colorStart_{0.0f, 0.0f, 0.0f, 1.0f};
  GPUVector4 colorFinish_{1.0f, 1.0f, 1.0f, 1.0f};
};

}  // namespace tessera
