#include "imaging/filters/distortion/PXImageSphereRefractionFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// Outside the ball 1 - d² goes negative; its square root is undefined in
// GLSL and could turn the masked-out colour into NaN, so it is held at 0.
constexpr const char* kFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform vec2 center;
    uniform float radius; uniform float aspectRatio; uniform float refractiveIndex; void main() {
      vec2 textureCoordinateToUse =
          vec2(textureCoordinate.x, textureCoordinate.y * aspectRatio + 0.5 - 0.5 * aspectRatio);
      float distanceFromCenter = distance(center, textureCoordinateToUse);
      float checkForPresenceWithinSphere = step(distanceFromCenter, radius);
      distanceFromCenter = distanceFromCenter / radius;
      float normalizedDepth = radius * sqrt(max(0.0, 1.0 - distanceFromCenter * distanceFromCenter));
      vec3 sphereNormal = normalize(vec3(textureCoordinateToUse - center, normalizedDepth));
      vec3 refractedVector = refract(vec3(0.0, 0.0, -1.0), sphereNormal, refractiveIndex);
      gl_FragColor = texture2D(inputImageTexture, (refractedVector.xy + 1.0) * 0.5) * checkForPresenceWithinSphere;
    });

}  // namespace

std::shared_ptr<PXImageSphereRefractionFilter> PXImageSphereRefractionFilter::create() {
  auto filter = allocate<PXImageSphereRefractionFilter>();
  filter->initWithFragmentShaderText(kFragmentShaderText);
  return filter;
}

std::shared_ptr<PXImageSphereRefractionFilter> PXImageSphereRefractionFilter::createWithFragmentShaderFromString(
    const std::string& fragmentShaderString) {
  auto filter = allocate<PXImageSphereRefractionFilter>();
  filter->initWithFragmentShaderText(fragmentShaderString);
  return filter;
}

void PXImageSphereRefractionFilter::initWithFragmentShaderText(const std::string& fragmentShaderString) {
  initWithFragmentShaderFromString(fragmentShaderString);
  aspectRatioUniform_ = uniformIndex("aspectRatio");
  radiusUniform_ = uniformIndex("radius");
  centerUniform_ = uniformIndex("center");
  refractiveIndexUniform_ = uniformIndex("refractiveIndex");
  setRadius(0.25);
  setRefractiveIndex(0.71);
  setCenter(ui::Point{0.5, 0.5});
}

void PXImageSphereRefractionFilter::setRadius(double newValue) {
  radius_ = newValue;
  setFloat(static_cast<float>(newValue), radiusUniform_, filterProgram_);
}

void PXImageSphereRefractionFilter::setRefractiveIndex(double newValue) {
  refractiveIndex_ = newValue;
  setFloat(static_cast<float>(newValue), refractiveIndexUniform_, filterProgram_);
}

void PXImageSphereRefractionFilter::setCenter(ui::Point newValue) {
  center_ = newValue;
  setPoint(rotatedPoint(newValue, inputRotation_), centerUniform_, filterProgram_);
}

void PXImageSphereRefractionFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  setCenter(center_);
  adjustAspectRatio();
}

void PXImageSphereRefractionFilter::setAspectRatio(double newValue) {
  aspectRatio_ = newValue;
  setFloat(static_cast<float>(newValue), aspectRatioUniform_, filterProgram_);
}

void PXImageSphereRefractionFilter::adjustAspectRatio() {
  const ui::Size size = inputTextureSize_;
  if (size.width <= 0.0 || size.height <= 0.0) return;  // nothing to measure yet
  if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) {
    setAspectRatio(size.width / size.height);
  } else {
    setAspectRatio(size.height / size.width);
  }
}

void PXImageSphereRefractionFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  const ui::Size oldSize = inputTextureSize_;
  PXImageFilter::setInputSize(newSize, textureIndex);
  const bool changed = oldSize.width != inputTextureSize_.width || oldSize.height != inputTextureSize_.height;
  if (changed && !newSize.isZero()) adjustAspectRatio();
}

void PXImageSphereRefractionFilter::forceProcessingAtSize(ui::Size frameSize) {
  PXImageFilter::forceProcessingAtSize(frameSize);
  adjustAspectRatio();
}

PXIMAGE_REGISTER_FILTER(PXImageSphereRefractionFilter, {"setCenter:", &PXImageSphereRefractionFilter::setCenter},
                        {"setRadius:", &PXImageSphereRefractionFilter::setRadius},
                        {"setRefractiveIndex:", &PXImageSphereRefractionFilter::setRefractiveIndex});

}  // namespace tessera
