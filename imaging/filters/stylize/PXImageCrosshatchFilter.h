// PXImageCrosshatchFilter: pen hatching by luminance (weights 0.2125,
// 0.7154, 0.0721) on white. Lines lineWidth wide, crossHatchSpacing apart
// (both in texture units), run in up to four families, diagonal and
// anti-diagonal, each offset by half a spacing: the darker the pixel, the
// more families pass through it; white has none. The output is opaque.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageCrosshatchFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Spacing 0.03, line width 0.003.
  static std::shared_ptr<PXImageCrosshatchFilter> create();

  // A spacing below one pixel (1 / input width, or 1/2048 before any input
  // size) is raised to one pixel; the stored value is the raised one.
  double crossHatchSpacing() const { return crossHatchSpacing_; }
  void setCrossHatchSpacing(double newValue);
  double lineWidth() const { return lineWidth_; }
  void setLineWidth(double newValue);

 protected:
  virtual void init();

  int32_t crossHatchSpacingUniform_ = -1;
  int32_t lineWidthUniform_ = -1;
  double crossHatchSpacing_ = 0.0;
  double lineWidth_ = 0.0;
};

}  // namespace tessera
