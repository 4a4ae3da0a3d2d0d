/*
 * Recolours a pixel by reading two tiles of a lookup image and blending them. Blue chooses the
 * tiles, red and green the place inside them, and `intensity` mixes the result with the input
 * colour. The same shader text serves init() and outside callers of fragmentShaderText().
 */
#include "imaging/filters/color/PXImageLookupFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// The positions land on texel centres: half a texel in from each tile's edge,
// and 63 texels across for the full range of red and green.
constexpr const char* kLookupFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; varying highp vec2 textureCoordinate2;
    uniform sampler2D inputImageTexture; uniform sampler2D inputImageTexture2; uniform highp float intensity;
    void main() {
      highp vec4 textureColor = texture2D(inputImageTexture, textureCoordinate);
      highp float blueColor = textureColor.b * 63.0;

      highp vec2 quad1;
      // Blue 0.5 gives 31.5: the lower tile is 31, at row 3, column 7, and the upper is 32, at row
      // 4, column 0. Blue 1.0 gives 63 for both, so the upper tile never runs past the last one.
      quad1.y = floor(floor(blueColor) / 8.0);
      quad1.x = floor(blueColor) - (quad1.y * 8.0);
      highp vec2 quad2;
      quad2.y = floor(ceil(blueColor) / 8.0);
      quad2.x = ceil(blueColor) - (quad2.y * 8.0);

      highp vec2 texPos1;
      // In tile 0, red 0 lands at 0.5 / 512 and red 1 at 63.5 / 512. Staying half a texel inside
      // keeps linear filtering from mixing in the neighbouring tile.
      texPos1.x = (quad1.x * 0.125) + 0.5 / 512.0 + ((0.125 - 1.0 / 512.0) * textureColor.r);
      texPos1.y = (quad1.y * 0.125) + 0.5 / 512.0 + ((0.125 - 1.0 / 512.0) * textureColor.g);
      highp vec2 texPos2;
      texPos2.x = (quad2.x * 0.125) + 0.5 / 512.0 + ((0.125 - 1.0 / 512.0) * textureColor.r);
      texPos2.y = (quad2.y * 0.125) + 0.5 / 512.0 + ((0.125 - 1.0 / 512.0) * textureColor.g);

      lowp vec4 newColor1 = texture2D(inputImageTexture2, texPos1);
      lowp vec4 newColor2 = texture2D(inputImageTexture2, texPos2);
      lowp vec4 newColor = mix(newColor1, newColor2, fract(blueColor));
      // Both sides of the mix carry the input's alpha, so `intensity` affects colour only.
      gl_FragColor = mix(textureColor, vec4(newColor.rgb, textureColor.w), intensity);
    });

}  // namespace

const char* PXImageLookupFilter::fragmentShaderText() { return kLookupFragmentShaderText; }

std::shared_ptr<PXImageLookupFilter> PXImageLookupFilter::create() {
  auto filter = allocate<PXImageLookupFilter>();
  filter->init();
  return filter;
}

void PXImageLookupFilter::init() {
  initWithFragmentShaderFromString(kLookupFragmentShaderText);
  intensityUniform_ = uniformIndex("intensity");
  setIntensity(1.0);
}

void PXImageLookupFilter::setIntensity(double newValue) {
  intensity_ = newValue;
  setFloat(static_cast<float>(newValue), intensityUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageLookupFilter, {"setIntensity:", &PXImageLookupFilter::setIntensity});

}  // namespace tessera
