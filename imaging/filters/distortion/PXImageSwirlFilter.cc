/*
 * Twists the picture around a point by moving where each fragment reads its source texel. The
 * setters keep the plain values in fields and send them to the shader's uniforms, so the uniform
 * indices have to be looked up before the first setter runs. The centre is kept upright in its
 * field and turned on its way to the shader, which is why a change of rotation sends it again.
 */
#include "imaging/filters/distortion/PXImageSwirlFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kSwirlFragmentShaderText =
    PXIMAGE_SHADER_TEXT(precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture;
                        uniform vec2 center; uniform float radius; uniform float angle; void main() {
                          vec2 textureCoordinateToUse = textureCoordinate;
                          float dist = distance(center, textureCoordinate);
                          if (dist < radius) {
                            textureCoordinateToUse -= center;
                            // Falls from 1 at the centre to 0 on the rim, so the twist meets the
                            // untouched outside without a seam. With radius 0.5, angle 1 and dist
                            // 0.25, percent is 0.5 and theta 0.25 * 8 = 2 radians; at the centre
                            // it is 8.
                            float percent = (radius - dist) / radius;
                            float theta = percent * percent * angle * 8.0;
                            float s = sin(theta);
                            float c = cos(theta);
                            // Rotates the offset from the centre by theta, hence the subtraction
                            // before and the addition after.
                            textureCoordinateToUse =
                                vec2(dot(textureCoordinateToUse, vec2(c, -s)), dot(textureCoordinateToUse, vec2(s, c)));
                            textureCoordinateToUse += center;
                          }
                          gl_FragColor = texture2D(inputImageTexture, textureCoordinateToUse);
                        });

}  // namespace

std::shared_ptr<PXImageSwirlFilter> PXImageSwirlFilter::create() {
  auto filter = allocate<PXImageSwirlFilter>();
  filter->initWithFragmentShaderText(kSwirlFragmentShaderText);
  return filter;
}

void PXImageSwirlFilter::initWithFragmentShaderText(const std::string& fragmentShaderString) {
  initWithFragmentShaderFromString(fragmentShaderString);
  radiusUniform_ = uniformIndex("radius");
  centerUniform_ = uniformIndex("center");
  angleUniform_ = uniformIndex("angle");
  setRadius(0.5);
  setAngle(1.0);
  setCenter(ui::Point{0.5, 0.5});
}

void PXImageSwirlFilter::setRadius(double newValue) {
  radius_ = newValue;
  setFloat(static_cast<float>(newValue), radiusUniform_, filterProgram_);
}

void PXImageSwirlFilter::setAngle(double newValue) {
  angle_ = newValue;
  setFloat(static_cast<float>(newValue), angleUniform_, filterProgram_);
}

void PXImageSwirlFilter::setCenter(ui::Point newValue) {
  center_ = newValue;
  setPoint(rotatedPoint(newValue, inputRotation_), centerUniform_, filterProgram_);
}

void PXImageSwirlFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  // Must come first: setCenter() turns the point by inputRotation_.
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  setCenter(center_);
}

PXIMAGE_REGISTER_FILTER(PXImageSwirlFilter, {"setCenter:", &PXImageSwirlFilter::setCenter},
                        {"setRadius:", &PXImageSwirlFilter::setRadius}, {"setAngle:", &PXImageSwirlFilter::setAngle});

}  // namespace tessera
