// PXImageRGBFilter: multiplies red, green and blue by their own factors;
// alpha passes through.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageRGBFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Every factor 1.0.
  static std::shared_ptr<PXImageRGBFilter> create();

  double red() const { return red_; }
  void setRed(double newValue);
  double green() const { return green_; }
  void setGreen(double newValue);
  double blue() const { return blue_; }
  void setBlue(double newValue);

 protected:
  virtual void init();

  int32_t redUniform_ = -1;
  int32_t greenUniform_ = -1;
  int32_t blueUniform_ = -1;
  double red_ = 0.0;
  double green_ = 0.0;
  double blue_ = 0.0;
};

}  // namespace tessera
