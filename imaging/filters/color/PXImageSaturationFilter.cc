/*
 * Blends each pixel with its own luminance in one fragment shader: create() allocates the filter,
 * and init() then builds the program, finds the uniform and sends the default.
 */
#include "imaging/filters/color/PXImageSaturationFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageSaturationFilter> PXImageSaturationFilter::create() {
  auto filter = allocate<PXImageSaturationFilter>();
  filter->init();
  return filter;
}

void PXImageSaturationFilter::init() {
  // The three weights add up to 1.0, so greys keep their value. Pure red has luminance 0.2125; at
  // saturation 0.5 it becomes (0.60625, 0.10625, 0.10625).
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform lowp float saturation; const mediump vec3 luminanceWeighting = vec3(0.2125, 0.7154, 0.0721);),
      PXIMAGE_SHADER_TEXT(lowp float luminance = dot(textureColor.rgb, luminanceWeighting); gl_FragColor = vec4(mix(vec3(luminance), textureColor.rgb, saturation), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  saturationUniform_ = uniformIndex("saturation");
  // After the look-up, because the setter sends through saturationUniform_.
  setSaturation(1.0);
}

void PXImageSaturationFilter::setSaturation(double newValue) {
  saturation_ = newValue;
  setFloat(static_cast<float>(newValue), saturationUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageSaturationFilter,
                        {"setSaturation:", &PXImageSaturationFilter::setSaturation});

}  // namespace tessera
