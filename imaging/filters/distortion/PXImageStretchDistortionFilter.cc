/*
 * Stretches the image around a centre by halving small sampling offsets and leaving larger ones
 * alone. The shader works in coordinates from -1 to 1 and treats x and y separately, so each axis
 * stretches in a band of its own rather than within a disc. The centre is kept unrotated and
 * turned only for the uniform.
 */
#include "imaging/filters/distortion/PXImageStretchDistortionFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kStretchDistortionFragmentShaderText =
    PXIMAGE_SHADER_TEXT(precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture;
                        uniform vec2 center; void main() {
                          vec2 normCoord = 2.0 * textureCoordinate - 1.0;
                          vec2 normCenter = 2.0 * center - 1.0;
                          normCoord -= normCenter;
                          // The sign is set aside so that one curve on absolute offsets serves
                          // both sides of the centre.
                          vec2 s = sign(normCoord);
                          normCoord = abs(normCoord);
                          // An offset of 0.2 becomes 0.1, 0.375 becomes about 0.28, and from 0.5
                          // up nothing changes, so the zones meet smoothly.
                          normCoord = 0.5 * normCoord + 0.5 * smoothstep(0.25, 0.5, normCoord) * normCoord;
                          normCoord = s * normCoord;
                          normCoord += normCenter;
                          vec2 textureCoordinateToUse = normCoord / 2.0 + 0.5;
                          gl_FragColor = texture2D(inputImageTexture, textureCoordinateToUse);
                        });

}  // namespace

std::shared_ptr<PXImageStretchDistortionFilter> PXImageStretchDistortionFilter::create() {
  auto filter = allocate<PXImageStretchDistortionFilter>();
  filter->initWithFragmentShaderText(kStretchDistortionFragmentShaderText);
  return filter;
}

void PXImageStretchDistortionFilter::initWithFragmentShaderText(const std::string& fragmentShaderString) {
  initWithFragmentShaderFromString(fragmentShaderString);
  centerUniform_ = uniformIndex("center");
  setCenter(ui::Point{0.5, 0.5});
}

void PXImageStretchDistortionFilter::setCenter(ui::Point newValue) {
  center_ = newValue;
  setPoint(rotatedPoint(newValue, inputRotation_), centerUniform_, filterProgram_);
}

void PXImageStretchDistortionFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  PXImageFilter::setInputRotation(newInputRotation, textureIndex);
  // Comes after the base call because setCenter() reads inputRotation_ for the turn.
  setCenter(center_);
}

PXIMAGE_REGISTER_FILTER(PXImageStretchDistortionFilter, {"setCenter:", &PXImageStretchDistortionFilter::setCenter});

}  // namespace tessera
