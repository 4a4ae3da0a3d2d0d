/*
 * Encodes how a pixel compares with its eight neighbours as one grey level, from the red channel.
 * Each neighbour owns one bit, and the weighted sum of the comparisons is the code divided by 255.
 */
#include "imaging/filters/edges/PXImageLocalBinaryPatternFilter.h"

#include "imaging/filters/edges/NeighbourShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// step(c, x) is 1 when x >= c, so equal neighbours count and a flat area comes out white (255 /
// 255). If only the top (2) and right (128) samples reach the centre, the code is 130, or about
// 0.51.
constexpr const char* kLocalBinaryPatternFragmentShaderText =
    PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER "void main() {\n" PXIMAGE_NEIGHBOUR_INTENSITIES PXIMAGE_SHADER_TEXT(
        float p = 1.0 / 255.0 * step(c, tr) + 2.0 / 255.0 * step(c, t) + 4.0 / 255.0 * step(c, tl) +
                  8.0 / 255.0 * step(c, l) + 16.0 / 255.0 * step(c, bl) + 32.0 / 255.0 * step(c, b) +
                  64.0 / 255.0 * step(c, br) + 128.0 / 255.0 * step(c, r);
        gl_FragColor = vec4(vec3(p), 1.0);) "}\n";

}  // namespace

std::shared_ptr<PXImageLocalBinaryPatternFilter> PXImageLocalBinaryPatternFilter::create() {
  auto filter = allocate<PXImageLocalBinaryPatternFilter>();
  filter->initWithFragmentShaderFromString(kLocalBinaryPatternFragmentShaderText);
  return filter;
}

PXIMAGE_REGISTER_FILTER(PXImageLocalBinaryPatternFilter,
                        {"setTexelWidth:", &PXImageLocalBinaryPatternFilter::setTexelWidth},
                        {"setTexelHeight:", &PXImageLocalBinaryPatternFilter::setTexelHeight});

}  // namespace tessera
