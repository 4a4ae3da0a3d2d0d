/*
 * Lifts dark tones and pulls down bright ones by computing a new brightness for each pixel and
 * scaling its colour to match. Both corrections come from power curves in the shader, driven by
 * two uniforms that init() looks up before setting defaults.
 */
#include "imaging/filters/color/PXImageHighlightShadowFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageHighlightShadowFilter> PXImageHighlightShadowFilter::create() {
  auto filter = allocate<PXImageHighlightShadowFilter>();
  filter->init();
  return filter;
}

// The colour is scaled by the new level over the old; a black pixel has no
// level to scale (0 / 0), so it is kept as it is, black.
void PXImageHighlightShadowFilter::init() {
  // The clamps let shadow only add and highlight only subtract. With shadows 1.0, luminance 0.25
  // gives 0.5 - 0.76 * 0.25 - 0.25 = 0.06, so the level rises to 0.31. With highlights 0.0,
  // luminance 0.75 drops to 0.70.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform lowp float shadows; uniform lowp float highlights; const mediump vec3 luminanceWeighting = vec3(0.3, 0.3, 0.3);),
      PXIMAGE_SHADER_TEXT(mediump float luminance = dot(textureColor.rgb, luminanceWeighting);
mediump float shadow = clamp((pow(luminance, 1.0 / (shadows + 1.0)) + (-0.76) * pow(luminance, 2.0 / (shadows + 1.0))) - luminance, 0.0, 1.0);
mediump float highlight = clamp((1.0 - (pow(1.0 - luminance, 1.0 / (2.0 - highlights)) + (-0.8) * pow(1.0 - luminance, 2.0 / (2.0 - highlights)))) - luminance, -1.0, 0.0);
lowp vec3 result = luminance > 0.0 ? (luminance + shadow + highlight) * (textureColor.rgb / luminance) : textureColor.rgb;
gl_FragColor = vec4(result, textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  shadowsUniform_ = uniformIndex("shadows");
  highlightsUniform_ = uniformIndex("highlights");
  // These defaults leave the image as it is: both exponent divisors are 1, and the clamps cut both
  // corrections to 0.
  setShadows(0.0);
  setHighlights(1.0);
}

// Must be above -1, where the exponent's divisor reaches zero.
void PXImageHighlightShadowFilter::setShadows(double newValue) {
  shadows_ = newValue;
  setFloat(static_cast<float>(newValue), shadowsUniform_, filterProgram_);
}

// Must be below 2 for the same reason; lower values darken highlights more.
void PXImageHighlightShadowFilter::setHighlights(double newValue) {
  highlights_ = newValue;
  setFloat(static_cast<float>(newValue), highlightsUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageHighlightShadowFilter,
                        {"setShadows:", &PXImageHighlightShadowFilter::setShadows},
                        {"setHighlights:", &PXImageHighlightShadowFilter::setHighlights});

}  // namespace tessera
