/*
 * Compiles one of two local-maximum shaders, chosen once at creation, and feeds it a threshold.
 * Both gate the centre intensity with the neighbour test first and compare the result with the
 * threshold after, so a suppressed pixel arrives there as 0. The plain shader reuses the shared
 * test, while the packed one decodes each sample and spells out a wider test itself.
 */
#include "imaging/filters/corners/PXImageThresholdedNonMaximumSuppressionFilter.h"

#include "imaging/filters/corners/SuppressionShaderText.h"
#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// With threshold 0.9, a local maximum of 0.95 turns white and one of 0.85 stays black.
constexpr const char* kPlainFragmentShaderText =
    PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER "uniform float threshold;\nvoid main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES
        PXIMAGE_SUPPRESSION_TEST
    "float v = step(threshold, c * step(maxValue, c) * multiplier);\n"
    "gl_FragColor = vec4(v, v, v, 1.0);\n"
    "}\n";

// The ring of the 5x5 window is sampled here, by texel offsets from the
// centre; the inner ring comes from the vertex shader's coordinates.
constexpr const char* kPackedFragmentShaderText = PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER PXIMAGE_SHADER_TEXT(
    uniform float threshold; uniform float texelWidth; uniform float texelHeight;
    float decode(vec4 s) { return s.b * 256.0 * 256.0 + s.g * 256.0 + s.r; }
    float at(vec2 coordinate) { return decode(texture2D(inputImageTexture, coordinate)); }
    float ring(float dx, float dy) {
      // Offsets count texels: ring(-2.0, 1.0) with texel sizes 0.01 and 0.02 moves by (-0.02,
      // 0.02).
      return at(textureCoordinate + vec2(dx * texelWidth, dy * texelHeight));
    }
    void main() {
      float c = at(textureCoordinate);
      float l = at(leftTextureCoordinate);
      float r = at(rightTextureCoordinate);
      float t = at(topTextureCoordinate);
      float b = at(bottomTextureCoordinate);
      float tl = at(topLeftTextureCoordinate);
      float tr = at(topRightTextureCoordinate);
      float bl = at(bottomLeftTextureCoordinate);
      float br = at(bottomRightTextureCoordinate);
      // step(c, t) is 1 when t >= c, so a neighbour that merely ties with the centre already
      // zeroes the multiplier.
      float multiplier = 1.0 - step(c, t);
      multiplier = multiplier * (1.0 - step(c, tl));
      multiplier = multiplier * (1.0 - step(c, l));
      multiplier = multiplier * (1.0 - step(c, bl));
      // The ring is split by opposite offsets: (-2, 0) is strict here and (2, 0) goes into
      // maxValue. Of two equal pixels that far apart, one therefore yields to the other; moving an
      // offset to the other group would break this.
      multiplier = multiplier * (1.0 - step(c, ring(-2.0, -2.0)));
      multiplier = multiplier * (1.0 - step(c, ring(-2.0, -1.0)));
      multiplier = multiplier * (1.0 - step(c, ring(-2.0, 0.0)));
      multiplier = multiplier * (1.0 - step(c, ring(-2.0, 1.0)));
      multiplier = multiplier * (1.0 - step(c, ring(-2.0, 2.0)));
      multiplier = multiplier * (1.0 - step(c, ring(-1.0, 2.0)));
      multiplier = multiplier * (1.0 - step(c, ring(0.0, 2.0)));
      multiplier = multiplier * (1.0 - step(c, ring(1.0, 2.0)));
      // Starting from c means maxValue is never below it, so step(maxValue, c) is 1 only if none
      // of these samples exceeds the centre.
      float maxValue = max(c, b);
      maxValue = max(maxValue, br);
      maxValue = max(maxValue, r);
      maxValue = max(maxValue, tr);
      maxValue = max(maxValue, ring(-1.0, -2.0));
      maxValue = max(maxValue, ring(0.0, -2.0));
      maxValue = max(maxValue, ring(1.0, -2.0));
      maxValue = max(maxValue, ring(2.0, -2.0));
      maxValue = max(maxValue, ring(2.0, -1.0));
      maxValue = max(maxValue, ring(2.0, 0.0));
      maxValue = max(maxValue, ring(2.0, 1.0));
      maxValue = max(maxValue, ring(2.0, 2.0));
      // The threshold is in decoded units, where full red is 1 and one 8-bit step of green adds
      // 256/255. It must be above 0, since step(0.0, 0.0) is 1 and would mark suppressed pixels
      // too.
      float v = step(threshold, c * step(maxValue, c) * multiplier);
      gl_FragColor = vec4(v * c, tl, tr, t);
    });

}  // namespace

std::shared_ptr<PXImageThresholdedNonMaximumSuppressionFilter> PXImageThresholdedNonMaximumSuppressionFilter::create() {
  return createWithPackedColorspace(false);
}

std::shared_ptr<PXImageThresholdedNonMaximumSuppressionFilter>
PXImageThresholdedNonMaximumSuppressionFilter::createWithPackedColorspace(bool inputUsesPackedColorspace) {
  auto filter = allocate<PXImageThresholdedNonMaximumSuppressionFilter>();
  filter->initWithPackedColorspace(inputUsesPackedColorspace);
  return filter;
}

void PXImageThresholdedNonMaximumSuppressionFilter::initWithPackedColorspace(bool inputUsesPackedColorspace) {
  initWithFragmentShaderFromString(inputUsesPackedColorspace ? kPackedFragmentShaderText : kPlainFragmentShaderText);
  // Both shaders declare threshold, so one lookup serves either; it must precede setThreshold(),
  // which writes through this index.
  thresholdUniform_ = uniformIndex("threshold");
  setThreshold(0.9);
}

void PXImageThresholdedNonMaximumSuppressionFilter::setThreshold(double newValue) {
  threshold_ = newValue;
  setFloat(static_cast<float>(newValue), thresholdUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageThresholdedNonMaximumSuppressionFilter,
                        {"setThreshold:", &PXImageThresholdedNonMaximumSuppressionFilter::setThreshold},
                        {"setTexelWidth:", &PXImageThresholdedNonMaximumSuppressionFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageThresholdedNonMaximumSuppressionFilter::setTexelHeight});

}  // namespace tessera
