#include "imaging/filters/distortion/PXImageBulgeDistortionFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    uniform float aspectRatio; uniform vec2 center; uniform float radius; uniform float scale; void main() {
      vec2 textureCoordinateToUse =
          vec2(textureCoordinate.x, textureCoordinate.y * aspectRatio + 0.5 - 0.5 * aspectRatio);
      float dist = distance(center, textureCoordinateToUse);
      textureCoordinateToUse = textureCoordinate;
      if (dist < radius) {
        textureCoordinateToUse -= center;
        float percent = 1.0 - ((radius - dist) / radius) * scale;
        percent = percent * percent;
        textureCoordinateToUse = textureCoordinateToUse * percent;
        textureCoordinateToUse += center;
      }
      gl_FragColor = texture2D(inputImageTexture, textureCoordinateToUse);
    });

}  // namespace

std::shared_ptr<PXImageBulgeDistortionFilter> PXImageBulgeDistortionFilter::create() {
  auto filter = allocate<PXImageBulgeDistortionFilter>();
  filter->initWithFragmentShaderText(kFragmentShaderText);
  return filter;
}

void PXImageBulgeDistortionFilter::initWithFragmentShaderText(const std::string& fragmentShaderString) {
  initWithFragmentShaderFromString(fragmentShaderString);
  aspectRatioUniform_ = uniformIndex("aspectRatio");
  radiusUniform_ = uniformIndex("radius");
  centerUniform_ = uniformIndex("center");
  scaleUniform_ = uniformIndex("scale");
  setRadius(0.25);
  setScale(0.5);
  setCenter(ui::Point{0.5, 0.5});
}

void PXImageBulgeDistortionFilter::setRadius(double newValue) {
  radius_ = newValue;
  setFloat(static_cast<float>(newValue), radiusUniform_, filterProgram_);
}

void PXImageBulgeDistortionFilter::setScale(double newValue) {
  scale_ = newValue;
  setFloat(static_cast<float>(newValue), scaleUniform_, filterProgram_);
}

void PXImageBulgeDistortionFilter::setCenter(ui::Point newValue) {
  center_ = newValue;
  setPoint(rotatedPoint(newValue, inputRotation_), centerUniform_, filterProgram_);
}

void PXImageBulgeDistortionFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  setCenter(center_);
  adjustAspectRatio();
}

void PXImageBulgeDistortionFilter::setAspectRatio(double newValue) {
  aspectRatio_ = newValue;
  setFloat(static_cast<float>(newValue), aspectRatioUniform_, filterProgram_);
}

void PXImageBulgeDistortionFilter::adjustAspectRatio() {
  const ui::Size size = inputTextureSize_;
  if (size.width <= 0.0 || size.height <= 0.0) return;  // nothing to measure yet
  if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) {
    setAspectRatio(size.width / size.height);
  } else {
    setAspectRatio(size.height / size.width);
  }
}

void PXImageBulgeDistortionFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  const ui::Size oldSize = inputTextureSize_;
  PXImageFilter::setInputSize(newSize, textureIndex);
  const bool changed = oldSize.width != inputTextureSize_.width || oldSize.height != inputTextureSize_.height;
  if (changed && !newSize.isZero()) adjustAspectRatio();
}

void PXImageBulgeDistortionFilter::forceProcessingAtSize(ui::Size frameSize) {
  PXImageFilter::forceProcessingAtSize(frameSize);
  adjustAspectRatio();
}

PXIMAGE_REGISTER_FILTER(PXImageBulgeDistortionFilter, {"setCenter:", &PXImageBulgeDistortionFilter::setCenter},
                        {"setRadius:", &PXImageBulgeDistortionFilter::setRadius},
                        {"setScale:", &PXImageBulgeDistortionFilter::setScale});

}  // namespace tessera
