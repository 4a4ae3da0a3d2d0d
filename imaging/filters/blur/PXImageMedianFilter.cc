#include "imaging/filters/blur/PXImageMedianFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

// The median of nine by forgetful selection, in six registers: of the first
// six values the smallest and the largest cannot be the median of nine, so
// they are dropped and the next value takes a freed register; the same
// argument holds for five of seven, four of five and so on, until the middle
// of the last three is the median. Each exchange leaves the smaller value in
// its first register.
constexpr const char* kMedianFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;
    varying vec2 topTextureCoordinate; varying vec2 topLeftTextureCoordinate; varying vec2 topRightTextureCoordinate;
    varying vec2 bottomTextureCoordinate; varying vec2 bottomLeftTextureCoordinate;
    varying vec2 bottomRightTextureCoordinate;
    uniform sampler2D inputImageTexture;
    void exchange(inout vec3 a, inout vec3 b) { vec3 t = a; a = min(a, b); b = max(t, b); }
    // Smallest of a..c to a, largest to c.
    void minMax3(inout vec3 a, inout vec3 b, inout vec3 c) { exchange(a, b); exchange(a, c); exchange(b, c); }
    void minMax4(inout vec3 a, inout vec3 b, inout vec3 c, inout vec3 d) {
      exchange(a, b); exchange(c, d); exchange(a, c); exchange(b, d);
    }
    void minMax5(inout vec3 a, inout vec3 b, inout vec3 c, inout vec3 d, inout vec3 e) {
      exchange(a, b); exchange(c, d); exchange(a, c); exchange(a, e); exchange(d, e); exchange(b, e);
    }
    void minMax6(inout vec3 a, inout vec3 b, inout vec3 c, inout vec3 d, inout vec3 e, inout vec3 f) {
      exchange(a, d); exchange(b, e); exchange(c, f); exchange(a, b); exchange(a, c); exchange(e, f); exchange(d, f);
    }
    void main() {
      vec3 r0 = texture2D(inputImageTexture, bottomLeftTextureCoordinate).rgb;
      vec3 r1 = texture2D(inputImageTexture, topRightTextureCoordinate).rgb;
      vec3 r2 = texture2D(inputImageTexture, topLeftTextureCoordinate).rgb;
      vec3 r3 = texture2D(inputImageTexture, bottomRightTextureCoordinate).rgb;
      vec3 r4 = texture2D(inputImageTexture, leftTextureCoordinate).rgb;
      vec3 r5 = texture2D(inputImageTexture, rightTextureCoordinate).rgb;
      minMax6(r0, r1, r2, r3, r4, r5);
      r5 = texture2D(inputImageTexture, bottomTextureCoordinate).rgb;
      minMax5(r1, r2, r3, r4, r5);
      r5 = texture2D(inputImageTexture, topTextureCoordinate).rgb;
      minMax4(r2, r3, r4, r5);
      r5 = texture2D(inputImageTexture, textureCoordinate).rgb;
      minMax3(r3, r4, r5);
      gl_FragColor = vec4(r4, 1.0);
    });

}  // namespace

std::shared_ptr<PXImageMedianFilter> PXImageMedianFilter::create() {
  auto filter = allocate<PXImageMedianFilter>();
  filter->init();
  return filter;
}

void PXImageMedianFilter::init() {
  initWithFragmentShaderFromString(kMedianFragmentShaderText);
  texelStep_.unfix();
}

PXIMAGE_REGISTER_FILTER(PXImageMedianFilter);

}  // namespace tessera
