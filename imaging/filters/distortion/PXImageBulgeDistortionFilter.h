// PXImageBulgeDistortionFilter: pushes the image outwards inside a circle of `radius`
// around `center`, by `scale` (0 leaves it unchanged; 1 pulls the centre
// in all the way). The circle stays round whatever the aspect ratio.
//
// Thread-safety: as PXImageFilter; the setters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageBulgeDistortionFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  static std::shared_ptr<PXImageBulgeDistortionFilter> create();

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void forceProcessingAtSize(ui::Size frameSize) override;
  // The centre follows the new rotation (and the aspect ratio, where kept).
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;

  // In texture coordinates of the upright image.
  ui::Point center() const { return center_; }
  void setCenter(ui::Point newValue);
  double radius() const { return radius_; }
  void setRadius(double newValue);
  double scale() const { return scale_; }
  void setScale(double newValue);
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
  int32_t scaleUniform_ = -1;
  double aspectRatio_ = 1.0;
  double radius_ = 0.25;
  double scale_ = 0.5;
  ui::Point center_{0.5, 0.5};
};

}  // namespace tessera
