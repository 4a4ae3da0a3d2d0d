/*
 * Supplies fragment shaders that read a pixel's neighbours with the texel step, sent as two
 * uniforms. The step follows the frame size through texelStep_, or is set by hand through the
 * setters. The convolution filter builds on this by adding a 3x3 matrix uniform for the weights.
 */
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
  // The base call has to come first, as the uniform lookups need its program.
  PXImageFilter::initWithVertexShaderFromString(vertexShaderString, fragmentShaderString);
  texelWidthUniform_ = uniformIndex("texelWidth");
  texelHeightUniform_ = uniformIndex("texelHeight");
}

void PXImage3x3TextureSamplingFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  // Goes through the two-text version so that the texel uniforms are looked up on this path too.
  initWithVertexShaderFromString(neighbourSamplingVertexShaderText, fragmentShaderString);
}

void PXImage3x3TextureSamplingFilter::setupFilterForSize(ui::Size filterFrameSize) {
  if (!texelStep_.followSize(filterFrameSize)) return;
  performSyncOnProcessingQueue([&] {
    if (!filterProgram_) return;
    // GL writes uniforms to the program in use, so this one must be made active before the step is
    // sent. The call is synchronous, which keeps the by-reference capture valid.
    PXImageContext::setActiveShaderProgram(filterProgram_);
    texelStep_.send(texelWidthUniform_, texelHeightUniform_, GPUTextureRotationSwapsWidthAndHeight(inputRotation_));
  });
}

void PXImage3x3TextureSamplingFilter::setTexelWidth(double newValue) {
  texelStep_.setWidth(newValue);
  setFloat(static_cast<float>(newValue), texelWidthUniform_, filterProgram_);
}

void PXImage3x3TextureSamplingFilter::setTexelHeight(double newValue) {
  texelStep_.setHeight(newValue);
  setFloat(static_cast<float>(newValue), texelHeightUniform_, filterProgram_);
}

std::shared_ptr<PXImage3x3ConvolutionFilter> PXImage3x3ConvolutionFilter::create() {
  auto filter = allocate<PXImage3x3ConvolutionFilter>();
  filter->initWithFragmentShaderFromString(convolution3x3FragmentShaderText);
  // Only the centre weight is 1, so the neighbours contribute nothing until a caller sets another
  // kernel. It follows the init call, which looks up the matrix uniform.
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
