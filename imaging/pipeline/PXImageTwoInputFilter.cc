/*
 * Collects frames from two inputs and lets the single-pass draw of PXImageFilter run once per
 * pair. A source first delivers its framebuffer, size and rotation for an index, then announces
 * the frame through newFrameReadyAtTime(), which either waits for the other input or starts the
 * draw. Index 0 means the first input and other indices fall through to the second. Each delivered
 * framebuffer is locked on arrival and unlocked at most once, tracked by a flag per input, while
 * the pointer stays so that a still picture can be drawn again. The cross-sampling variant adds a
 * texel step, shared by both inputs, for reading neighbouring texels.
 */
#include "imaging/pipeline/PXImageTwoInputFilter.h"

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "platform/gl/GLES.h"

namespace tessera {

std::shared_ptr<PXImageTwoInputFilter> PXImageTwoInputFilter::createWithFragmentShaderFromString(
    const std::string& fragmentShaderString) {
  // Set-up runs after construction because the init methods are virtual, and a constructor would
  // not reach a subclass's override.
  auto filter = allocate<PXImageTwoInputFilter>();
  filter->initWithFragmentShaderFromString(fragmentShaderString);
  return filter;
}

std::shared_ptr<PXImageTwoInputFilter> PXImageTwoInputFilter::createWithVertexShaderFromString(
    const std::string& vertexShaderString, const std::string& fragmentShaderString) {
  auto filter = allocate<PXImageTwoInputFilter>();
  filter->initWithVertexShaderFromString(vertexShaderString, fragmentShaderString);
  return filter;
}

void PXImageTwoInputFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  initWithVertexShaderFromString(twoInputVertexShaderText, fragmentShaderString);
}

// The base set-up comes first because the attribute and uniform locations can only be looked up in
// a linked program. Without a program the attribute stays at its default 2, which the two
// attribute calls below then use, and the uniform stays at -1, which OpenGL ignores.
void PXImageTwoInputFilter::initWithVertexShaderFromString(const std::string& vertexShaderString,
                                                           const std::string& fragmentShaderString) {
  PXImageFilter::initWithVertexShaderFromString(vertexShaderString, fragmentShaderString);
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    if (filterProgram_) {
      filterSecondTextureCoordinateAttribute_ =
          static_cast<int32_t>(filterProgram_->attributeIndex("inputTextureCoordinate2"));
      filterInputTextureUniform2_ = filterProgram_->uniformIndex("inputImageTexture2");
    }
    // Attribute arrays are context state, so other filters draw with this
    // one enabled too: point it at static data until our first draw.
    glEnableVertexAttribArray(static_cast<GLuint>(filterSecondTextureCoordinateAttribute_));
    glVertexAttribPointer(static_cast<GLuint>(filterSecondTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          textureCoordinatesForRotation(GPUTextureRotationNone));
  });
}

// The base attributes go first so that this one lands at location 2; adding it earlier would shift
// the others. filterProgram_ must be set by the time this is called.
void PXImageTwoInputFilter::initializeAttributes() {
  PXImageFilter::initializeAttributes();
  filterProgram_->addAttribute("inputTextureCoordinate2");
}

void PXImageTwoInputFilter::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                                                int64_t textureIndex) {
  // A framebuffer replaced before it was drawn is let go without an unlock:
  // nothing else holds it, so it is destroyed rather than pooled.
  if (textureIndex == 0) {
    firstInputFramebuffer_ = newInputFramebuffer;
    // Set even for a null framebuffer: it marks the index as taken, so the next source is given
    // index 1. The lock flag, by contrast, is true only when there is something to unlock.
    hasSetFirstTexture_ = true;
    firstInputLocked_ = firstInputFramebuffer_ != nullptr;
    if (firstInputFramebuffer_) firstInputFramebuffer_->lock();
  } else {
    secondInputFramebuffer_ = newInputFramebuffer;
    secondInputLocked_ = secondInputFramebuffer_ != nullptr;
    if (secondInputFramebuffer_) secondInputFramebuffer_->lock();
  }
}

// A zero size at input 0 frees that index again, so nextAvailableTextureIndex() goes back to 0.
// Sizes for the second input never reach the base class.
void PXImageTwoInputFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  if (textureIndex != 0) return;
  PXImageFilter::setInputSize(newSize, textureIndex);
  if (newSize.isZero()) hasSetFirstTexture_ = false;
}

void PXImageTwoInputFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  if (textureIndex == 0) {
    inputRotation_ = newInputRotation;
  } else {
    inputRotation2_ = newInputRotation;
  }
}

GPUTextureRotation PXImageTwoInputFilter::rotationForIndex(int64_t textureIndex) const {
  return textureIndex == 0 ? inputRotation_ : inputRotation2_;
}

// A 640x480 image with a quarter-turn rotation gives 480x640. The rotation comes from the virtual
// rotationForIndex(), so a subclass with more inputs only has to override that.
ui::Size PXImageTwoInputFilter::rotatedSize(ui::Size sizeToRotate, int64_t textureIndex) const {
  if (GPUTextureRotationSwapsWidthAndHeight(rotationForIndex(textureIndex))) {
    return ui::Size{sizeToRotate.height, sizeToRotate.width};
  }
  return sizeToRotate;
}

void PXImageTwoInputFilter::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) {
  // Both inputs already waiting: a frame looping back through the graph
  // must not draw again.
  if (hasReceivedFirstFrame_ && hasReceivedSecondFrame_) return;

  media::MediaTime otherTime;
  if (textureIndex == 0) {
    hasReceivedFirstFrame_ = true;
    firstFrameTime_ = frameTime;
    // Set again on each frame because both flags are cleared after every draw.
    if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    otherTime = secondFrameTime_;
  } else {
    hasReceivedSecondFrame_ = true;
    secondFrameTime_ = frameTime;
    if (firstFrameCheckDisabled_) hasReceivedFirstFrame_ = true;
    otherTime = firstFrameTime_;
  }

  // A timed frame against a still picture on the other input draws at once.
  const bool movingAgainstStill = !frameTime.isIndefinite() && otherTime.isIndefinite();
  // With input 0 a still picture and input 1 a video, the picture waits for the first video frame.
  // Later video frames find firstFrameTime_ indefinite and draw without a new picture. Two videos
  // always wait for each other.
  if (!(hasReceivedFirstFrame_ && hasReceivedSecondFrame_) && !movingAgainstStill) return;

  // For videos at 1.00 s and 1.02 s the result carries 1.00 s, whichever arrived last. With a
  // still picture at input 0 it carries 1.02 s.
  const media::MediaTime passOnTime = firstFrameTime_.isIndefinite() ? secondFrameTime_ : firstFrameTime_;
  PXImageFilter::newFrameReadyAtTime(passOnTime, 0);
  // Cleared only after the base call returns, so while a complete pair is being processed the
  // check at the top still turns away frames that loop back.
  hasReceivedFirstFrame_ = false;
  hasReceivedSecondFrame_ = false;
}

void PXImageTwoInputFilter::bindAdditionalInputs() {
  glActiveTexture(GL_TEXTURE3);
  // Unit 3 has to agree with the value given to the sampler uniform below and with the unit named
  // in unlockInputs().
  glBindTexture(GL_TEXTURE_2D, secondInputFramebuffer_ ? secondInputFramebuffer_->texture() : 0);
  // Two-input draws cover the output with the full-screen quad.
  if (secondInputFramebuffer_ && samplesSecondInputAtTexelCentres()) {
    const ui::Size size = secondInputFramebuffer_->size();
    const ui::Size turned =
        GPUTextureRotationSwapsWidthAndHeight(inputRotation2_) ? ui::Size{size.height, size.width} : size;
    // A 480x640 picture turned by a quarter matches a 640x480 output, so each pixel falls on one
    // texel centre and nearest filtering reads the same value as linear.
    if (turned == sizeOfFBO()) secondInputNearest_.begin();
  }
  glUniform1i(filterInputTextureUniform2_, 3);
  glVertexAttribPointer(static_cast<GLuint>(filterSecondTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinatesForRotation(inputRotation2_));
}

// Clearing the caller's flag makes a repeated call harmless: a picture drawn ten times is unlocked
// after the first draw only.
void PXImageTwoInputFilter::releaseInput(const std::shared_ptr<PXImageFramebuffer>& framebuffer, bool& locked) {
  if (framebuffer && locked) framebuffer->unlock();
  locked = false;
}

void PXImageTwoInputFilter::unlockInputs() {
  // The filtering is restored before the unlock, since an unlocked framebuffer may be taken by
  // another stage.
  secondInputNearest_.end(GL_TEXTURE3);
  releaseInput(firstInputFramebuffer_, firstInputLocked_);
  releaseInput(secondInputFramebuffer_, secondInputLocked_);
}

// Cross sampling.

std::shared_ptr<PXImageTwoInputCrossTextureSamplingFilter>
PXImageTwoInputCrossTextureSamplingFilter::createWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  auto filter = allocate<PXImageTwoInputCrossTextureSamplingFilter>();
  filter->initWithFragmentShaderFromString(fragmentShaderString);
  return filter;
}

void PXImageTwoInputCrossTextureSamplingFilter::initWithFragmentShaderFromString(
    const std::string& fragmentShaderString) {
  initWithVertexShaderFromString(twoInputCrossSamplingVertexShaderText, fragmentShaderString);
  // Looked up after the set-up above, which is what provides the program.
  texelWidthUniform_ = uniformIndex("texelWidth");
  texelHeightUniform_ = uniformIndex("texelHeight");
}

// Both inputs share one step, and only input 0's rotation decides whether width and height are
// exchanged. The rotation is read during this call, so it has to be set beforehand.
void PXImageTwoInputCrossTextureSamplingFilter::setupFilterForSize(ui::Size filterFrameSize) {
  if (!texelStep_.followSize(filterFrameSize)) return;
  performSyncOnProcessingQueue([&] {
    if (!filterProgram_) return;
    // A uniform value goes to whichever program is current, so this one is made active before
    // sending.
    PXImageContext::setActiveShaderProgram(filterProgram_);
    texelStep_.send(texelWidthUniform_, texelHeightUniform_, GPUTextureRotationSwapsWidthAndHeight(inputRotation_));
  });
}

// The step is recorded as well as sent, so that a later setupFilterForSize() keeps the explicit
// value.
void PXImageTwoInputCrossTextureSamplingFilter::setTexelWidth(double newValue) {
  texelStep_.setWidth(newValue);
  setFloat(static_cast<float>(newValue), texelWidthUniform_, filterProgram_);
}

void PXImageTwoInputCrossTextureSamplingFilter::setTexelHeight(double newValue) {
  texelStep_.setHeight(newValue);
  setFloat(static_cast<float>(newValue), texelHeightUniform_, filterProgram_);
}

}  // namespace tessera
