// PXImageRadialDistortionFilter: what the distortions drawn inside a circle of
// `radius` around `center` share (bulge, pinch, sphere refraction, glass
// sphere). The shader sees the centre turned with the input rotation and an
// `aspectRatio` that keeps the circle round whatever the input's shape; a
// subclass adds its own uniforms and sets every default in its own set-up.
//
// The shader must declare `uniform vec2 center`, `uniform float radius` and
// `uniform float aspectRatio`.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageRadialDistortionFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void forceProcessingAtSize(ui::Size frameSize) override;
  // The centre follows the new rotation (and the aspect ratio, where kept).
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;

  // In texture coordinates of the upright image.
  ui::Point center() const { return center_; }
  void setCenter(ui::Point newValue);
  double radius() const { return radius_; }
  void setRadius(double newValue);
  // width / height of the input size when the rotation turns the image on its
  // side, height / width otherwise; runs after size and rotation changes.
  void adjustAspectRatio();
  double aspectRatio() const { return aspectRatio_; }
  void setAspectRatio(double newValue);

 protected:
  // Compiles the shader and looks up the centre, radius and aspect-ratio
  // uniforms; sets no defaults (the subclass does, through the setters).
  void initRadialDistortionProgram(const std::string& fragmentShaderString);

  int32_t aspectRatioUniform_ = -1;
  int32_t radiusUniform_ = -1;
  int32_t centerUniform_ = -1;
  double aspectRatio_ = 1.0;
  double radius_ = 0.25;
  ui::Point center_{0.5, 0.5};
};

}  // namespace tessera
