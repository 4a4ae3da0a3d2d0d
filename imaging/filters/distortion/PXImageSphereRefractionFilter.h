// PXImageSphereRefractionFilter: the image as seen through a glass ball of
// `radius` at `center`: inside the ball each pixel shows where the refracted
// ray lands (the view turned upside down), outside it is transparent black.
// `refractiveIndex` is the ratio the refraction uses (0.71 by default).
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/filters/distortion/PXImageRadialDistortionFilter.h"

namespace tessera {

class PXImageSphereRefractionFilter : public PXImageRadialDistortionFilter {
 public:
  using PXImageRadialDistortionFilter::PXImageRadialDistortionFilter;

  static std::shared_ptr<PXImageSphereRefractionFilter> create();
  // Another shader over the same uniforms and defaults (the glass sphere).
  static std::shared_ptr<PXImageSphereRefractionFilter> createWithFragmentShaderFromString(
      const std::string& fragmentShaderString);

  double refractiveIndex() const { return refractiveIndex_; }
  void setRefractiveIndex(double newValue);

 protected:
  virtual void initWithFragmentShaderText(const std::string& fragmentShaderString);

  int32_t refractiveIndexUniform_ = -1;
  double refractiveIndex_ = 0.71;
};

}  // namespace tessera
