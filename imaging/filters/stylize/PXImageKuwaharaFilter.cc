/*
 * Smooths an image by sampling four overlapping squares around each pixel, with a radius that can
 * change while the shader stays the same. init() passes the shared shader builder three pieces:
 * the radius uniform, the sampling loops and the sample count per square. setRadius() then only
 * updates the uniform.
 */
#include "imaging/filters/stylize/PXImageKuwaharaFilter.h"

#include <string>

#include "imaging/filters/stylize/KuwaharaShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageKuwaharaFilter> PXImageKuwaharaFilter::create() {
  auto filter = allocate<PXImageKuwaharaFilter>();
  filter->init();
  return filter;
}

void PXImageKuwaharaFilter::init() {
  // The static string is assembled on the first init() and reused by later filters.
  static const std::string fragmentShaderText = kuwaharaFragmentShaderText(
      PXIMAGE_SHADER_TEXT(uniform int radius;),
      PXIMAGE_SHADER_TEXT(
          for (int j = -radius; j <= 0; ++j) {
            // Both bounds are inclusive, so the quadrants share the centre row and column, and the
            // centre pixel counts in all four. Radius 3 gives 4 x 4 = 16 samples each, matching
            // the count expression below.
            for (int i = -radius; i <= 0; ++i) {
              c = texture2D(inputImageTexture, uv + vec2(i, j) * src_size).rgb;
              m0 += c;
              // Sums of values and of squares are enough for a variance: 0.2 and 0.4 have mean 0.3
              // and mean square 0.1, hence 0.1 - 0.09 = 0.01.
              s0 += c * c;
            }
          }
          for (int j = -radius; j <= 0; ++j) {
            for (int i = 0; i <= radius; ++i) {
              c = texture2D(inputImageTexture, uv + vec2(i, j) * src_size).rgb;
              m1 += c;
              s1 += c * c;
            }
          }
          for (int j = 0; j <= radius; ++j) {
            for (int i = 0; i <= radius; ++i) {
              c = texture2D(inputImageTexture, uv + vec2(i, j) * src_size).rgb;
              m2 += c;
              s2 += c * c;
            }
          }
          for (int j = 0; j <= radius; ++j) {
            for (int i = -radius; i <= 0; ++i) {
              c = texture2D(inputImageTexture, uv + vec2(i, j) * src_size).rgb;
              m3 += c;
              s3 += c * c;
            }
          }),
      "float((radius + 1) * (radius + 1))");
  initWithFragmentShaderFromString(fragmentShaderText);
  radiusUniform_ = uniformIndex("radius");
  setRadius(3);
}

void PXImageKuwaharaFilter::setRadius(uint32_t newValue) {
  radius_ = newValue;
  setInteger(static_cast<int32_t>(newValue), radiusUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageKuwaharaFilter, {"setRadius:", &PXImageKuwaharaFilter::setRadius});

}  // namespace tessera
