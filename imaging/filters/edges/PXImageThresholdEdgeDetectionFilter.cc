/*
 * Turns the length of a grey-image gradient into a hard 0 or 1 in the second of two passes.
 * create() hands the shader below to createWithFragmentShaderFromString(), where a caller can
 * supply another second-stage shader instead. The Sobel base builds both programs first; the
 * threshold is then kept here and sent to the second one.
 */
#include "imaging/filters/edges/PXImageThresholdEdgeDetectionFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// The centre cancels, so h is b - t and v is r - l. step() gives 1 on equality too. Differences of
// 0.3 and 0.4 have length 0.5, which passes threshold 0.25 at strength 1.0; strength 0.4 scales it
// to 0.2 and the pixel turns black.
constexpr const char* kThresholdEdgeFragmentShaderText = PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER
    "uniform float edgeStrength; uniform float threshold;\nvoid main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES
    PXIMAGE_SHADER_TEXT(float h = (c - t) + (b - c); float v = (c - l) + (r - c);
                        float m = step(threshold, length(vec2(h, v)) * edgeStrength);
                        gl_FragColor = vec4(vec3(m), 1.0);) "}\n";

}  // namespace

std::shared_ptr<PXImageThresholdEdgeDetectionFilter> PXImageThresholdEdgeDetectionFilter::create() {
  return createWithFragmentShaderFromString(kThresholdEdgeFragmentShaderText);
}

std::shared_ptr<PXImageThresholdEdgeDetectionFilter>
PXImageThresholdEdgeDetectionFilter::createWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  auto filter = allocate<PXImageThresholdEdgeDetectionFilter>();
  filter->initWithFragmentShaderFromString(fragmentShaderString);
  return filter;
}

void PXImageThresholdEdgeDetectionFilter::initWithFragmentShaderFromString(const std::string& fragmentShaderString) {
  PXImageSobelEdgeDetectionFilter::initWithFragmentShaderFromString(fragmentShaderString);
  // The lookup needs the second program, which the base call has just built, and setThreshold()
  // needs the index found here to send its default.
  thresholdUniform_ = secondUniformIndex("threshold");
  setThreshold(0.25);
}

void PXImageThresholdEdgeDetectionFilter::setThreshold(double newValue) {
  threshold_ = newValue;
  setFloat(static_cast<float>(newValue), thresholdUniform_, secondFilterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageThresholdEdgeDetectionFilter,
                        {"setThreshold:", &PXImageThresholdEdgeDetectionFilter::setThreshold},
                        {"setEdgeStrength:", &PXImageThresholdEdgeDetectionFilter::setEdgeStrength},
                        {"setTexelWidth:", &PXImageThresholdEdgeDetectionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageThresholdEdgeDetectionFilter::setTexelHeight});

}  // namespace tessera
