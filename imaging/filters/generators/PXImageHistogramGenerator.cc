/*
 * Draws a histogram image as bars by comparing each pixel's height with the channel values stored
 * for its column. The vertex shader fixes the sampled row and derives the height, and the fragment
 * shader does the comparison. init() builds the program before it looks up and sets the background
 * colour.
 */
#include "imaging/filters/generators/PXImageHistogramGenerator.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kHistogramGeneratorVertexShaderText =
    PXIMAGE_SHADER_TEXT(attribute vec4 position; attribute vec4 inputTextureCoordinate; varying vec2 textureCoordinate;
                        varying float height; void main() {
                          gl_Position = position;
                          textureCoordinate = vec2(inputTextureCoordinate.x, 0.5);
                          // Height runs against the texture's y, so bars grow from the y = 1 edge:
                          // a value of 0.25 lights the pixels whose y is 0.75 or more.
                          height = 1.0 - inputTextureCoordinate.y;
                        });

constexpr const char* kHistogramGeneratorFragmentShaderText =
    PXIMAGE_SHADER_TEXT(precision highp float; varying vec2 textureCoordinate; varying float height;
                        uniform sampler2D inputImageTexture; uniform vec4 backgroundColor; void main() {
                          vec3 colorChannels = texture2D(inputImageTexture, textureCoordinate).rgb;
                          vec4 heightTest = vec4(step(height, colorChannels), 1.0);
                          // The mix factor is the number of lit channels, 0 to 3, so above 1 it
                          // extrapolates. With two lit over a background of 0.3, a lit channel
                          // gives 2 - 0.3 = 1.7 and an unlit one -0.3, which a normalized target
                          // clamps to 1 and 0. Any lit channel thus hides a background within 0-1.
                          gl_FragColor = mix(backgroundColor, heightTest, heightTest.r + heightTest.g + heightTest.b);
                        });

}  // namespace

std::shared_ptr<PXImageHistogramGenerator> PXImageHistogramGenerator::create() {
  auto filter = allocate<PXImageHistogramGenerator>();
  filter->init();
  return filter;
}

void PXImageHistogramGenerator::init() {
  initWithVertexShaderFromString(kHistogramGeneratorVertexShaderText, kHistogramGeneratorFragmentShaderText);
  backgroundColorUniform_ = uniformIndex("backgroundColor");
  setBackgroundColorRed(0.0f, 0.0f, 0.0f, 0.0f);
}

void PXImageHistogramGenerator::setBackgroundColorRed(float redComponent, float greenComponent, float blueComponent,
                                                      float alphaComponent) {
  setVec4(GPUVector4{redComponent, greenComponent, blueComponent, alphaComponent}, backgroundColorUniform_,
          filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageHistogramGenerator,
                        {"setBackgroundColorRed:green:blue:alpha:", &PXImageHistogramGenerator::setBackgroundColorRed});

}  // namespace tessera
