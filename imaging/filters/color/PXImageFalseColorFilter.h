// PXImageFalseColorFilter: maps luminance (weights 0.2125, 0.7154, 0.0721)
// onto a gradient from firstColor (black) to secondColor (white); alpha
// passes through. Only the red, green and blue of the two colours are used.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageFalseColorFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Dark blue (0, 0, 0.5, 1) to red (1, 0, 0, 1).
  static std::shared_ptr<PXImageFalseColorFilter> create();

  // The colour last given to setFirstColor() / setSecondColor(), all four
  // components as given.
  GPUVector4 firstColor() const { return firstColor_; }
  GPUVector4 secondColor() const { return secondColor_; }
  // Stores the colour and sends its red, green and blue.
  void setFirstColor(GPUVector4 newValue);
  void setSecondColor(GPUVector4 newValue);
  // Send the gradient's end only; firstColor() / secondColor() keep the
  // colour last stored.
  void setFirstColorRed(float redComponent, float green, float blue);
  void setSecondColorRed(float redComponent, float green, float blue);

 protected:
  virtual void init();

  int32_t firstColorUniform_ = -1;
  int32_t secondColorUniform_ = -1;
  GPUVector4 firstColor_;
  GPUVector4 secondColor_;
};

}  // namespace tessera
