#include "imaging/filters/corners/PXImageNobleCornerDetectionFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// A flat neighbourhood has Ix² + Iy² = 0, and 0 / 0 is undefined in GLSL (a
// NaN that step() may take for a corner); the floor below any stored
// non-zero sum gives such a pixel no cornerness instead.
constexpr const char* kNobleFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying vec2 textureCoordinate; uniform sampler2D inputImageTexture; uniform float sensitivity;
    void main() {
      vec3 derivativeElements = texture2D(inputImageTexture, textureCoordinate).rgb;
      float derivativeSum = derivativeElements.x + derivativeElements.y;
      float zElement = (derivativeElements.z * 2.0) - 1.0;
      float cornerness = (derivativeElements.x * derivativeElements.y - (zElement * zElement)) /
                         max(derivativeSum, 0.0001);
      gl_FragColor = vec4(vec3(cornerness * sensitivity), 1.0);
    });

}  // namespace

std::shared_ptr<PXImageNobleCornerDetectionFilter> PXImageNobleCornerDetectionFilter::create() {
  auto group = allocate<PXImageNobleCornerDetectionFilter>();
  group->init();
  return group;
}

void PXImageNobleCornerDetectionFilter::init() { initWithCornerDetectionFragmentShader(kNobleFragmentShaderText); }

PXIMAGE_REGISTER_FILTER(PXImageNobleCornerDetectionFilter,
                        {"setBlurRadiusInPixels:", &PXImageNobleCornerDetectionFilter::setBlurRadiusInPixels},
                        {"setSensitivity:", &PXImageNobleCornerDetectionFilter::setSensitivity},
                        {"setThreshold:", &PXImageNobleCornerDetectionFilter::setThreshold});

}  // namespace tessera
