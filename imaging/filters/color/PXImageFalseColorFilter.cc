/*
 * Recolours an image by brightness alone, blending between two end colours in the shader. Each end
 * has two setters: the one taking a GPUVector4 stores the colour and then calls the one taking
 * three floats, which does the sending. init() must fetch both uniform indices before it sets the
 * default colours through that path.
 */
#include "imaging/filters/color/PXImageFalseColorFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageFalseColorFilter> PXImageFalseColorFilter::create() {
  auto filter = allocate<PXImageFalseColorFilter>();
  filter->init();
  return filter;
}

void PXImageFalseColorFilter::init() {
  // The weights sum to 1, so white reaches secondColor in full. With the default colours a pure
  // green pixel has luminance 0.7154 and becomes about (0.715, 0, 0.142).
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "lowp",
      PXIMAGE_SHADER_TEXT(uniform vec3 firstColor; uniform vec3 secondColor;
                          const mediump vec3 luminanceWeighting = vec3(0.2125, 0.7154, 0.0721);),
      PXIMAGE_SHADER_TEXT(float luminance = dot(textureColor.rgb, luminanceWeighting);
                          gl_FragColor = vec4(mix(firstColor.rgb, secondColor.rgb, luminance), textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  firstColorUniform_ = uniformIndex("firstColor");
  secondColorUniform_ = uniformIndex("secondColor");
  setFirstColor(GPUVector4{0.0f, 0.0f, 0.5f, 1.0f});
  setSecondColor(GPUVector4{1.0f, 0.0f, 0.0f, 1.0f});
}

// The fourth component is stored but not sent, since the uniform is a vec3 and the output alpha
// comes from the input pixel.
void PXImageFalseColorFilter::setFirstColor(GPUVector4 newValue) {
  firstColor_ = newValue;
  setFirstColorRed(newValue.one, newValue.two, newValue.three);
}

void PXImageFalseColorFilter::setSecondColor(GPUVector4 newValue) {
  secondColor_ = newValue;
  setSecondColorRed(newValue.one, newValue.two, newValue.three);
}

void PXImageFalseColorFilter::setFirstColorRed(float redComponent, float green, float blue) {
  setVec3(GPUVector3{redComponent, green, blue}, firstColorUniform_, filterProgram_);
}

void PXImageFalseColorFilter::setSecondColorRed(float redComponent, float green, float blue) {
  setVec3(GPUVector3{redComponent, green, blue}, secondColorUniform_, filterProgram_);
}

PXIMAGE_REGISTER_FILTER(PXImageFalseColorFilter, {"setFirstColor:", &PXImageFalseColorFilter::setFirstColor},
                        {"setSecondColor:", &PXImageFalseColorFilter::setSecondColor},
                        {"setFirstColorRed:green:blue:", &PXImageFalseColorFilter::setFirstColorRed},
                        {"setSecondColorRed:green:blue:", &PXImageFalseColorFilter::setSecondColorRed});

}  // namespace tessera
