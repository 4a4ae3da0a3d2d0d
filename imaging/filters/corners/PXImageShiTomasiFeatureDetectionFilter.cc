/*
 * Supplies a cornerness shader to the inherited corner-detection set-up; the shader reads one
 * texel holding two squared derivatives and their product and writes a grey score scaled by
 * sensitivity.
 */
#include "imaging/filters/corners/PXImageShiTomasiFeatureDetectionFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kShiTomasiFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform float sensitivity;
    void main() {
      vec3 derivativeElements = texture2D(inputImageTexture, textureCoordinate).rgb;
      float derivativeDifference = derivativeElements.x - derivativeElements.y;
      // The signed product is stored shifted into 0-1, so 0.5 decodes to zero.
      float zElement = (derivativeElements.z * 2.0) - 1.0;
      // With x = y = 0.5 and z = 0.6, zElement is 0.2 and the score 1.0 - 0.4 = 0.6, or 0.9 after
      // sensitivity 1.5; a plain edge (0.5, 0.0, 0.5) scores 0.
      float cornerness = derivativeElements.x + derivativeElements.y -
                         sqrt(derivativeDifference * derivativeDifference + 4.0 * zElement * zElement);
      gl_FragColor = vec4(vec3(cornerness * sensitivity), 1.0);
    });

}  // namespace

std::shared_ptr<PXImageShiTomasiFeatureDetectionFilter> PXImageShiTomasiFeatureDetectionFilter::create() {
  auto group = allocate<PXImageShiTomasiFeatureDetectionFilter>();
  group->init();
  return group;
}

void PXImageShiTomasiFeatureDetectionFilter::init() {
  initWithCornerDetectionFragmentShader(kShiTomasiFragmentShaderText);
  // Follows the inherited set-up so that 1.5 is the value left in force.
  setSensitivity(1.5);
}

PXIMAGE_REGISTER_FILTER(PXImageShiTomasiFeatureDetectionFilter,
                        {"setBlurRadiusInPixels:", &PXImageShiTomasiFeatureDetectionFilter::setBlurRadiusInPixels},
                        {"setSensitivity:", &PXImageShiTomasiFeatureDetectionFilter::setSensitivity},
                        {"setThreshold:", &PXImageShiTomasiFeatureDetectionFilter::setThreshold});

}  // namespace tessera
