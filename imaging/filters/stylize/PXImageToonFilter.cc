/*
 * Flattens colours into steps and blackens outlines in a single pass. The shader reads a pixel and
 * its eight neighbours, measures the local gradient of the red channel, rounds the centre colour,
 * and multiplies it by 0 on an edge or 1 elsewhere. init() sets the shader, looks up the two
 * uniforms and then applies the defaults through the setters.
 */
#include "imaging/filters/stylize/PXImageToonFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// Red serves as the intensity: the posterising stage sees camera colour, and
// one channel is enough to find the outlines.
constexpr const char* kToonFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;
    varying vec2 topTextureCoordinate; varying vec2 topLeftTextureCoordinate; varying vec2 topRightTextureCoordinate;
    varying vec2 bottomTextureCoordinate; varying vec2 bottomLeftTextureCoordinate;
    varying vec2 bottomRightTextureCoordinate;
    uniform sampler2D inputImageTexture; uniform highp float threshold; uniform highp float quantizationLevels;
    void main() {
      vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
      // Only red is read from the neighbours, so pure green beside pure blue makes no outline:
      // both have red 0.
      float bottomLeftIntensity = texture2D(inputImageTexture, bottomLeftTextureCoordinate).r;
      float topRightIntensity = texture2D(inputImageTexture, topRightTextureCoordinate).r;
      float topLeftIntensity = texture2D(inputImageTexture, topLeftTextureCoordinate).r;
      float bottomRightIntensity = texture2D(inputImageTexture, bottomRightTextureCoordinate).r;
      float leftIntensity = texture2D(inputImageTexture, leftTextureCoordinate).r;
      float rightIntensity = texture2D(inputImageTexture, rightTextureCoordinate).r;
      float bottomIntensity = texture2D(inputImageTexture, bottomTextureCoordinate).r;
      float topIntensity = texture2D(inputImageTexture, topTextureCoordinate).r;
      // This is a Sobel pair: h compares the row below with the row above, v the right column with
      // the left. For a top row of 0.4 and a bottom row of 0.5, h is 4 x 0.1 = 0.4 and v is 0,
      // well over the default threshold of 0.2.
      float h = -topLeftIntensity - 2.0 * topIntensity - topRightIntensity + bottomLeftIntensity +
                2.0 * bottomIntensity + bottomRightIntensity;
      float v = -bottomLeftIntensity - 2.0 * leftIntensity - topLeftIntensity + bottomRightIntensity +
                2.0 * rightIntensity + topRightIntensity;
      float mag = length(vec2(h, v));
      // Adding 0.5 before floor rounds to the nearest step: with 10 levels, 0.37 becomes
      // floor(4.2) / 10 = 0.4. Ten levels therefore give eleven values per channel, 0.0 to 1.0.
      // The level count is a divisor and must not be zero.
      vec3 posterizedImageColor = floor((textureColor.rgb * quantizationLevels) + 0.5) / quantizationLevels;
      // step() returns 1 when mag equals the threshold, so equality counts as an edge. A threshold
      // of 0 turns the whole image black, since mag is never negative.
      float thresholdTest = 1.0 - step(threshold, mag);
      // Edges lose their colour but keep the centre pixel's alpha.
      gl_FragColor = vec4(posterizedImageColor * thresholdTest, textureColor.a);
    });

}  // namespace

std::shared_ptr<PXImageToonFilter> PXImageToonFilter::create() {
  auto filter = allocate<PXImageToonFilter>();
  filter->init();
  return filter;
}

void PXImageToonFilter::init() {
  initWithFragmentShaderFromString(kToonFragmentShaderText);
  texelStep_.unfix();
  // The setters below use these indices, so the lookups come before them.
  thresholdUniform_ = uniformIndex("threshold");
  quantizationLevelsUniform_ = uniformIndex("quantizationLevels");
  setThreshold(0.2);
  setQuantizationLevels(10.0);
}

void PXImageToonFilter::setThreshold(double newValue) {
  // The getter returns this double as given, while the shader works with the value rounded to
  // float.
  threshold_ = newValue;
  setFloat(static_cast<float>(newValue), thresholdUniform_, filterProgram_);
}

void PXImageToonFilter::setQuantizationLevels(double newValue) {
  quantizationLevels_ = newValue;
  setFloat(static_cast<float>(newValue), quantizationLevelsUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageToonFilter, {"setThreshold:", &PXImageToonFilter::setThreshold},
                        {"setQuantizationLevels:", &PXImageToonFilter::setQuantizationLevels},
                        {"setTexelWidth:", &PXImageToonFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageToonFilter::setTexelHeight});

}  // namespace tessera
