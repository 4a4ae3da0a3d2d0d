#include "imaging/filters/pixellate/PixellateShaderText.h"

#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::string pixellateFragmentShaderText(const char* declarations, const char* body) {
  std::string text = PXIMAGE_SHADER_TEXT(
      precision highp float; varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture;
      uniform highp float fractionalWidthOfPixel; uniform highp float aspectRatio;
      highp vec2 aspectCorrected(highp vec2 p) { return vec2(p.x, p.y * aspectRatio + 0.5 - 0.5 * aspectRatio); });
  text += " ";
  text += declarations;
  text += PXIMAGE_SHADER_TEXT(
      void main() {
        highp vec2 sampleDivisor = vec2(fractionalWidthOfPixel, fractionalWidthOfPixel / aspectRatio);
        highp vec2 samplePos = textureCoordinate - mod(textureCoordinate, sampleDivisor) + 0.5 * sampleDivisor;);
  text += " ";
  text += body;
  text += " }";
  return text;
}

}  // namespace tessera
