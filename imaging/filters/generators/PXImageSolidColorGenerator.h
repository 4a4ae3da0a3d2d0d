// PXImageSolidColorGenerator: an output filled with one colour at the size
// it is given (by a source or forceProcessingAtSize()). Changing the colour
// pushes a new frame to the targets at once. Nothing is drawn, so
// useExistingAlpha is kept for callers but does not change the output.
//
// Thread-safety: as PXImageFilter; the setters may be called from any
// thread (the new frame follows asynchronously on the processing queue).
#pragma once

#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageFilter.h"

namespace tessera {

class PXImageSolidColorGenerator : public PXImageFilter {
 public:
  using PXImageFilter::PXImageFilter;

  // Colour (0, 0, 0.5, 1).
  static std::shared_ptr<PXImageSolidColorGenerator> create();

  const GPUVector4& color() const { return color_; }
  void setColor(GPUVector4 newValue);
  void setColorRed(float redComponent, float greenComponent, float blueComponent, float alphaComponent);
  bool useExistingAlpha() const { return useExistingAlpha_; }
  void setUseExistingAlpha(bool newValue);

  // Clears the output to the colour; the input is not read.
  void renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) override;
  void forceProcessingAtSize(ui::Size frameSize) override;
  void addTarget(const std::shared_ptr<PXImageInput>& newTarget, int64_t textureLocation) override;
  using PXImageFilter::addTarget;

 protected:
  virtual void init();
  // Pushes a frame with an indefinite time, asynchronously.
  void pushFrame();

  int32_t colorUniform_ = -1;
  int32_t useExistingAlphaUniform_ = -1;
  bool useExistingAlpha_ = false;
  GPUVector4 color_{0.0f, 0.0f, 0.5f, 1.0f};
};

}  // namespace tessera
