// PXImageGaussianBlurPositionFilter: a fixed nine-tap blur that only touches
// the inside of a circle; everything outside it is copied unchanged. The
// circle is given by its centre (normalised texture coordinates) and radius
// (a fraction of the width); the aspect ratio, recomputed from the input
// size and rotation, keeps it round on non-square images. `blurSize`
// stretches the distance between the taps.
//
// Both passes run the same program, so the circle's uniforms hold for both.
//
// Thread-safety: as PXImageFilter. The setters may be called from any
// thread; the input overrides run on the processing queue.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/pipeline/PXImageTwoPassTextureSamplingFilter.h"

namespace tessera {

class PXImageGaussianBlurPositionFilter : public PXImageTwoPassTextureSamplingFilter {
 public:
  using PXImageTwoPassTextureSamplingFilter::PXImageTwoPassTextureSamplingFilter;

  // Blur size 1.0, radius 1.0, centre (0.5, 0.5).
  static std::shared_ptr<PXImageGaussianBlurPositionFilter> create();

  // Multiplies the spacing of the taps in both passes.
  double blurSize() const { return blurSize_; }
  void setBlurSize(double newValue);
  // The circle's radius, in units of the image width.
  double blurRadius() const { return blurRadius_; }
  void setBlurRadius(double newValue);
  // The circle's centre, before the input rotation is applied to it.
  ui::Point blurCenter() const { return blurCenter_; }
  void setBlurCenter(ui::Point newValue);
  // The input texture's height over its width (as it arrives, before its
  // rotation); set again by every new input size and rotation.
  double aspectRatio() const { return aspectRatio_; }
  void setAspectRatio(double newValue);
  // Recomputes the aspect ratio from the input. REQUIRES: on the processing
  // queue.
  void adjustAspectRatio();

  void setInputSize(ui::Size newSize, int64_t textureIndex) override;
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  void forceProcessingAtSize(ui::Size frameSize) override;

 protected:
  // An empty text stands for the class's own (the nine-tap vertex shader,
  // the positional fragment shader).
  void initWithFirstStageVertexShaderFromString(const std::string& firstStageVertexShaderString,
                                                const std::string& firstStageFragmentShaderString,
                                                const std::string& secondStageVertexShaderString,
                                                const std::string& secondStageFragmentShaderString) override;

  int32_t blurCenterUniform_ = -1;
  int32_t blurRadiusUniform_ = -1;
  int32_t aspectRatioUniform_ = -1;
  double blurSize_ = 1.0;
  double aspectRatio_ = 0.0;
  double blurRadius_ = 1.0;
  ui::Point blurCenter_{0.5, 0.5};
};

// Height over width of a drawn image of `size` (already turned by the
// input's rotation): the factor that makes texture-unit distances along y
// comparable with distances along x. 0 while a side is missing.
double outputAspectRatio(ui::Size size);

}  // namespace tessera
