/*
 * Shifts tint and temperature in one fragment shader that works on a YIQ-like form of the colour
 * and then blends in an overlay. The setters translate the caller's units into the small factors
 * the shader expects, while the getters return the caller's own numbers. init() must find both
 * uniforms before it calls the setters.
 */
#include "imaging/filters/color/PXImageWhiteBalanceFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageWhiteBalanceFilter> PXImageWhiteBalanceFilter::create() {
  auto filter = allocate<PXImageWhiteBalanceFilter>();
  filter->init();
  return filter;
}

// The two matrices are written column by column, as GLSL's mat3 takes them.
void PXImageWhiteBalanceFilter::init() {
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp",
      PXIMAGE_SHADER_TEXT(
          uniform lowp float temperature; uniform lowp float tint;
          const lowp vec3 warmFilter = vec3(0.93, 0.54, 0.0);
          const mediump mat3 RGBtoYIQ = mat3(0.299, 0.587, 0.114, 0.596, -0.274, -0.322, 0.212, -0.523, 0.311);
          const mediump mat3 YIQtoRGB = mat3(1.0, 0.956, 0.621, 1.0, -0.272, -0.647, 1.0, -1.105, 1.702);
          lowp float overlay(lowp float c, lowp float w) {
            // Both branches give w at c = 0.5, so there is no jump. For w = 0.93, c = 0.25 becomes
            // 0.465 and c = 0.75 becomes 0.965.
            return c < 0.5 ? (2.0 * c * w) : (1.0 - 2.0 * (1.0 - c) * (1.0 - w));
          }),
      PXIMAGE_SHADER_TEXT(
          mediump vec3 yiq = RGBtoYIQ * textureColor.rgb;
          yiq.b = clamp(yiq.b + tint * 0.5226 * 0.1, -0.5226, 0.5226);
          lowp vec3 rgb = YIQtoRGB * yiq;
          lowp vec3 processed = vec3(overlay(rgb.r, warmFilter.r), overlay(rgb.g, warmFilter.g),
                                     overlay(rgb.b, warmFilter.b));
          gl_FragColor = vec4(mix(rgb, processed, temperature), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  temperatureUniform_ = uniformIndex("temperature");
  tintUniform_ = uniformIndex("tint");
  setTemperature(5000.0);
  setTint(0.0);
}

void PXImageWhiteBalanceFilter::setTemperature(double newValue) {
  temperature_ = newValue;
  // The factor for mix: 4000 sends -0.4 and 7000 sends 0.12. Both slopes meet at 0 for 5000, where
  // the overlay has no effect; a negative factor extrapolates away from the overlay.
  const double sent = newValue < 5000.0 ? 0.0004 * (newValue - 5000.0) : 0.00006 * (newValue - 5000.0);
  setFloat(static_cast<float>(sent), temperatureUniform_, filterProgram_);
}

void PXImageWhiteBalanceFilter::setTint(double newValue) {
  tint_ = newValue;
  // A tint of 50 sends 0.5, which adds 0.02613 to the third component before the shader clamps it.
  setFloat(static_cast<float>(newValue / 100.0), tintUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageWhiteBalanceFilter, {"setTemperature:", &PXImageWhiteBalanceFilter::setTemperature},
                        {"setTint:", &PXImageWhiteBalanceFilter::setTint});

}  // namespace tessera
