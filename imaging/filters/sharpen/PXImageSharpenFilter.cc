/*
 * Sharpens by weighing each pixel against its four direct neighbours. The vertex shader works out
 * the neighbour coordinates and the two weights, and the fragment shader takes five samples and
 * combines them. The sharpness is sent by its setter, whereas the texel steps follow the frame
 * size and the input rotation and are sent from setupFilterForSize().
 */
#include "imaging/filters/sharpen/PXImageSharpenFilter.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// The neighbour coordinates are linear across the quad, so computing them per vertex and
// interpolating gives the same positions as computing them per pixel.
constexpr const char* kSharpenVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position; attribute vec4 inputTextureCoordinate;
    uniform float imageWidthFactor; uniform float imageHeightFactor; uniform float sharpness;
    varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;
    varying vec2 topTextureCoordinate; varying vec2 bottomTextureCoordinate;
    varying float centerMultiplier; varying float edgeMultiplier;
    void main() {
      gl_Position = position;
      vec2 widthStep = vec2(imageWidthFactor, 0.0);
      vec2 heightStep = vec2(0.0, imageHeightFactor);
      textureCoordinate = inputTextureCoordinate.xy;
      leftTextureCoordinate = inputTextureCoordinate.xy - widthStep;
      rightTextureCoordinate = inputTextureCoordinate.xy + widthStep;
      topTextureCoordinate = inputTextureCoordinate.xy + heightStep;
      bottomTextureCoordinate = inputTextureCoordinate.xy - heightStep;
      // The centre gains what the four neighbours take away, so the weights sum to 1 and flat
      // areas stay unchanged. With sharpness 0.5 the centre counts 3 and each neighbour 0.5: a
      // centre of 0.6 among neighbours of 0.5 becomes 1.8 - 1.0 = 0.8.
      centerMultiplier = 1.0 + 4.0 * sharpness;
      edgeMultiplier = sharpness;
    });

constexpr const char* kSharpenFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying highp vec2 textureCoordinate; varying highp vec2 leftTextureCoordinate;
    varying highp vec2 rightTextureCoordinate; varying highp vec2 topTextureCoordinate;
    varying highp vec2 bottomTextureCoordinate;
    varying highp float centerMultiplier; varying highp float edgeMultiplier;
    uniform sampler2D inputImageTexture;
    void main() {
      mediump vec3 textureColor = texture2D(inputImageTexture, textureCoordinate).rgb;
      mediump vec3 leftTextureColor = texture2D(inputImageTexture, leftTextureCoordinate).rgb;
      mediump vec3 rightTextureColor = texture2D(inputImageTexture, rightTextureCoordinate).rgb;
      mediump vec3 topTextureColor = texture2D(inputImageTexture, topTextureCoordinate).rgb;
      mediump vec4 bottomTextureColor = texture2D(inputImageTexture, bottomTextureCoordinate);
      gl_FragColor = vec4(textureColor * centerMultiplier -
                              (leftTextureColor + rightTextureColor + topTextureColor + bottomTextureColor.rgb) *
                                  edgeMultiplier,
                          bottomTextureColor.a);
    });

}  // namespace

std::shared_ptr<PXImageSharpenFilter> PXImageSharpenFilter::create() {
  auto filter = allocate<PXImageSharpenFilter>();
  filter->init();
  return filter;
}

// The program comes first, since uniform indices can only be looked up in it, and setSharpness()
// needs its index in place. The texel factors get no value here; they wait for the first valid
// size.
void PXImageSharpenFilter::init() {
  initWithVertexShaderFromString(kSharpenVertexShaderText, kSharpenFragmentShaderText);
  sharpnessUniform_ = uniformIndex("sharpness");
  setSharpness(0.0);
  imageWidthFactorUniform_ = uniformIndex("imageWidthFactor");
  imageHeightFactorUniform_ = uniformIndex("imageHeightFactor");
}

void PXImageSharpenFilter::setSharpness(double newValue) {
  sharpness_ = newValue;
  setFloat(static_cast<float>(newValue), sharpnessUniform_, filterProgram_);
}

void PXImageSharpenFilter::setupFilterForSize(ui::Size filterFrameSize) {
  // No size yet, or the source went away: keep the last factors.
  if (!(filterFrameSize.width > 0.0 && filterFrameSize.height > 0.0)) return;
  performSyncOnProcessingQueue([&] {
    if (!filterProgram_) return;
    // glUniform1f writes to the current program, so this one has to be made active first.
    PXImageContext::setActiveShaderProgram(filterProgram_);
    // The steps are taken along the texture's own axes, while the frame size is that of the turned
    // image. A 1920 x 1080 texture turned to 1080 x 1920 therefore needs 1/1920, one over the
    // frame's height, as its width factor.
    const bool swapped = GPUTextureRotationSwapsWidthAndHeight(inputRotation_);
    glUniform1f(imageWidthFactorUniform_,
                static_cast<GLfloat>(1.0 / (swapped ? filterFrameSize.height : filterFrameSize.width)));
    glUniform1f(imageHeightFactorUniform_,
                static_cast<GLfloat>(1.0 / (swapped ? filterFrameSize.width : filterFrameSize.height)));
  });
}

PXIMAGE_REGISTER_FILTER(PXImageSharpenFilter, {"setSharpness:", &PXImageSharpenFilter::setSharpness});

}  // namespace tessera
