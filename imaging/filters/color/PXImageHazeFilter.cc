/*
 * Subtracts a white veil from the image and rescales what remains, in a single shader pass. The
 * veil's strength is linear in the vertical texture coordinate, set by two uniforms that init()
 * looks up before sending their defaults.
 */
#include "imaging/filters/color/PXImageHazeFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageHazeFilter> PXImageHazeFilter::create() {
  auto filter = allocate<PXImageHazeFilter>();
  filter->init();
  return filter;
}

void PXImageHazeFilter::init() {
  // With d = 0.2 a channel of 0.6 becomes (0.6 - 0.2) / 0.8 = 0.5, while 1.0 stays 1.0, so opaque
  // pixels stay opaque. d must stay below 1 across the image, or the divisor reaches zero.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "highp", PXIMAGE_SHADER_TEXT(uniform lowp float hazeDistance; uniform highp float slope;),
      PXIMAGE_SHADER_TEXT(highp float d = textureCoordinate.y * slope + hazeDistance; gl_FragColor = (textureColor - d * vec4(1.0)) / (1.0 - d);));
  initWithFragmentShaderFromString(fragmentShaderText);
  distanceUniform_ = uniformIndex("hazeDistance");
  slopeUniform_ = uniformIndex("slope");
  setDistance(0.2);
  setSlope(0.0);
}

void PXImageHazeFilter::setDistance(double newValue) {
  distance_ = newValue;
  setFloat(static_cast<float>(newValue), distanceUniform_, filterProgram_);
}

void PXImageHazeFilter::setSlope(double newValue) {
  slope_ = newValue;
  setFloat(static_cast<float>(newValue), slopeUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageHazeFilter,
                        {"setDistance:", &PXImageHazeFilter::setDistance},
                        {"setSlope:", &PXImageHazeFilter::setSlope});

}  // namespace tessera
