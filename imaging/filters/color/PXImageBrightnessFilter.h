// PXImageBrightnessFilter: adds `brightness` to red, green and blue; alpha
// passes through. 0.0 leaves the image as it is.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageBrightnessFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Brightness 0.0.
  static std::shared_ptr<PXImageBrightnessFilter> create();

  double brightness() const { return brightness_; }
  void setBrightness(double newValue);

 protected:
  virtual void init();

  int32_t brightnessUniform_ = -1;
  double brightness_ = 0.0;
};

}  // namespace tessera
