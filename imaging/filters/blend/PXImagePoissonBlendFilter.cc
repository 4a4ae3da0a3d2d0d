/*
 * Blends the overlay's local contrast into the base by running one shader repeatedly. The first
 * pass reads the base input; later passes read the preceding result, while the overlay is bound
 * again for each. renderToTextureWithVertices() owns the sequence and the framebuffer locks, and
 * drawPass() issues the GL work for a single pass. The last result stays in outputFramebuffer_ for
 * whatever follows in the pipeline.
 */
#include "imaging/filters/blend/PXImagePoissonBlendFilter.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

constexpr const char* kPoissonBlendFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision mediump float;
    varying highp vec2 textureCoordinate; varying highp vec2 leftTextureCoordinate;
    varying highp vec2 rightTextureCoordinate; varying highp vec2 topTextureCoordinate;
    varying highp vec2 bottomTextureCoordinate;
    varying highp vec2 textureCoordinate2; varying highp vec2 leftTextureCoordinate2;
    varying highp vec2 rightTextureCoordinate2; varying highp vec2 topTextureCoordinate2;
    varying highp vec2 bottomTextureCoordinate2;
    uniform sampler2D inputImageTexture; uniform sampler2D inputImageTexture2; uniform lowp float mixturePercent;
    void main() {
      vec4 centerColor = texture2D(inputImageTexture, textureCoordinate);
      vec3 bottomColor = texture2D(inputImageTexture, bottomTextureCoordinate).rgb;
      vec3 leftColor = texture2D(inputImageTexture, leftTextureCoordinate).rgb;
      vec3 rightColor = texture2D(inputImageTexture, rightTextureCoordinate).rgb;
      vec3 topColor = texture2D(inputImageTexture, topTextureCoordinate).rgb;

      vec4 centerColor2 = texture2D(inputImageTexture2, textureCoordinate2);
      vec3 bottomColor2 = texture2D(inputImageTexture2, bottomTextureCoordinate2).rgb;
      vec3 leftColor2 = texture2D(inputImageTexture2, leftTextureCoordinate2).rgb;
      vec3 rightColor2 = texture2D(inputImageTexture2, rightTextureCoordinate2).rgb;
      vec3 topColor2 = texture2D(inputImageTexture2, topTextureCoordinate2).rgb;

      // With neighbours averaging 0.3 in input 0, and an overlay pixel of 0.7 whose neighbours
      // average 0.5, gradColor is 0.3 + (0.7 - 0.5) = 0.5.
      vec3 meanColor = (bottomColor + leftColor + rightColor + topColor) / 4.0;
      vec3 diffColor = centerColor2.rgb - (bottomColor2 + leftColor2 + rightColor2 + topColor2) / 4.0;
      vec3 gradColor = meanColor + diffColor;
      // A centre of 0.4 with gradColor 0.5, overlay alpha 1 and mix 0.5 becomes 0.45. Where the
      // overlay's alpha is 0 the pixel is unchanged in each pass. Alpha is copied from input 0, so
      // the base's alpha carries through the passes.
      gl_FragColor = vec4(mix(centerColor.rgb, gradColor, centerColor2.a * mixturePercent), centerColor.a);
    });

}  // namespace

std::shared_ptr<PXImagePoissonBlendFilter> PXImagePoissonBlendFilter::create() {
  auto filter = allocate<PXImagePoissonBlendFilter>();
  filter->init();
  return filter;
}

void PXImagePoissonBlendFilter::init() {
  // The program has to exist before its uniform can be looked up, and setMix() needs that index.
  initWithFragmentShaderFromString(kPoissonBlendFragmentShaderText);
  mixUniform_ = uniformIndex("mixturePercent");
  setMix(0.5);
  setNumIterations(10);
}

void PXImagePoissonBlendFilter::setMix(double newValue) {
  mix_ = newValue;
  setFloat(static_cast<float>(newValue), mixUniform_, filterProgram_);
}

void PXImagePoissonBlendFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  // The inputs are released even when nothing is drawn, so their framebuffers are not held by a
  // skipped frame.
  if (preventRendering_) {
    unlockInputs();
    return;
  }
  const std::shared_ptr<PXImageFramebufferCache> cache = PXImageContext::sharedFramebufferCache();

  // Both inputs stay locked until the last pass: a framebuffer given back
  // earlier could come out of the pool as a pass's render target while it is
  // still being read.
  outputFramebuffer_ = cache->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
  // The first pass uses the caller's coordinates, which carry any rotation of the input. A missing
  // first input is drawn as texture 0.
  drawPass(*outputFramebuffer_, firstInputFramebuffer_ ? firstInputFramebuffer_->texture() : 0, vertices,
           textureCoordinates);
  // Counting starts at 1 because one pass is already drawn: 10 iterations run this loop nine
  // times, and 0 or 1 skip it.
  for (uint64_t pass = 1; pass < numIterations_; ++pass) {
    // The previous result is already turned as the output is, so it is read
    // unrotated.
    secondOutputFramebuffer_ = cache->fetchFramebufferForSize(sizeOfFBO(), outputTextureOptions_, false);
    drawPass(*secondOutputFramebuffer_, outputFramebuffer_->texture(), vertices,
             textureCoordinatesForRotation(GPUTextureRotationNone));
    // The old result is unlocked only after the draw that read it, and before the move overwrites
    // the pointer to it. It can then be fetched again as the target of a later pass.
    outputFramebuffer_->unlock();
    outputFramebuffer_ = std::move(secondOutputFramebuffer_);
  }

  // By now outputFramebuffer_ holds the last pass's result, whichever framebuffer that is; capture
  // is signalled after it has been held.
  holdForCapture(outputFramebuffer_);
  unlockInputs();
  signalCaptureIfArmed();
}

void PXImagePoissonBlendFilter::drawPass(PXImageFramebuffer& target, uint32_t firstTexture, const float* vertices,
                                         const float* firstCoordinates) {
  // glUniform1i() below writes to the program in use, so the program is made active first.
  PXImageContext::setActiveShaderProgram(filterProgram_);
  target.activateFramebuffer();
  setUniformsForProgramAtIndex(0);

  glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
  glClear(GL_COLOR_BUFFER_BIT);

  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, firstTexture);
  // The sampler value 2 must match GL_TEXTURE2, the unit the texture was just bound to.
  glUniform1i(filterInputTextureUniform_, 2);
  bindAdditionalInputs();

  // Both arrays are tightly packed pairs of floats, so the four-vertex strip reads eight floats
  // from each.
  glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        firstCoordinates);
  // Without a program the pass leaves the target cleared to the background colour.
  if (filterProgram_) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

PXIMAGE_REGISTER_FILTER(PXImagePoissonBlendFilter,
                        {"setMix:", &PXImagePoissonBlendFilter::setMix},
                        {"setNumIterations:", &PXImagePoissonBlendFilter::setNumIterations});

}  // namespace tessera
