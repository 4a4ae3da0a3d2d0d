/*
 * Fades pixels out by how close their chroma lies to a key colour. create() allocates the object
 * and then runs init(), which sets up the program, looks up the uniform indices and pushes the
 * defaults through the setters. That order matters, because the setters write to filterProgram_ at
 * indices that stay -1 until init() has filled them. The registration at the end ties setter names
 * to the same methods.
 */
#include "imaging/filters/color/PXImageChromaKeyFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/GPUTypes.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageChromaKeyFilter> PXImageChromaKeyFilter::create() {
  auto filter = allocate<PXImageChromaKeyFilter>();
  filter->init();
  return filter;
}

void PXImageChromaKeyFilter::init() {
  // The luma weights sum to 1, so a grey pixel has Cr = Cb = 0. A pure green key gives about
  // (-0.418, -0.331), which is 0.53 away from grey. With the defaults the fade runs from 0.4 to
  // 0.5, so grey keeps its full alpha.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp",
      PXIMAGE_SHADER_TEXT(uniform float thresholdSensitivity; uniform float smoothing; uniform vec3 colorToReplace;),
      PXIMAGE_SHADER_TEXT(
          float maskY = 0.2989 * colorToReplace.r + 0.5866 * colorToReplace.g + 0.1145 * colorToReplace.b;
          float maskCr = 0.7132 * (colorToReplace.r - maskY);
          float maskCb = 0.5647 * (colorToReplace.b - maskY);
          float Y = 0.2989 * textureColor.r + 0.5866 * textureColor.g + 0.1145 * textureColor.b;
          float Cr = 0.7132 * (textureColor.r - Y);
          float Cb = 0.5647 * (textureColor.b - Y);
          float blendValue = smoothstep(thresholdSensitivity, thresholdSensitivity + smoothing,
                                        distance(vec2(Cr, Cb), vec2(maskCr, maskCb)));
          gl_FragColor = vec4(textureColor.rgb, textureColor.a * blendValue);));
  initWithFragmentShaderFromString(fragmentShaderText);
  thresholdSensitivityUniform_ = uniformIndex("thresholdSensitivity");
  smoothingUniform_ = uniformIndex("smoothing");
  colorToReplaceUniform_ = uniformIndex("colorToReplace");
  setThresholdSensitivity(0.4);
  setSmoothing(0.1);
  setColorToReplaceRed(0.0f, 1.0f, 0.0f);
}

void PXImageChromaKeyFilter::setThresholdSensitivity(double newValue) {
  thresholdSensitivity_ = newValue;
  setFloat(static_cast<float>(newValue), thresholdSensitivityUniform_, filterProgram_);
}

// Must be above 0: GLSL leaves smoothstep undefined when its two edges meet.
void PXImageChromaKeyFilter::setSmoothing(double newValue) {
  smoothing_ = newValue;
  setFloat(static_cast<float>(newValue), smoothingUniform_, filterProgram_);
}

void PXImageChromaKeyFilter::setColorToReplaceRed(float redComponent, float greenComponent, float blueComponent) {
  setVec3(GPUVector3{redComponent, greenComponent, blueComponent}, colorToReplaceUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageChromaKeyFilter,
                        {"setThresholdSensitivity:", &PXImageChromaKeyFilter::setThresholdSensitivity},
                        {"setSmoothing:", &PXImageChromaKeyFilter::setSmoothing},
                        {"setColorToReplaceRed:green:blue:", &PXImageChromaKeyFilter::setColorToReplaceRed});

}  // namespace tessera
