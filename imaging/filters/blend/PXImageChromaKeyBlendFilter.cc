/*
 * Swaps pixels near a key colour for the overlay's by comparing chroma only, so brightness matters
 * less than hue. init() builds the program, looks up its uniforms and sends the defaults through
 * the public setters. Each setter updates one uniform, and the two scalar ones also keep the value
 * for their getters.
 */
#include "imaging/filters/blend/PXImageChromaKeyBlendFilter.h"

#include <string>

#include "imaging/filters/blend/BlendShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageChromaKeyBlendFilter> PXImageChromaKeyBlendFilter::create() {
  auto filter = allocate<PXImageChromaKeyBlendFilter>();
  filter->init();
  return filter;
}

void PXImageChromaKeyBlendFilter::init() {
  static const std::string fragmentShaderText = blendFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform float thresholdSensitivity; uniform float smoothing;
                                   uniform vec3 colorToReplace;),
      PXIMAGE_SHADER_TEXT(
          float maskY = 0.2989 * colorToReplace.r + 0.5866 * colorToReplace.g + 0.1145 * colorToReplace.b;
          float maskCr = 0.7132 * (colorToReplace.r - maskY);
          float maskCb = 0.5647 * (colorToReplace.b - maskY);
          float Y = 0.2989 * base.r + 0.5866 * base.g + 0.1145 * base.b;
          float Cr = 0.7132 * (base.r - Y);
          float Cb = 0.5647 * (base.b - Y);
          float blendValue = 1.0 - smoothstep(thresholdSensitivity, thresholdSensitivity + smoothing,
                                              distance(vec2(Cr, Cb), vec2(maskCr, maskCb)));
          gl_FragColor = mix(base, overlay, blendValue);));
  // For the green key (0, 1, 0) the mask chroma is about (-0.418, -0.331). A grey has chroma (0,
  // 0), a distance of 0.53, and is kept at the default settings; a half-bright green lies 0.27
  // away and is replaced. At 0.45, midway along the soft edge, the blend is half and half, alpha
  // included.
  initWithFragmentShaderFromString(fragmentShaderText);
  // The setters below use these indices, so the lookups come first.
  colorToReplaceUniform_ = uniformIndex("colorToReplace");
  thresholdSensitivityUniform_ = uniformIndex("thresholdSensitivity");
  smoothingUniform_ = uniformIndex("smoothing");
  setThresholdSensitivity(0.4);
  setSmoothing(0.1);
  setColorToReplaceRed(0.0f, 1.0f, 0.0f);
}

void PXImageChromaKeyBlendFilter::setThresholdSensitivity(double newValue) {
  thresholdSensitivity_ = newValue;
  setFloat(static_cast<float>(newValue), thresholdSensitivityUniform_, filterProgram_);
}

// Needs a value above 0: GLSL leaves smoothstep() undefined when its two edges coincide.
void PXImageChromaKeyBlendFilter::setSmoothing(double newValue) {
  smoothing_ = newValue;
  setFloat(static_cast<float>(newValue), smoothingUniform_, filterProgram_);
}

void PXImageChromaKeyBlendFilter::setColorToReplaceRed(float redComponent, float greenComponent,
                                                       float blueComponent) {
  // The components travel as one vector, so a key colour is replaced by a single uniform update.
  setVec3(GPUVector3{redComponent, greenComponent, blueComponent}, colorToReplaceUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageChromaKeyBlendFilter,
                        {"setThresholdSensitivity:", &PXImageChromaKeyBlendFilter::setThresholdSensitivity},
                        {"setSmoothing:", &PXImageChromaKeyBlendFilter::setSmoothing},
                        {"setColorToReplaceRed:green:blue:", &PXImageChromaKeyBlendFilter::setColorToReplaceRed});

}  // namespace tessera
