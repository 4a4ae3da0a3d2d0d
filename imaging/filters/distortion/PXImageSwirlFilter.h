// PXImageSwirlFilter: twists the image inside a circle of `radius` around
// `center`, most at the centre, by `angle` (0 leaves it unchanged). The
// circle is measured in texture coordinates, so it is an ellipse on a
// non-square image.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageSwirlFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageSwirlFilter> create();

  // The centre follows the new rotation (and the aspect ratio, where kept).
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;

  // In texture coordinates of the upright image.
  ui::Point center() const { return center_; }
  void setCenter(ui::Point newValue);
  double radius() const { return radius_; }
  void setRadius(double newValue);
  double angle() const { return angle_; }
  void setAngle(double newValue);

 protected:
  virtual void initWithFragmentShaderText(const std::string& fragmentShaderString);

  int32_t radiusUniform_ = -1;
  int32_t centerUniform_ = -1;
  int32_t angleUniform_ = -1;
  double radius_ = 0.5;
  double angle_ = 1.0;
  ui::Point center_{0.5, 0.5};
};

}  // namespace tessera
