/*
 * Draws edge strength in two passes: the first reduces the image to luminance, the second takes
 * the gradient of the 3x3 neighbourhood and scales it. A different second-pass shader can be
 * handed in, which is how derived filters reuse the rest. The step and the strength belong to the
 * second program, so their uniforms are looked up and set there. The texel step follows the frame
 * size until a caller sets it, and is sent both on a size change and before the second pass.
 */
#include "imaging/filters/edges/PXImageSobelEdgeDetectionFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImage3x3TextureSamplingFilter.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {

const char* const kEdgeLuminanceFragmentShaderText =
    PXIMAGE_SHADER_TEXT(precision highp float; varying vec2 textureCoordinate; uniform sampler2D inputImageTexture;
                        const vec3 W = vec3(0.2125, 0.7154, 0.0721); void main() {
                          vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
                          float luminance = dot(textureColor.rgb, W);
                          // Grey goes to all three colour channels; the neighbourhood pass reads
                          // it back from red.
                          gl_FragColor = vec4(vec3(luminance), textureColor.a);
                        });

namespace {

constexpr const char* kSobelFragmentShaderText = PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER
    "uniform float edgeStrength;\nvoid main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES PXIMAGE_SOBEL_GRADIENT
    PXIMAGE_SHADER_TEXT(float m = length(vec2(h, v)) * edgeStrength; gl_FragColor = vec4(vec3(m), 1.0);) "}\n";

}  // namespace

std::shared_ptr<PXImageSobelEdgeDetectionFilter> PXImageSobelEdgeDetectionFilter::create() {
  return createWithFragmentShaderFromString(kSobelFragmentShaderText);
}

std::shared_ptr<PXImageSobelEdgeDetectionFilter> PXImageSobelEdgeDetectionFilter::createWithFragmentShaderFromString(
    const std::string& fragmentShaderString) {
  auto filter = allocate<PXImageSobelEdgeDetectionFilter>();
  filter->initWithFragmentShaderFromString(fragmentShaderString);
  return filter;
}

// Pairs the luminance pass with the given shader, which is fed by the neighbour-sampling vertex
// shader and so has to declare the matching varyings.
void PXImageSobelEdgeDetectionFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  initWithFirstStageVertexShaderFromString(defaultVertexShaderText, kEdgeLuminanceFragmentShaderText,
                                           neighbourSamplingVertexShaderText, fragmentShaderString);
  texelWidthUniform_ = secondUniformIndex("texelWidth");
  texelHeightUniform_ = secondUniformIndex("texelHeight");
  edgeStrengthUniform_ = secondUniformIndex("edgeStrength");
  // Comes after the lookup, as the setter sends to edgeStrengthUniform_.
  setEdgeStrength(1.0);
}

// Expects the second program to be active already; both callers see to that.
void PXImageSobelEdgeDetectionFilter::sendTexelStep() {
  texelStep_.send(texelWidthUniform_, texelHeightUniform_);
}

void PXImageSobelEdgeDetectionFilter::setupFilterForSize(ui::Size filterFrameSize) {
  if (!texelStep_.followSize(filterFrameSize)) return;
  performSyncOnProcessingQueue([&] {
    // Without a second program there is nothing to send to yet.
    if (!secondFilterProgram_) return;
    const std::shared_ptr<PXImageContext>& context = PXImageContext::sharedImageProcessingContext();
    // Remembered so that the program that was current is put back afterwards; a size change then
    // does not disturb drawing that relies on it. If there was none, the second program stays
    // active.
    const std::shared_ptr<GLProgram> previous = context->currentShaderProgram();
    PXImageContext::setActiveShaderProgram(secondFilterProgram_);
    sendTexelStep();
    if (previous) PXImageContext::setActiveShaderProgram(previous);
  });
}

// Index 0 is the luminance pass, which samples a single texel and needs no step.
void PXImageSobelEdgeDetectionFilter::setUniformsForProgramAtIndex(uint32_t programIndex) {
  PXImageTwoPassFilter::setUniformsForProgramAtIndex(programIndex);
  // The program may be shared with a twin of another size: the step is sent
  // again before every second pass.
  if (programIndex == 1) sendTexelStep();
}

void PXImageSobelEdgeDetectionFilter::setTexelWidth(double newValue) {
  // Keeps the value for the sends in setupFilterForSize() and before the second pass, which would
  // otherwise overwrite the uniform with the old step.
  texelStep_.setWidth(newValue);
  setFloat(static_cast<float>(newValue), texelWidthUniform_, secondFilterProgram_);
}

void PXImageSobelEdgeDetectionFilter::setTexelHeight(double newValue) {
  texelStep_.setHeight(newValue);
  setFloat(static_cast<float>(newValue), texelHeightUniform_, secondFilterProgram_);
}

void PXImageSobelEdgeDetectionFilter::setEdgeStrength(double newValue) {
  edgeStrength_ = newValue;
  setFloat(static_cast<float>(newValue), edgeStrengthUniform_, secondFilterProgram_);
}

// The setters are listed by name with their member functions; a new property has to be added here
// to be reachable that way.
PXIMAGE_REGISTER_FILTER(PXImageSobelEdgeDetectionFilter,
                        {"setEdgeStrength:", &PXImageSobelEdgeDetectionFilter::setEdgeStrength},
                        {"setTexelWidth:", &PXImageSobelEdgeDetectionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageSobelEdgeDetectionFilter::setTexelHeight});

}  // namespace tessera
