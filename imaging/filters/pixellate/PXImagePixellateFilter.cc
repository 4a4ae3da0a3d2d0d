/*
 * Draws every fragment with the colour at its cell's sample point and keeps two shader uniforms in
 * step with the input. The cell width changes through its setter, while the aspect ratio is also
 * recomputed whenever a new size or rotation comes in. The size and rotation belong to the
 * processing queue, so code that may run elsewhere goes there to read them.
 */
#include "imaging/filters/pixellate/PXImagePixellateFilter.h"

#include <algorithm>

#include "imaging/filters/pixellate/PixellateShaderText.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {

double cellAspectRatio(ui::Size inputSize, GPUTextureRotation rotation) {
  // Written as a negated test so that NaN sides are refused as well as zero and negative ones.
  if (!(inputSize.width > 0.0 && inputSize.height > 0.0)) return 0.0;
  // The stored size is already turned: 1920 x 1080 upright gives 0.5625, and stored as 1080 x 1920
  // under a sideways rotation it gives 0.5625 again.
  if (GPUTextureRotationSwapsWidthAndHeight(rotation)) return inputSize.width / inputSize.height;
  return inputSize.height / inputSize.width;
}

double singlePixelFraction(double inputWidth) { return inputWidth > 0.0 ? 1.0 / inputWidth : 1.0 / 2048.0; }

std::shared_ptr<PXImagePixellateFilter> PXImagePixellateFilter::create() {
  auto filter = allocate<PXImagePixellateFilter>();
  static const std::string fragmentShaderText =
      pixellateFragmentShaderText("", "gl_FragColor = texture2D(inputImageTexture, samplePos);");
  filter->initWithFragmentShaderFromString(fragmentShaderText);
  return filter;
}

void PXImagePixellateFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  PXImageFilter::initWithFragmentShaderFromString(fragmentShaderString);
  fractionalWidthOfPixelUniform_ = uniformIndex("fractionalWidthOfPixel");
  aspectRatioUniform_ = uniformIndex("aspectRatio");
  setFractionalWidthOfAPixel(0.05);
}

void PXImagePixellateFilter::setFractionalWidthOfAPixel(double newValue) {
  // The input size belongs to the processing queue.
  performSyncOnProcessingQueue([&] {
    // For an input 1000 wide the floor is 0.001, so 0.0005 is stored as 0.001.
    fractionalWidthOfAPixel_ = std::max(newValue, singlePixelFraction(inputTextureSize_.width));
    setFloat(static_cast<float>(fractionalWidthOfAPixel_), fractionalWidthOfPixelUniform_, filterProgram_);
  });
}

// A value set by hand lasts until the next recomputation that finds a usable size.
void PXImagePixellateFilter::setAspectRatio(double newValue) {
  aspectRatio_ = newValue;
  setFloat(static_cast<float>(newValue), aspectRatioUniform_, filterProgram_);
}

void PXImagePixellateFilter::adjustAspectRatio() {
  // Without both sides there is no ratio to take; the next size brings one.
  const double ratio = cellAspectRatio(inputTextureSize_, inputRotation_);
  if (ratio > 0.0) setAspectRatio(ratio);
}

void PXImagePixellateFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  // Copied before the base call updates the stored size; read afterwards, the comparison could
  // never see a change.
  const ui::Size oldInputSize = inputTextureSize_;
  PXImageFilter::setInputSize(newSize, textureIndex);
  if (!(oldInputSize == inputTextureSize_) && !newSize.isZero()) adjustAspectRatio();
}

void PXImagePixellateFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  // No size check here: a rotation alone can change which side is divided by which.
  adjustAspectRatio();
}

void PXImagePixellateFilter::forceProcessingAtSize(ui::Size frameSize) {
  PXImageFilter::forceProcessingAtSize(frameSize);
  performSyncOnProcessingQueue([&] { adjustAspectRatio(); });
}

PXIMAGE_REGISTER_FILTER(PXImagePixellateFilter,
                        {"setFractionalWidthOfAPixel:", &PXImagePixellateFilter::setFractionalWidthOfAPixel},
                        {"setAspectRatio:", &PXImagePixellateFilter::setAspectRatio});

}  // namespace tessera
