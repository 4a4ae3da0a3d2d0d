/*
 * Draws each frame with one program into an intermediate framebuffer, then draws that with a
 * second program into the framebuffer that targets receive. Set-up prepares the first program
 * through the single-pass path and the second one here. Uniform actions are kept in one map per
 * program and replayed just before that program's draw. The input is released after the first draw
 * and the intermediate after the second, while the result stays in secondOutputFramebuffer_ until
 * removeOutputFramebuffer().
 */
#include "imaging/pipeline/PXImageTwoPassFilter.h"

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {

std::shared_ptr<PXImageTwoPassFilter> PXImageTwoPassFilter::createWithFirstStageVertexShaderFromString(
    const std::string& firstStageVertexShaderString, const std::string& firstStageFragmentShaderString,
    const std::string& secondStageVertexShaderString, const std::string& secondStageFragmentShaderString) {
  auto filter = allocate<PXImageTwoPassFilter>();
  filter->initWithFirstStageVertexShaderFromString(firstStageVertexShaderString, firstStageFragmentShaderString,
                                                   secondStageVertexShaderString, secondStageFragmentShaderString);
  return filter;
}

std::shared_ptr<PXImageTwoPassFilter> PXImageTwoPassFilter::createWithFirstStageFragmentShaderFromString(
    const std::string& firstStageFragmentShaderString, const std::string& secondStageFragmentShaderString) {
  return createWithFirstStageVertexShaderFromString(defaultVertexShaderText, firstStageFragmentShaderString,
                                                    defaultVertexShaderText, secondStageFragmentShaderString);
}

void PXImageTwoPassFilter::initWithFirstStageVertexShaderFromString(const std::string& firstStageVertexShaderString,
                                                                    const std::string& firstStageFragmentShaderString,
                                                                    const std::string& secondStageVertexShaderString,
                                                                    const std::string& secondStageFragmentShaderString) {
  initWithVertexShaderFromString(firstStageVertexShaderString, firstStageFragmentShaderString);
  // The call blocks until the work is done, so capturing the caller's strings by reference is
  // valid.
  performSyncOnProcessingQueue(
      [&] { setUpSecondFilterProgram(secondStageVertexShaderString, secondStageFragmentShaderString); });
}

void PXImageTwoPassFilter::setUpSecondFilterProgram(const std::string& vertexShaderString,
                                                    const std::string& fragmentShaderString) {
  PXImageContext::useImageProcessingContext();
  // Stored in the member before linking because initializeSecondaryAttributes() works on
  // secondFilterProgram_, not on the program passed to the callback.
  secondFilterProgram_ =
      PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(vertexShaderString,
                                                                                   fragmentShaderString);
  // Attribute names have to be registered before linking to take effect, hence the callback. A
  // program that was already linked, for instance by a filter with the same texts, skips it.
  secondFilterProgram_ = linkedProgram(secondFilterProgram_, [this](GLProgram&) { initializeSecondaryAttributes(); });
  if (secondFilterProgram_) {
    secondFilterPositionAttribute_ = static_cast<int32_t>(secondFilterProgram_->attributeIndex("position"));
    secondFilterTextureCoordinateAttribute_ =
        static_cast<int32_t>(secondFilterProgram_->attributeIndex("inputTextureCoordinate"));
    secondFilterInputTextureUniform_ = secondFilterProgram_->uniformIndex("inputImageTexture");
    secondFilterInputTextureUniform2_ = secondFilterProgram_->uniformIndex("inputImageTexture2");
  }
  PXImageContext::setActiveShaderProgram(secondFilterProgram_);
  // If linking failed, these use the default locations 0 and 1.
  glEnableVertexAttribArray(static_cast<GLuint>(secondFilterPositionAttribute_));
  glEnableVertexAttribArray(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_));
}

// The order fixes the locations: position at 0 and the texture coordinate at 1, matching the
// defaults of the members. An override that adds more attributes should call this first to keep
// them.
void PXImageTwoPassFilter::initializeSecondaryAttributes() {
  secondFilterProgram_->addAttribute("position");
  secondFilterProgram_->addAttribute("inputTextureCoordinate");
}

// Waits for the processing queue, so the location is filled in before it is returned. Without a
// second program the answer is -1.
int32_t PXImageTwoPassFilter::secondUniformIndex(const std::string& uniformName) const {
  int32_t location = -1;
  performSyncOnProcessingQueue([&] {
    if (!secondFilterProgram_) return;
    PXImageContext::useImageProcessingContext();
    location = secondFilterProgram_->uniformIndex(uniformName);
  });
  return location;
}

// outputFramebuffer_ holds only the intermediate and is null again after a draw, so the result has
// to come from here.
std::shared_ptr<PXImageFramebuffer> PXImageTwoPassFilter::framebufferForOutput() { return secondOutputFramebuffer_; }

// Drops this filter's reference only; the framebuffer's lock is not touched.
void PXImageTwoPassFilter::removeOutputFramebuffer() { secondOutputFramebuffer_.reset(); }

void PXImageTwoPassFilter::renderToTextureWithVertices(const float* vertices, const float* textureCoordinates) {
  if (preventRendering_) {
    // The lock is given back even though nothing is drawn, otherwise the input would stay locked.
    // No output is fetched.
    if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
    return;
  }

  // First pass: the input, with its rotation, into a pooled framebuffer that
  // lives only until the second pass has read it.
  PXImageContext::setActiveShaderProgram(filterProgram_);
  const ui::Size size = sizeOfFBO();
  const std::shared_ptr<PXImageFramebufferCache> cache = PXImageContext::sharedFramebufferCache();
  // Stays locked until after the second draw, so the cache cannot hand the same framebuffer out as
  // the second pass's target, which would have the draw read and write one texture.
  outputFramebuffer_ = cache->fetchFramebufferForSize(size, outputTextureOptions_, false);
  outputFramebuffer_->activateFramebuffer();

  // Needs the program to be active already. Programs are shared between filters with the same
  // texts, so another filter may have left its own values in this one.
  setUniformsForProgramAtIndex(0);

  // Clearing is skipped when the quad overwrites every pixel anyway.
  if (!drawCoversOutput(filterProgram_.get(), vertices)) {
    glClearColor(backgroundColorRed_, backgroundColorGreen_, backgroundColorBlue_, backgroundColorAlpha_);
    glClear(GL_COLOR_BUFFER_BIT);
  }

  glActiveTexture(GL_TEXTURE2);
  glBindTexture(GL_TEXTURE_2D, firstInputFramebuffer_ ? firstInputFramebuffer_->texture() : 0);
  // As in a single pass: a draw that reads only texel centres reads them
  // with nearest filtering, the same values at about half the cost.
  NearestSampling nearestFirst;
  if (readsTexelCentres(firstInputFramebuffer_.get(), inputRotation_, vertices, textureCoordinates)) {
    nearestFirst.begin();
  }
  glUniform1i(filterInputTextureUniform_, 2);

  glVertexAttribPointer(static_cast<GLuint>(filterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);
  glVertexAttribPointer(static_cast<GLuint>(filterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinates);
  // Without a program only the draw is skipped; the release steps below still run, so no lock is
  // left behind.
  if (filterProgram_) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  nearestFirst.end(GL_TEXTURE2);

  // Released before the second fetch because the second pass reads only the intermediate. As the
  // pointer is dropped too, each frame needs a new setInputFramebuffer(), even for a still
  // picture.
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  firstInputFramebuffer_.reset();

  // Second pass: the first pass's result, unrotated (the rotation is done).
  secondOutputFramebuffer_ = cache->fetchFramebufferForSize(size, outputTextureOptions_, false);
  secondOutputFramebuffer_->activateFramebuffer();
  PXImageContext::setActiveShaderProgram(secondFilterProgram_);
  // Placed before the draw, with the matching signal at the very end, so that a waiting capture is
  // woken only once the result has been drawn.
  holdForCapture(secondOutputFramebuffer_);

  setUniformsForProgramAtIndex(1);

  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
  // The caller's coordinates already carry the rotation; using them again would turn a
  // quarter-turned image by a half turn.
  const float* upright = textureCoordinatesForRotation(GPUTextureRotationNone);
  NearestSampling nearestSecond;
  if (readsTexelCentres(outputFramebuffer_.get(), GPUTextureRotationNone, vertices, upright)) nearestSecond.begin();
  // Both programs normally use the same attribute slots, so the pointers left by the first pass
  // must be replaced before this draw.
  glVertexAttribPointer(static_cast<GLuint>(secondFilterTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        upright);
  glUniform1i(secondFilterInputTextureUniform_, 3);
  glVertexAttribPointer(static_cast<GLuint>(secondFilterPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0, vertices);

  if (!drawCoversOutput(secondFilterProgram_.get(), vertices)) {
    // Uncovered areas become opaque black here, whereas the first pass fills them with the
    // background colour.
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  }
  if (secondFilterProgram_) glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  nearestSecond.end(GL_TEXTURE3);

  // The intermediate may go back to the pool only now that the second draw has been issued.
  outputFramebuffer_->unlock();
  outputFramebuffer_.reset();

  signalCaptureIfArmed();
}

void PXImageTwoPassFilter::setAndExecuteUniformStateCallbackAtIndex(int32_t uniform,
                                                                    const std::shared_ptr<GLProgram>& shaderProgram,
                                                                    std::function<void()> action) {
  auto& blocks =
      shaderProgram == filterProgram_ ? uniformStateRestorationBlocks_ : secondProgramUniformStateRestorationBlocks_;
  // One action is kept per uniform location and the latest replaces the earlier: setting location
  // 5 to 0.2 and then to 0.7 replays only 0.7.
  std::function<void()>& recorded = blocks[uniform];
  recorded = std::move(action);
  // Called through the stored copy because the parameter has been moved from. The action must not
  // be empty, as calling an empty std::function throws.
  recorded();
}

// The map is unordered, so an action must not rely on another one having run before it.
void PXImageTwoPassFilter::setUniformsForProgramAtIndex(uint32_t programIndex) {
  auto& blocks = programIndex == 0 ? uniformStateRestorationBlocks_ : secondProgramUniformStateRestorationBlocks_;
  for (auto& [uniform, action] : blocks) action();
}

}  // namespace tessera
