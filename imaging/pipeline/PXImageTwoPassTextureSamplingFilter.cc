/*
 * Turns texel spacings and a frame size into the sampling steps of a two-pass filter and hands
 * them to the shaders as uniforms. Creation lets the base class set up both programs, looks up
 * their offset uniforms, then sets both spacings to 1.0. A spacing change goes through
 * setupFilterForSize(), which stores four offsets on the processing queue;
 * setUniformsForProgramAtIndex() later sends the stored pair that belongs to the pass.
 */
#include "imaging/pipeline/PXImageTwoPassTextureSamplingFilter.h"

#include <cmath>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "platform/gl/GLES.h"

namespace tessera {

std::shared_ptr<PXImageTwoPassTextureSamplingFilter>
PXImageTwoPassTextureSamplingFilter::createWithFirstStageVertexShaderFromString(
    const std::string& firstStageVertexShaderString, const std::string& firstStageFragmentShaderString,
    const std::string& secondStageVertexShaderString, const std::string& secondStageFragmentShaderString) {
  auto filter = allocate<PXImageTwoPassTextureSamplingFilter>();
  filter->initWithFirstStageVertexShaderFromString(firstStageVertexShaderString, firstStageFragmentShaderString,
                                                   secondStageVertexShaderString, secondStageFragmentShaderString);
  return filter;
}

void PXImageTwoPassTextureSamplingFilter::initWithFirstStageVertexShaderFromString(
    const std::string& firstStageVertexShaderString, const std::string& firstStageFragmentShaderString,
    const std::string& secondStageVertexShaderString, const std::string& secondStageFragmentShaderString) {
  PXImageTwoPassFilter::initWithFirstStageVertexShaderFromString(
      firstStageVertexShaderString, firstStageFragmentShaderString, secondStageVertexShaderString,
      secondStageFragmentShaderString);
  // Has to follow the base initialiser, which is given the shader texts: the lookup reads
  // filterProgram_ and secondFilterProgram_.
  performSyncOnProcessingQueue([&] { lookUpTexelOffsetUniforms(); });
  setVerticalTexelSpacing(1.0);
  setHorizontalTexelSpacing(1.0);
}

void PXImageTwoPassTextureSamplingFilter::lookUpTexelOffsetUniforms() {
  PXImageContext::useImageProcessingContext();
  // Without a program the location is -1, which glUniform1f ignores silently.
  verticalPassTexelWidthOffsetUniform_ = filterProgram_ ? filterProgram_->uniformIndex("texelWidthOffset") : -1;
  verticalPassTexelHeightOffsetUniform_ = filterProgram_ ? filterProgram_->uniformIndex("texelHeightOffset") : -1;
  horizontalPassTexelWidthOffsetUniform_ =
      secondFilterProgram_ ? secondFilterProgram_->uniformIndex("texelWidthOffset") : -1;
  horizontalPassTexelHeightOffsetUniform_ =
      secondFilterProgram_ ? secondFilterProgram_->uniformIndex("texelHeightOffset") : -1;
}

void PXImageTwoPassTextureSamplingFilter::setupFilterForSize(ui::Size filterFrameSize) {
  // No size yet, or the source went away: keep the last offsets.
  if (!(filterFrameSize.width > 0.0 && filterFrameSize.height > 0.0)) return;
  // The size is captured by reference, which holds only because this call waits for the block.
  performSyncOnProcessingQueue([&] {
    // The first pass walks the input's columns. Its size is the rotated one,
    // so for an input turned on its side the columns of the input run along
    // the output's rows: the step goes into the width offset.
    if (GPUTextureRotationSwapsWidthAndHeight(inputRotation_)) {
      // A 640x480 input turned on its side arrives here as 480x640, so spacing 1.0 gives 1 / 640 =
      // 0.0015625: one texel along the input's 640-texel side.
      verticalPassTexelWidthOffset_ = static_cast<float>(verticalTexelSpacing_ / filterFrameSize.height);
      verticalPassTexelHeightOffset_ = 0.0f;
    } else {
      verticalPassTexelWidthOffset_ = 0.0f;
      verticalPassTexelHeightOffset_ = static_cast<float>(verticalTexelSpacing_ / filterFrameSize.height);
    }
    // The second pass steps along the width whatever the input's rotation: spacing 1.0 at width
    // 480 gives about 0.00208.
    horizontalPassTexelWidthOffset_ = static_cast<float>(horizontalTexelSpacing_ / filterFrameSize.width);
    horizontalPassTexelHeightOffset_ = 0.0f;
  });
}

void PXImageTwoPassTextureSamplingFilter::setUniformsForProgramAtIndex(uint32_t programIndex) {
  PXImageTwoPassFilter::setUniformsForProgramAtIndex(programIndex);
  // Any index but 0 counts as the second pass.
  if (programIndex == 0) {
    glUniform1f(verticalPassTexelWidthOffsetUniform_, verticalPassTexelWidthOffset_);
    glUniform1f(verticalPassTexelHeightOffsetUniform_, verticalPassTexelHeightOffset_);
  } else {
    glUniform1f(horizontalPassTexelWidthOffsetUniform_, horizontalPassTexelWidthOffset_);
    glUniform1f(horizontalPassTexelHeightOffsetUniform_, horizontalPassTexelHeightOffset_);
  }
}

bool PXImageTwoPassTextureSamplingFilter::samplesInputAtTexelCentres() const {
  const double vertical = verticalTexelSpacing_, horizontal = horizontalTexelSpacing_;
  // A spacing of 2.0 passes; 1.5 fails, as its taps fall between texels, where nearest and linear
  // filtering differ.
  return tapsAtWholeSteps() && vertical == std::floor(vertical) && horizontal == std::floor(horizontal);
}

void PXImageTwoPassTextureSamplingFilter::setVerticalTexelSpacing(double newValue) {
  // Stored first, since the offsets are computed from it. While there is no size yet, the new
  // spacing waits for the next setupFilterForSize() that has one.
  verticalTexelSpacing_ = newValue;
  setupFilterForSize(sizeOfFBO());
}

void PXImageTwoPassTextureSamplingFilter::setHorizontalTexelSpacing(double newValue) {
  horizontalTexelSpacing_ = newValue;
  setupFilterForSize(sizeOfFBO());
}

}  // namespace tessera
