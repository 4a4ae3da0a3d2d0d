#include "imaging/filters/color/PXImageColorMatrixFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageColorMatrixFilter> PXImageColorMatrixFilter::create() {
  auto filter = allocate<PXImageColorMatrixFilter>();
  filter->init();
  return filter;
}

// The matrix goes up row `one` first, which GL takes as the first column;
// the row vector times the matrix then gives output channel n as the dot
// product of the colour with row n.
void PXImageColorMatrixFilter::init() {
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "lowp", PXIMAGE_SHADER_TEXT(uniform lowp mat4 colorMatrix; uniform lowp float intensity;),
      PXIMAGE_SHADER_TEXT(lowp vec4 outputColor = textureColor * colorMatrix;
                          gl_FragColor = (intensity * outputColor) + ((1.0 - intensity) * textureColor);));
  initWithFragmentShaderFromString(fragmentShaderText);
  colorMatrixUniform_ = uniformIndex("colorMatrix");
  intensityUniform_ = uniformIndex("intensity");
  setIntensity(1.0);
  setColorMatrix(GPUMatrix4x4{{1.0f, 0.0f, 0.0f, 0.0f},
                              {0.0f, 1.0f, 0.0f, 0.0f},
                              {0.0f, 0.0f, 1.0f, 0.0f},
                              {0.0f, 0.0f, 0.0f, 1.0f}});
}

void PXImageColorMatrixFilter::setIntensity(double newValue) {
  intensity_ = newValue;
  setFloat(static_cast<float>(newValue), intensityUniform_, filterProgram_);
}

void PXImageColorMatrixFilter::setColorMatrix(const GPUMatrix4x4& newValue) {
  colorMatrix_ = newValue;
  setMatrix4f(newValue, colorMatrixUniform_, filterProgram_);
}

// A configuration has no way to give a whole matrix; the intensity it can set.
PXIMAGE_REGISTER_FILTER(PXImageColorMatrixFilter, {"setIntensity:", &PXImageColorMatrixFilter::setIntensity});

}  // namespace tessera
