/*
 * Fades an image into one colour with growing distance from a centre point, all in a single
 * fragment shader. init() builds the program, finds the four uniforms and then sends the defaults
 * through the public setters. Each setter keeps the value for its getter and passes it on to the
 * program, so the two stay in step.
 */
#include "imaging/filters/color/PXImageVignetteFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageVignetteFilter> PXImageVignetteFilter::create() {
  auto filter = allocate<PXImageVignetteFilter>();
  filter->init();
  return filter;
}

void PXImageVignetteFilter::init() {
  // With the defaults, the middle of an edge (d = 0.5) is mixed by about 0.42 and a corner (d =
  // 0.707) by about 0.97; up to d = 0.3 the image is untouched. The text is built once and shared
  // by every instance.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp",
      PXIMAGE_SHADER_TEXT(uniform lowp vec2 vignetteCenter; uniform lowp vec3 vignetteColor;
                          uniform highp float vignetteStart; uniform highp float vignetteEnd;),
      PXIMAGE_SHADER_TEXT(highp float d = distance(textureCoordinate, vignetteCenter);
                          highp float percent = smoothstep(vignetteStart, vignetteEnd, d);
                          gl_FragColor = vec4(mix(textureColor.rgb, vignetteColor, percent), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  vignetteCenterUniform_ = uniformIndex("vignetteCenter");
  vignetteColorUniform_ = uniformIndex("vignetteColor");
  vignetteStartUniform_ = uniformIndex("vignetteStart");
  vignetteEndUniform_ = uniformIndex("vignetteEnd");
  // The setters use the uniform indices, so the look-ups above must come first.
  setVignetteCenter(ui::Point{0.5, 0.5});
  setVignetteColor(GPUVector3{0.0f, 0.0f, 0.0f});
  setVignetteStart(0.3);
  setVignetteEnd(0.75);
}

void PXImageVignetteFilter::setVignetteCenter(ui::Point newValue) {
  vignetteCenter_ = newValue;
  setPoint(newValue, vignetteCenterUniform_, filterProgram_);
}

void PXImageVignetteFilter::setVignetteColor(GPUVector3 newValue) {
  vignetteColor_ = newValue;
  setVec3(newValue, vignetteColorUniform_, filterProgram_);
}

// Keep the start below the end: GLSL leaves smoothstep undefined when its first edge is not less
// than its second. The value is sent without a check against vignetteEnd_.
void PXImageVignetteFilter::setVignetteStart(double newValue) {
  vignetteStart_ = newValue;
  setFloat(static_cast<float>(newValue), vignetteStartUniform_, filterProgram_);
}

void PXImageVignetteFilter::setVignetteEnd(double newValue) {
  vignetteEnd_ = newValue;
  setFloat(static_cast<float>(newValue), vignetteEndUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageVignetteFilter, {"setVignetteCenter:", &PXImageVignetteFilter::setVignetteCenter},
                        {"setVignetteColor:", &PXImageVignetteFilter::setVignetteColor},
                        {"setVignetteStart:", &PXImageVignetteFilter::setVignetteStart},
                        {"setVignetteEnd:", &PXImageVignetteFilter::setVignetteEnd});

}  // namespace tessera
