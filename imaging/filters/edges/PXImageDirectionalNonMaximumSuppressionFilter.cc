/*
 * Thins a gradient image to ridges by comparing each pixel with the two neighbours along its
 * gradient, then fades what is left by its strength. The input must carry the magnitude in red and
 * the direction in green and blue, as the directional Sobel filter writes them. The texel step
 * turns that direction into a texture offset; it follows the frame size until a caller sets it.
 * Thresholds and step are kept in fields and sent to the program as uniforms.
 */
#include "imaging/filters/edges/PXImageDirectionalNonMaximumSuppressionFilter.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr const char* kDirectionalSuppressionFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    uniform float texelWidth; uniform float texelHeight; uniform float upperThreshold; uniform float lowerThreshold;
    void main() {
      vec3 currentGradientAndDirection = texture2D(inputImageTexture, textureCoordinate).rgb;
      // Undoes the (d + 1) / 2 packing: 0, 0.5 and 1 become -1, 0 and 1, then one texel per axis.
      // A stored (1, 0.5) thus reads the pixels to the right and left.
      vec2 gradientDirection = ((currentGradientAndDirection.gb * 2.0) - 1.0) * vec2(texelWidth, texelHeight);
      float firstSampledGradientMagnitude = texture2D(inputImageTexture, textureCoordinate + gradientDirection).r;
      float secondSampledGradientMagnitude = texture2D(inputImageTexture, textureCoordinate - gradientDirection).r;
      // step(a, b) is 1 when b >= a, so a tie keeps the pixel; with a strict test, two equal
      // pixels side by side would erase each other and break the ridge.
      float multiplier = step(firstSampledGradientMagnitude, currentGradientAndDirection.r);
      multiplier = multiplier * step(secondSampledGradientMagnitude, currentGradientAndDirection.r);
      // 0 up to lowerThreshold, 1 from upperThreshold, smooth between: with 0.1 and 0.5, a
      // magnitude of 0.3 gives 0.5. GLSL leaves the result undefined unless lowerThreshold is
      // below upperThreshold.
      float thresholdCompliance = smoothstep(lowerThreshold, upperThreshold, currentGradientAndDirection.r);
      multiplier = multiplier * thresholdCompliance;
      gl_FragColor = vec4(multiplier, multiplier, multiplier, 1.0);
    });

}  // namespace

std::shared_ptr<PXImageDirectionalNonMaximumSuppressionFilter> PXImageDirectionalNonMaximumSuppressionFilter::create() {
  auto filter = allocate<PXImageDirectionalNonMaximumSuppressionFilter>();
  filter->init();
  return filter;
}

void PXImageDirectionalNonMaximumSuppressionFilter::init() {
  initWithFragmentShaderFromString(kDirectionalSuppressionFragmentShaderText);
  texelWidthUniform_ = uniformIndex("texelWidth");
  texelHeightUniform_ = uniformIndex("texelHeight");
  upperThresholdUniform_ = uniformIndex("upperThreshold");
  lowerThresholdUniform_ = uniformIndex("lowerThreshold");
  // The fields already start with these values; the calls are what brings them to the shader.
  setUpperThreshold(0.5);
  setLowerThreshold(0.1);
}

void PXImageDirectionalNonMaximumSuppressionFilter::setupFilterForSize(ui::Size filterFrameSize) {
  // False means the step does not change with this size, so there is nothing to send.
  if (!texelStep_.followSize(filterFrameSize)) return;
  performSyncOnProcessingQueue([&] {
    if (!filterProgram_) return;
    // GL writes uniforms to the program in use, so this one has to be active before the step is
    // sent.
    PXImageContext::setActiveShaderProgram(filterProgram_);
    texelStep_.send(texelWidthUniform_, texelHeightUniform_);
  });
}

void PXImageDirectionalNonMaximumSuppressionFilter::setTexelWidth(double newValue) {
  // Recorded as well as sent, so that a later setupFilterForSize() does not put the size-derived
  // step back.
  texelStep_.setWidth(newValue);
  setFloat(static_cast<float>(newValue), texelWidthUniform_, filterProgram_);
}

void PXImageDirectionalNonMaximumSuppressionFilter::setTexelHeight(double newValue) {
  texelStep_.setHeight(newValue);
  setFloat(static_cast<float>(newValue), texelHeightUniform_, filterProgram_);
}

void PXImageDirectionalNonMaximumSuppressionFilter::setUpperThreshold(double newValue) {
  upperThreshold_ = newValue;
  setFloat(static_cast<float>(newValue), upperThresholdUniform_, filterProgram_);
}

void PXImageDirectionalNonMaximumSuppressionFilter::setLowerThreshold(double newValue) {
  lowerThreshold_ = newValue;
  setFloat(static_cast<float>(newValue), lowerThresholdUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageDirectionalNonMaximumSuppressionFilter,
                        {"setUpperThreshold:", &PXImageDirectionalNonMaximumSuppressionFilter::setUpperThreshold},
                        {"setLowerThreshold:", &PXImageDirectionalNonMaximumSuppressionFilter::setLowerThreshold},
                        {"setTexelWidth:", &PXImageDirectionalNonMaximumSuppressionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageDirectionalNonMaximumSuppressionFilter::setTexelHeight});

}  // namespace tessera
