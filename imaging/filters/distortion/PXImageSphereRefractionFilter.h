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

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageSphereRefractionFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageSphereRefractionFilter> create();
  // Another shader over the same uniforms and defaults (the glass sphere).
  static std::shared_ptr<PXImageSphereRefractionFilter> createWithFragmentShaderFromString(
      const std::string& fragmentShaderString);

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void forceProcessingAtSize(ui::Size frameSize) override;
  // The centre follows the new rotation (and the aspect ratio, where kept).
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;

  // In texture coordinates of the upright image.
  ui::Point center() const { return center_; }
  void setCenter(ui::Point newValue);
  double radius() const { return radius_; }
  void setRadius(double newValue);
  double refractiveIndex() const { return refractiveIndex_; }
  void setRefractiveIndex(double newValue);
  // width / height of the input size when the rotation turns the image on its
  // side, height / width otherwise; runs after size and rotation changes.
  void adjustAspectRatio();
  double aspectRatio() const { return aspectRatio_; }
  void setAspectRatio(double newValue);

 protected:
  virtual void initWithFragmentShaderText(const std::string& fragmentShaderString);

  int32_t aspectRatioUniform_ = -1;
  int32_t radiusUniform_ = -1;
  int32_t centerUniform_ = -1;
  int32_t refractiveIndexUniform_ = -1;
  double aspectRatio_ = 1.0;
  double radius_ = 0.25;
  double refractiveIndex_ = 0.71;
  ui::Point center_{0.5, 0.5};
};

}  // namespace tessera
