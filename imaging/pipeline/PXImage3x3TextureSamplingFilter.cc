#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "platform/gl/GLES.h"

namespace tessera {

std::shared_ptr<PXImage3x3TextureSamplingFilter> PXImage3x3TextureSamplingFilter::createWithFragmentShaderFromString(
    const std::string& fragmentShaderString) {
  auto filter = allocate<PXImage3x3TextureSamplingFilter>();
  filter->initWithFragmentShaderFromString(fragmentShaderString);
  return filter;
}

void PXImage3x3TextureSamplingFilter::initWithVertexShaderFromString(const std::string& vertexShaderString,
                                                                     const std::string& fragmentShaderString) {
  PXImageFilter::initWithVertexShaderFromString(vertexShaderString, fragmentShaderString);
  texelWidthUniform_ = uniformIndex("texelWidth");
  texelHeightUniform_ = uniformIndex("texelHeight");
}

void PXImage3x3TextureSamplingFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  initWithVertexShaderFromString(neighbourSamplingVertexShaderText, fragmentShaderString);
}

void PXImage3x3TextureSamplingFilter::setupFilterForSize(ui::Size filterFrameSize) {
  // A zero size says the source went away: there is nothing to step through.
  if (hasOverriddenImageSizeFactor_ || !(filterFrameSize.width > 0.0 && filterFrameSize.height > 0.0)) return;
  texelWidth_ = 1.0 / filterFrameSize.width;
  texelHeight_ = 1.0 / filterFrameSize.height;
  performSyncOnProcessingQueue([&] {
    if (!filterProgram_) return;
    PXImageContext::setActiveShaderProgram(filterProgram_);
    // The size is the rotated one; the shader steps through the unrotated
    // input, so a turned input swaps the two steps.
    const bool swapped = GPUTextureRotationSwapsWidthAndHeight(inputRotation_);
    glUniform1f(texelWidthUniform_, static_cast<GLfloat>(swapped ? texelHeight_ : texelWidth_));
    glUniform1f(texelHeightUniform_, static_cast<GLfloat>(swapped ? texelWidth_ : texelHeight_));
  });
}

void PXImage3x3TextureSamplingFilter::setTexelWidth(double newValue) {
  hasOverriddenImageSizeFactor_ = true;
  texelWidth_ = newValue;
  setFloat(static_cast<float>(newValue), texelWidthUniform_, filterProgram_);
}

void PXImage3x3TextureSamplingFilter::setTexelHeight(double newValue) {
  hasOverriddenImageSizeFactor_ = true;
  texelHeight_ = newValue;
  setFloat(static_cast<float>(newValue), texelHeightUniform_, filterProgram_);
}

std::shared_ptr<PXImage3x3ConvolutionFilter> PXImage3x3ConvolutionFilter::create() {
  auto filter = allocate<PXImage3x3ConvolutionFilter>();
  filter->initWithFragmentShaderFromString(convolution3x3FragmentShaderText);
  filter->setConvolutionKernel(GPUMatrix3x3{{0.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 0.0f}});
  return filter;
}

void PXImage3x3ConvolutionFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  PXImage3x3TextureSamplingFilter::initWithFragmentShaderFromString(fragmentShaderString);
  convolutionMatrixUniform_ = uniformIndex("convolutionMatrix");
}

void PXImage3x3ConvolutionFilter::setConvolutionKernel(const GPUMatrix3x3& newValue) {
  convolutionKernel_ = newValue;
  setMatrix3f(convolutionKernel_, convolutionMatrixUniform_, filterProgram_);
}

}  // namespace tessera
