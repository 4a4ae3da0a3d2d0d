/*
 * Draws gradient noise entirely in a fragment shader; the C++ side only compiles it and feeds its
 * uniforms. init() builds the program, looks up the uniform locations and then runs the setters,
 * so that order must stay. Each setter keeps a copy for its getter and sends the same value to the
 * program.
 */
#include "imaging/filters/generators/PXImagePerlinNoiseFilter.h"

#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

constexpr const char* kPerlinNoiseFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float; varying vec2 textureCoordinate; uniform float scale; uniform vec4 colorStart;
    uniform vec4 colorFinish;
    vec4 mod289(vec4 x) { return x - floor(x * (1.0 / 289.0)) * 289.0; } vec4 permute(vec4 x) {
      // The largest input after mod289 is 288, and (288 * 34 + 1) * 288 = 2820384 stays below
      // 2^24, so a 32-bit float holds it exactly. Example: 3 gives 103 * 3 = 309, which wraps to
      // 20.
      return mod289(((x * 34.0) + 1.0) * x);
    } vec2 fade(vec2 t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); } float cnoise(vec2 P) {
      // xy is the cell's lower corner and zw its upper one; the swizzles below spread them so that
      // components x, y, z, w stand for corners 00, 10, 01, 11.
      vec4 Pi = floor(P.xyxy) + vec4(0.0, 0.0, 1.0, 1.0);
      vec4 Pf = fract(P.xyxy) - vec4(0.0, 0.0, 1.0, 1.0);
      Pi = mod289(Pi);
      vec4 ix = Pi.xzxz;
      vec4 iy = Pi.yyww;
      vec4 fx = Pf.xzxz;
      vec4 fy = Pf.yyww;
      vec4 i = permute(permute(ix) + iy);
      vec4 gx = fract(i * (1.0 / 41.0)) * 2.0 - 1.0;
      // Folds the hash onto the diamond |gx| + |gy| = 0.5. Example: gx = 0.8 gives gy = 0.3 and tx
      // = 1, so gx becomes -0.2.
      vec4 gy = abs(gx) - 0.5;
      vec4 tx = floor(gx + 0.5);
      gx = gx - tx;
      vec2 g00 = vec2(gx.x, gy.x);
      vec2 g10 = vec2(gx.y, gy.y);
      vec2 g01 = vec2(gx.z, gy.z);
      vec2 g11 = vec2(gx.w, gy.w);
      g00 *= 1.79284291400159 - 0.85373472095314 * dot(g00, g00);
      g10 *= 1.79284291400159 - 0.85373472095314 * dot(g10, g10);
      g01 *= 1.79284291400159 - 0.85373472095314 * dot(g01, g01);
      g11 *= 1.79284291400159 - 0.85373472095314 * dot(g11, g11);
      float n00 = dot(g00, vec2(fx.x, fy.x));
      float n10 = dot(g10, vec2(fx.y, fy.y));
      float n01 = dot(g01, vec2(fx.z, fy.z));
      float n11 = dot(g11, vec2(fx.w, fy.w));
      // The fade curve is flat at 0 and 1, so neighbouring cells join without visible creases.
      vec2 fade_xy = fade(Pf.xy);
      vec2 n_x = mix(vec2(n00, n01), vec2(n10, n11), fade_xy.x);
      float n_xy = mix(n_x.x, n_x.y, fade_xy.y);
      return 2.3 * n_xy;
    } void main() {
      // Moves noise from about -1..1 to 0..1. At cell corners the noise is 0, so the colour there
      // is halfway between the two.
      float n1 = (cnoise(textureCoordinate * scale) + 1.0) / 2.0;
      vec4 colorDiff = colorFinish - colorStart;
      gl_FragColor = colorStart + colorDiff * n1;
    });

}  // namespace

std::shared_ptr<PXImagePerlinNoiseFilter> PXImagePerlinNoiseFilter::create() {
  auto filter = allocate<PXImagePerlinNoiseFilter>();
  filter->init();
  return filter;
}

void PXImagePerlinNoiseFilter::init() {
  initWithFragmentShaderFromString(kPerlinNoiseFragmentShaderText);
  scaleUniform_ = uniformIndex("scale");
  colorStartUniform_ = uniformIndex("colorStart");
  colorFinishUniform_ = uniformIndex("colorFinish");
  // The member defaults alone never reach the shader; these calls upload them.
  setScale(8.0f);
  setColorStart(GPUVector4{0.0f, 0.0f, 0.0f, 1.0f});
  setColorFinish(GPUVector4{1.0f, 1.0f, 1.0f, 1.0f});
}

void PXImagePerlinNoiseFilter::setScale(float newValue) {
  scale_ = newValue;
  setFloat(newValue, scaleUniform_, filterProgram_);
}

void PXImagePerlinNoiseFilter::setColorStart(GPUVector4 newValue) {
  colorStart_ = newValue;
  setVec4(newValue, colorStartUniform_, filterProgram_);
}

void PXImagePerlinNoiseFilter::setColorFinish(GPUVector4 newValue) {
  colorFinish_ = newValue;
  setVec4(newValue, colorFinishUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImagePerlinNoiseFilter, {"setScale:", &PXImagePerlinNoiseFilter::setScale},
                        {"setColorStart:", &PXImagePerlinNoiseFilter::setColorStart},
                        {"setColorFinish:", &PXImagePerlinNoiseFilter::setColorFinish});

}  // namespace tessera
