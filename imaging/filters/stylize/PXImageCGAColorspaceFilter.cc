/*
 * Turns an image into coarse blocks of four fixed colours, all within one fragment shader. Each
 * fragment snaps its coordinate to a cell corner, reads that single texel and keeps the candidate
 * colour with the smallest distance. create() allocates the filter and then runs init(), which
 * hands over the shader; there are no settings to change afterwards.
 */
#include "imaging/filters/stylize/PXImageCGAColorspaceFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kCGAColorspaceFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    void main() {
      highp vec2 sampleDivisor = vec2(1.0 / 200.0, 1.0 / 320.0);
      // Subtracting the remainder rounds down to the cell's corner: x = 0.0123 with a step of
      // 0.005 leaves 0.0023 over and samples at 0.010.
      highp vec2 samplePos = textureCoordinate - mod(textureCoordinate, sampleDivisor);
      highp vec4 color = texture2D(inputImageTexture, samplePos);
      mediump vec4 colorBlack = vec4(0.0, 0.0, 0.0, 1.0);
      mediump vec4 colorWhite = vec4(1.0, 1.0, 1.0, 1.0);
      mediump vec4 colorCyan = vec4(85.0 / 255.0, 1.0, 1.0, 1.0);
      mediump vec4 colorMagenta = vec4(1.0, 85.0 / 255.0, 1.0, 1.0);
      mediump vec4 endColor = colorBlack;
      // All candidates have alpha 1, so the input's alpha adds the same amount under each root and
      // cannot change which one wins.
      highp float nearest = distance(color, colorBlack);
      highp float whiteDistance = distance(color, colorWhite);
      if (whiteDistance < nearest) {
        nearest = whiteDistance;
        endColor = colorWhite;
      }
      highp float cyanDistance = distance(color, colorCyan);
      // Mid grey (0.5, 0.5, 0.5, 1) is about 0.866 from black and white but 0.726 from cyan, so it
      // turns cyan; magenta is equally far and does not replace it.
      if (cyanDistance < nearest) {
        nearest = cyanDistance;
        endColor = colorCyan;
      }
      highp float magentaDistance = distance(color, colorMagenta);
      if (magentaDistance < nearest) {
        endColor = colorMagenta;
      }
      gl_FragColor = endColor;
    });

}  // namespace

std::shared_ptr<PXImageCGAColorspaceFilter> PXImageCGAColorspaceFilter::create() {
  auto filter = allocate<PXImageCGAColorspaceFilter>();
  filter->init();
  return filter;
}

void PXImageCGAColorspaceFilter::init() { initWithFragmentShaderFromString(kCGAColorspaceFragmentShaderText); }

PXIMAGE_REGISTER_FILTER(PXImageCGAColorspaceFilter);

}  // namespace tessera
