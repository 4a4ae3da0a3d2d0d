/*
 * Keeps a circular effect's centre, radius and aspect ratio in step with the input's rotation and
 * size. Each setter stores its value and writes a uniform, so the program and its uniform indices
 * must exist first. Rotation, size and forced-size changes pass through the base class before the
 * dependent uniforms are written again.
 */
#include "imaging/filters/distortion/PXImageRadialDistortionFilter.h"

namespace tessera {

void PXImageRadialDistortionFilter::initRadialDistortionProgram(const std::string& fragmentShaderString) {
  initWithFragmentShaderFromString(fragmentShaderString);
  aspectRatioUniform_ = uniformIndex("aspectRatio");
  radiusUniform_ = uniformIndex("radius");
  centerUniform_ = uniformIndex("center");
}

void PXImageRadialDistortionFilter::setRadius(double newValue) {
  radius_ = newValue;
  setFloat(static_cast<float>(newValue), radiusUniform_, filterProgram_);
}

void PXImageRadialDistortionFilter::setCenter(ui::Point newValue) {
  center_ = newValue;
  // center_ stays unrotated and only the uniform is turned, so repeated rotation changes do not
  // accumulate.
  setPoint(rotatedPoint(newValue, inputRotation_), centerUniform_, filterProgram_);
}

void PXImageRadialDistortionFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  setCenter(center_);
  adjustAspectRatio();
}

void PXImageRadialDistortionFilter::setAspectRatio(double newValue) {
  // Lasts until adjustAspectRatio() next computes a ratio.
  aspectRatio_ = newValue;
  setFloat(static_cast<float>(newValue), aspectRatioUniform_, filterProgram_);
}

void PXImageRadialDistortionFilter::adjustAspectRatio() {
  const ui::Size size = inputTextureSize_;
  if (size.width <= 0.0 || size.height <= 0.0) return;  // nothing to measure yet
  if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) {
    setAspectRatio(size.width / size.height);
  } else {
    setAspectRatio(size.height / size.width);
  }
}

void PXImageRadialDistortionFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  const ui::Size oldSize = inputTextureSize_;
  PXImageFilter::setInputSize(newSize, textureIndex);
  const bool changed = oldSize.width != inputTextureSize_.width || oldSize.height != inputTextureSize_.height;
  // Comparing the stored size before and after the base call skips the uniform write for a
  // repeated size; a zero size leaves the old ratio standing.
  if (changed && !newSize.isZero()) adjustAspectRatio();
}

void PXImageRadialDistortionFilter::forceProcessingAtSize(ui::Size frameSize) {
  PXImageFilter::forceProcessingAtSize(frameSize);
  adjustAspectRatio();
}

}  // namespace tessera
