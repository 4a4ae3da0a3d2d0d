// PXImageMonochromeFilter: tints the image with one colour. Each pixel's
// luminance (weights 0.2125, 0.7154, 0.0721) is overlaid on the filter
// colour, channel by channel, and the result mixed with the input by
// `intensity` (0.0: the input, 1.0: fully tinted). Alpha passes through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageMonochromeFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Intensity 1.0, colour (0.6, 0.45, 0.3, 1).
  static std::shared_ptr<PXImageMonochromeFilter> create();

  double intensity() const { return intensity_; }
  void setIntensity(double newValue);
  // The colour last given to setColor(), all four components as given.
  GPUVector4 color() const { return color_; }
  // Stores the colour and sends its red, green and blue.
  void setColor(GPUVector4 newValue);
  // Sends the tint only; color() keeps the colour last stored.
  void setColorRed(float redComponent, float green, float blue);

 protected:
  virtual void init();

  int32_t intensityUniform_ = -1;
  int32_t filterColorUniform_ = -1;
  double intensity_ = 0.0;
  GPUVector4 color_;
};

}  // namespace tessera
