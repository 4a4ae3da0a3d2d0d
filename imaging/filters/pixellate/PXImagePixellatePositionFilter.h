// PXImagePixellatePositionFilter: pixellates a disc only. Pixels within
// `radius` (in width units) of `center` are drawn as square cells of
// fractionalWidthOfAPixel, each coloured from its centre sample; the rest of
// the image passes unchanged. Its cell width floor and aspect ratio work as
// the pixellate filter's.
//
// Thread-safety: as PXImageFilter. The setters may be called from any
// thread; the input overrides run on the processing queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImagePixellatePositionFilter : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Cells 0.05 of the width in a disc of radius 0.25 at the image centre.
  static std::shared_ptr<PXImagePixellatePositionFilter> create();

  // Raised to one pixel as the pixellate filter's.
  double fractionalWidthOfAPixel() const { return fractionalWidthOfAPixel_; }
  void setFractionalWidthOfAPixel(double newValue);
  double aspectRatio() const { return aspectRatio_; }
  void setAspectRatio(double newValue);
  // In normalised width units.
  double radius() const { return radius_; }
  void setRadius(double newValue);
  // In normalised texture coordinates; stored as given and sent turned by
  // the input rotation.
  ui::Point center() const { return center_; }
  void setCenter(ui::Point newValue);
  // REQUIRES: on the processing queue.
  void adjustAspectRatio();

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  // Also sends the centre again, turned by the new rotation.
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  void forceProcessingAtSize(ui::Size frameSize) override;

 protected:
  void initWithFragmentShaderFromString(const std::string& fragmentShaderString) override;

  int32_t fractionalWidthOfPixelUniform_ = -1;
  int32_t aspectRatioUniform_ = -1;
  int32_t centerUniform_ = -1;
  int32_t radiusUniform_ = -1;
  double fractionalWidthOfAPixel_ = 0.0;
  double aspectRatio_ = 0.0;
  double radius_ = 0.0;
  ui::Point center_;
};

}  // namespace tessera
