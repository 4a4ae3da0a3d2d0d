#include "imaging/filters/color/PXImageHueFilter.h"

#include <cmath>
#include <numbers>
#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageHueFilter> PXImageHueFilter::create() {
  auto filter = allocate<PXImageHueFilter>();
  filter->init();
  return filter;
}

// A grey has no hue: the angle of (0, 0) is undefined in GLSL, so chroma 0
// skips the turn (it would leave I and Q at 0 anyway).
void PXImageHueFilter::init() {
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp",
      PXIMAGE_SHADER_TEXT(
          uniform mediump float hueAdjust;
          const highp vec4 kRGBToYPrime = vec4(0.299, 0.587, 0.114, 0.0);
          const highp vec4 kRGBToI = vec4(0.595716, -0.274453, -0.321263, 0.0);
          const highp vec4 kRGBToQ = vec4(0.211456, -0.522591, 0.31135, 0.0);
          const highp vec4 kYIQToR = vec4(1.0, 0.9563, 0.6210, 0.0);
          const highp vec4 kYIQToG = vec4(1.0, -0.2721, -0.6474, 0.0);
          const highp vec4 kYIQToB = vec4(1.0, -1.1070, 1.7046, 0.0);),
      PXIMAGE_SHADER_TEXT(
          highp float YPrime = dot(textureColor, kRGBToYPrime);
          highp float I = dot(textureColor, kRGBToI);
          highp float Q = dot(textureColor, kRGBToQ);
          highp float chroma = sqrt(I * I + Q * Q);
          if (chroma > 0.0) {
            // Subtracting a quarter turn maps (I, Q) to (Q, -I): pure red, about (0.596, 0.211),
            // becomes (0.211, -0.596). The length of the pair, chroma, is unchanged.
            highp float hue = atan(Q, I) - hueAdjust;
            Q = chroma * sin(hue);
            I = chroma * cos(hue);
          }
          highp vec4 yIQ = vec4(YPrime, I, Q, 0.0);
          gl_FragColor = vec4(dot(yIQ, kYIQToR), dot(yIQ, kYIQToG), dot(yIQ, kYIQToB), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  hueAdjustUniform_ = uniformIndex("hueAdjust");
  setHue(90.0);
}

void PXImageHueFilter::setHue(double newHue) {
  // fmod keeps the sign, so -450 becomes -90 and is stored as about -1.5708. Passing hue() back to
  // this setter would convert the angle twice.
  const float degrees = std::fmod(static_cast<float>(newHue), 360.0f);
  hue_ = static_cast<double>(degrees) * std::numbers::pi / 180.0;
  setFloat(static_cast<float>(hue_), hueAdjustUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageHueFilter, {"setHue:", &PXImageHueFilter::setHue});

}  // namespace tessera
