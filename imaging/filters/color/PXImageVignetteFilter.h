// PXImageVignetteFilter: darkens (or tints) the image towards its edges.
// With d the distance of the pixel from vignetteCenter in texture
// coordinates (so the vignette is elliptical on a non-square image), the
// colour is mixed with vignetteColor by smoothstep(vignetteStart,
// vignetteEnd, d). Alpha passes through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageVignetteFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Centre (0.5, 0.5), black, from 0.3 to 0.75.
  static std::shared_ptr<PXImageVignetteFilter> create();

  // Sent as given, whatever the input rotation.
  ui::Point vignetteCenter() const { return vignetteCenter_; }
  void setVignetteCenter(ui::Point newValue);
  GPUVector3 vignetteColor() const { return vignetteColor_; }
  void setVignetteColor(GPUVector3 newValue);
  double vignetteStart() const { return vignetteStart_; }
  void setVignetteStart(double newValue);
  double vignetteEnd() const { return vignetteEnd_; }
  void setVignetteEnd(double newValue);

 protected:
  virtual void init();

  int32_t vignetteCenterUniform_ = -1;
  int32_t vignetteColorUniform_ = -1;
  int32_t vignetteStartUniform_ = -1;
  int32_t vignetteEndUniform_ = -1;
  ui::Point vignetteCenter_;
  GPUVector3 vignetteColor_;
  double vignetteStart_ = 0.0;
  double vignetteEnd_ = 0.0;
};

}  // namespace tessera
