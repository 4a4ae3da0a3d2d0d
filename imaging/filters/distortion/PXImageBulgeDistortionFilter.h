// PXImageBulgeDistortionFilter: pushes the image outwards inside a circle of `radius`
// around `center`, by `scale` (0 leaves it unchanged; 1 pulls the centre
// in all the way). The circle stays round whatever the aspect ratio.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/filters/distortion/PXImageRadialDistortionFilter.h"

namespace tessera {

class PXImageBulgeDistortionFilter : public PXImageRadialDistortionFilter {
 public:
  using PXImageRadialDistortionFilter::PXImageRadialDistortionFilter;

  static std::shared_ptr<PXImageBulgeDistortionFilter> create();

  double scale() const { return scale_; }
  void setScale(double newValue);

 protected:
  virtual void initWithFragmentShaderText(const std::string& fragmentShaderString);

  int32_t scaleUniform_ = -1;
  double scale_ = 0.5;
};

}  // namespace tessera
