/*
 * Adds a third texture to the two-input filter and draws once the frames it waits for have
 * arrived. Inputs 0 and 1 are mostly passed to the base class, while input 2 has its framebuffer,
 * rotation and lock flag kept here. Each arriving frame sets a received flag in
 * newFrameReadyAtTime(); a draw then binds the extra texture through bindAdditionalInputs(),
 * informs the targets and clears the flags for the next round.
 */
#include "imaging/pipeline/PXImageThreeInputFilter.h"

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "platform/gl/GLES.h"

namespace tessera {

std::shared_ptr<PXImageThreeInputFilter> PXImageThreeInputFilter::createWithFragmentShaderFromString(
    const std::string& fragmentShaderString) {
  auto filter = allocate<PXImageThreeInputFilter>();
  filter->initWithFragmentShaderFromString(fragmentShaderString);
  return filter;
}

void PXImageThreeInputFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  initWithVertexShaderFromString(threeInputVertexShaderText, fragmentShaderString);
}

void PXImageThreeInputFilter::initWithVertexShaderFromString(const std::string& vertexShaderString,
                                                             const std::string& fragmentShaderString) {
  // The base class goes first because the lookups below need filterProgram_. Unrotated coordinates
  // are set as a start; bindAdditionalInputs() replaces them with those for the current rotation.
  PXImageTwoInputFilter::initWithVertexShaderFromString(vertexShaderString, fragmentShaderString);
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    if (filterProgram_) {
      filterThirdTextureCoordinateAttribute_ =
          static_cast<int32_t>(filterProgram_->attributeIndex("inputTextureCoordinate3"));
      filterInputTextureUniform3_ = filterProgram_->uniformIndex("inputImageTexture3");
    }
    glEnableVertexAttribArray(static_cast<GLuint>(filterThirdTextureCoordinateAttribute_));
    glVertexAttribPointer(static_cast<GLuint>(filterThirdTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          textureCoordinatesForRotation(GPUTextureRotationNone));
  });
}

void PXImageThreeInputFilter::initializeAttributes() {
  PXImageTwoInputFilter::initializeAttributes();
  // The name has to match the one that initWithVertexShaderFromString() looks up and the one in
  // the vertex shader.
  filterProgram_->addAttribute("inputTextureCoordinate3");
}

// Tested from the later slot down: a fresh filter offers 0, then 1 once the first texture is set,
// then 2 once the second is. It goes on answering 2 after the third is set.
int64_t PXImageThreeInputFilter::nextAvailableTextureIndex() const {
  if (hasSetSecondTexture_) return 2;
  if (hasSetFirstTexture_) return 1;
  return 0;
}

void PXImageThreeInputFilter::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                                                  int64_t textureIndex) {
  if (textureIndex < 2) {
    PXImageTwoInputFilter::setInputFramebuffer(newInputFramebuffer, textureIndex);
    if (textureIndex == 1) hasSetSecondTexture_ = true;
    return;
  }
  thirdInputFramebuffer_ = newInputFramebuffer;
  // Records that a lock is owed, so that unlockInputs() can give it back through releaseInput(). A
  // null framebuffer takes no lock and owes none.
  thirdInputLocked_ = thirdInputFramebuffer_ != nullptr;
  if (thirdInputFramebuffer_) thirdInputFramebuffer_->lock();
}

// Input 0 alone passes its size to the base class. A zero size on input 1 frees its slot, so
// nextAvailableTextureIndex() can offer 1 again; other sizes on inputs 1 and 2 are ignored.
void PXImageThreeInputFilter::setInputSize(ui::Size newSize, int64_t textureIndex) {
  if (textureIndex == 0) {
    PXImageTwoInputFilter::setInputSize(newSize, textureIndex);
  } else if (textureIndex == 1 && newSize.isZero()) {
    hasSetSecondTexture_ = false;
  }
}

void PXImageThreeInputFilter::setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) {
  if (textureIndex < 2) {
    PXImageTwoInputFilter::setInputRotation(newInputRotation, textureIndex);
  } else {
    inputRotation3_ = newInputRotation;
  }
}

GPUTextureRotation PXImageThreeInputFilter::rotationForIndex(int64_t textureIndex) const {
  return textureIndex < 2 ? PXImageTwoInputFilter::rotationForIndex(textureIndex) : inputRotation3_;
}

void PXImageThreeInputFilter::newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) {
  // The flags stay set until the targets have been informed, so a frame that arrives from within
  // that call is dropped instead of starting a nested draw.
  if (hasReceivedFirstFrame_ && hasReceivedSecondFrame_ && hasReceivedThirdFrame_) return;

  media::MediaTime otherTime;
  if (textureIndex == 0) {
    hasReceivedFirstFrame_ = true;
    firstFrameTime_ = frameTime;
    // An input whose check is disabled counts as received as soon as another input delivers, so it
    // never holds up the draw. With the third check disabled, a frame on input 0 sets the first
    // and third flags, and one on input 1 then completes the set.
    if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    if (thirdFrameCheckDisabled_) hasReceivedThirdFrame_ = true;
    otherTime = secondFrameTime_;
  } else if (textureIndex == 1) {
    hasReceivedSecondFrame_ = true;
    secondFrameTime_ = frameTime;
    if (firstFrameCheckDisabled_) hasReceivedFirstFrame_ = true;
    if (thirdFrameCheckDisabled_) hasReceivedThirdFrame_ = true;
    otherTime = firstFrameTime_;
  } else {
    hasReceivedThirdFrame_ = true;
    thirdFrameTime_ = frameTime;
    if (firstFrameCheckDisabled_) hasReceivedFirstFrame_ = true;
    if (secondFrameCheckDisabled_) hasReceivedSecondFrame_ = true;
    otherTime = firstFrameTime_;
  }

  // A frame with a definite time draws at once when the time it is compared with is indefinite, as
  // for a still image, even if other inputs have not reported. Input 0 is compared with the second
  // frame's time, inputs 1 and 2 with the first's.
  const bool movingAgainstStill = !frameTime.isIndefinite() && otherTime.isIndefinite();
  if (!(hasReceivedFirstFrame_ && hasReceivedSecondFrame_ && hasReceivedThirdFrame_) && !movingAgainstStill) return;

  renderToTextureWithVertices(fullScreenQuadVertices(), textureCoordinatesForRotation(inputRotation_));
  informTargetsAboutNewFrameAtTime(frameTime);
  hasReceivedFirstFrame_ = false;
  hasReceivedSecondFrame_ = false;
  hasReceivedThirdFrame_ = false;
}

void PXImageThreeInputFilter::bindAdditionalInputs() {
  PXImageTwoInputFilter::bindAdditionalInputs();
  // The sampler uniform takes the unit's number, so the 4 below must agree with GL_TEXTURE4.
  // Without a third framebuffer, texture 0 is bound, which leaves no earlier texture on the unit.
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, thirdInputFramebuffer_ ? thirdInputFramebuffer_->texture() : 0);
  glUniform1i(filterInputTextureUniform3_, 4);
  glVertexAttribPointer(static_cast<GLuint>(filterThirdTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        textureCoordinatesForRotation(inputRotation3_));
}

void PXImageThreeInputFilter::unlockInputs() {
  PXImageTwoInputFilter::unlockInputs();
  // Gives back the lock taken in setInputFramebuffer(), with thirdInputLocked_ telling whether
  // there is one.
  releaseInput(thirdInputFramebuffer_, thirdInputLocked_);
}

}  // namespace tessera
