/*
 * Tints an image by overlaying each pixel's luminance on a single colour and mixing the result
 * with the input. setColor() stores the full colour and passes its first three components to
 * setColorRed(), which sends them to the shader. init() looks up both uniforms before the setters
 * use them.
 */
#include "imaging/filters/color/PXImageMonochromeFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageMonochromeFilter> PXImageMonochromeFilter::create() {
  auto filter = allocate<PXImageMonochromeFilter>();
  filter->init();
  return filter;
}

void PXImageMonochromeFilter::init() {
  // For a filter red of 0.6, luminance 0.25 gives 2 x 0.25 x 0.6 = 0.3 and luminance 0.75 gives 1
  // - 2 x 0.25 x 0.4 = 0.8. At 0.5 both branches give the filter colour itself, so there is no
  // jump between them. Black stays black and white stays white whatever the tint.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "lowp",
      PXIMAGE_SHADER_TEXT(uniform float intensity; uniform vec3 filterColor;
                          const mediump vec3 luminanceWeighting = vec3(0.2125, 0.7154, 0.0721);),
      PXIMAGE_SHADER_TEXT(
          float luminance = dot(textureColor.rgb, luminanceWeighting);
          vec3 overlaid = vec3(
              luminance < 0.5 ? (2.0 * luminance * filterColor.r) : (1.0 - 2.0 * (1.0 - luminance) * (1.0 - filterColor.r)),
              luminance < 0.5 ? (2.0 * luminance * filterColor.g) : (1.0 - 2.0 * (1.0 - luminance) * (1.0 - filterColor.g)),
              luminance < 0.5 ? (2.0 * luminance * filterColor.b) : (1.0 - 2.0 * (1.0 - luminance) * (1.0 - filterColor.b)));
          gl_FragColor = vec4(mix(textureColor.rgb, overlaid, intensity), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  intensityUniform_ = uniformIndex("intensity");
  filterColorUniform_ = uniformIndex("filterColor");
  setIntensity(1.0);
  setColor(GPUVector4{0.6f, 0.45f, 0.3f, 1.0f});
}

void PXImageMonochromeFilter::setIntensity(double newValue) {
  intensity_ = newValue;
  setFloat(static_cast<float>(newValue), intensityUniform_, filterProgram_);
}

void PXImageMonochromeFilter::setColor(GPUVector4 newValue) {
  color_ = newValue;
  // The fourth component goes no further than color_; the shader has no use for it.
  setColorRed(newValue.one, newValue.two, newValue.three);
}

void PXImageMonochromeFilter::setColorRed(float redComponent, float green, float blue) {
  setVec3(GPUVector3{redComponent, green, blue}, filterColorUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageMonochromeFilter, {"setIntensity:", &PXImageMonochromeFilter::setIntensity},
                        {"setColor:", &PXImageMonochromeFilter::setColor},
                        {"setColorRed:green:blue:", &PXImageMonochromeFilter::setColorRed});

}  // namespace tessera
