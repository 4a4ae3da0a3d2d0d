/*
 * Remaps red, green and blue separately through input range, gamma and output range. The five
 * values of a channel are spread over five vectors, one vector per kind of value, with the channel
 * choosing the component. Each channel setter fills its component in all five and then calls
 * updateUniforms(), which sends the vectors whole, so the other two channels go out again with the
 * values they last had. init() therefore looks up all five uniforms before it calls the first
 * setter.
 */
#include "imaging/filters/color/PXImageLevelsFilter.h"

#include <string>

#include "imaging/filters/color/PointShaderText.h"
#include "imaging/pipeline/PXImageFilterRegistry.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {

std::shared_ptr<PXImageLevelsFilter> PXImageLevelsFilter::create() {
  auto filter = allocate<PXImageLevelsFilter>();
  filter->init();
  return filter;
}

void PXImageLevelsFilter::init() {
  // With min 0.2, max 0.8, gamma 2 and output 0.2 to 1.0, an input of 0.35 becomes 0.15 / 0.6 =
  // 0.25, then 0.25 to the power 1/2 = 0.5, then 0.6. The clamp to 0..1 comes before the power, so
  // inputs outside min..max land on minOut or maxOut. The formula divides by max - min and by
  // gamma, so neither may be zero.
  static const std::string fragmentShaderText = pointFragmentShaderText(
      "mediump",
      PXIMAGE_SHADER_TEXT(uniform mediump vec3 levelMinimum; uniform mediump vec3 levelMiddle;
                          uniform mediump vec3 levelMaximum; uniform mediump vec3 minOutput;
                          uniform mediump vec3 maxOutput;),
      PXIMAGE_SHADER_TEXT(gl_FragColor = vec4(
                              mix(minOutput, maxOutput,
                                  pow(min(max(textureColor.rgb - levelMinimum, vec3(0.0)) / (levelMaximum - levelMinimum),
                                          vec3(1.0)),
                                      1.0 / levelMiddle)),
                              textureColor.a);));
  initWithFragmentShaderFromString(fragmentShaderText);
  minUniform_ = uniformIndex("levelMinimum");
  midUniform_ = uniformIndex("levelMiddle");
  maxUniform_ = uniformIndex("levelMaximum");
  minOutputUniform_ = uniformIndex("minOutput");
  maxOutputUniform_ = uniformIndex("maxOutput");
  // All three calls are needed: the first already sends every channel, but green and blue get
  // their neutral levels only from the next two.
  setRedMin(0.0, 1.0, 1.0, 0.0, 1.0);
  setGreenMin(0.0, 1.0, 1.0, 0.0, 1.0);
  setBlueMin(0.0, 1.0, 1.0, 0.0, 1.0);
}

void PXImageLevelsFilter::setRedMin(double min, double gamma, double max, double minOut, double maxOut) {
  minVector_.one = static_cast<float>(min);
  midVector_.one = static_cast<float>(gamma);
  maxVector_.one = static_cast<float>(max);
  minOutputVector_.one = static_cast<float>(minOut);
  maxOutputVector_.one = static_cast<float>(maxOut);
  updateUniforms();
}

// An output range set earlier for this channel is not kept: it goes back to 0..1.
void PXImageLevelsFilter::setRedMin(double min, double gamma, double max) { setRedMin(min, gamma, max, 0.0, 1.0); }

void PXImageLevelsFilter::setGreenMin(double min, double gamma, double max, double minOut, double maxOut) {
  minVector_.two = static_cast<float>(min);
  midVector_.two = static_cast<float>(gamma);
  maxVector_.two = static_cast<float>(max);
  minOutputVector_.two = static_cast<float>(minOut);
  maxOutputVector_.two = static_cast<float>(maxOut);
  updateUniforms();
}

void PXImageLevelsFilter::setGreenMin(double min, double gamma, double max) {
  setGreenMin(min, gamma, max, 0.0, 1.0);
}

void PXImageLevelsFilter::setBlueMin(double min, double gamma, double max, double minOut, double maxOut) {
  minVector_.three = static_cast<float>(min);
  midVector_.three = static_cast<float>(gamma);
  maxVector_.three = static_cast<float>(max);
  minOutputVector_.three = static_cast<float>(minOut);
  maxOutputVector_.three = static_cast<float>(maxOut);
  updateUniforms();
}

void PXImageLevelsFilter::setBlueMin(double min, double gamma, double max) { setBlueMin(min, gamma, max, 0.0, 1.0); }

// Each of the three calls sends all five vectors, so the first two still carry the old levels of
// the channels not yet set.
void PXImageLevelsFilter::setMin(double min, double gamma, double max, double minOut, double maxOut) {
  setRedMin(min, gamma, max, minOut, maxOut);
  setGreenMin(min, gamma, max, minOut, maxOut);
  setBlueMin(min, gamma, max, minOut, maxOut);
}

void PXImageLevelsFilter::setMin(double min, double gamma, double max) { setMin(min, gamma, max, 0.0, 1.0); }

void PXImageLevelsFilter::updateUniforms() {
  setVec3(minVector_, minUniform_, filterProgram_);
  setVec3(midVector_, midUniform_, filterProgram_);
  setVec3(maxVector_, maxUniform_, filterProgram_);
  setVec3(minOutputVector_, minOutputUniform_, filterProgram_);
  setVec3(maxOutputVector_, maxOutputUniform_, filterProgram_);
}

// A configuration hands a setter at most four numbers, so only the
// three-value forms are reachable by name.
using LevelsSetter = void (PXImageLevelsFilter::*)(double, double, double);
// The cast picks the three-value overload; without it the address of an overloaded setter would be
// ambiguous.
PXIMAGE_REGISTER_FILTER(PXImageLevelsFilter,
                        {"setRedMin:gamma:max:", static_cast<LevelsSetter>(&PXImageLevelsFilter::setRedMin)},
                        {"setGreenMin:gamma:max:", static_cast<LevelsSetter>(&PXImageLevelsFilter::setGreenMin)},
                        {"setBlueMin:gamma:max:", static_cast<LevelsSetter>(&PXImageLevelsFilter::setBlueMin)},
                        {"setMin:gamma:max:", static_cast<LevelsSetter>(&PXImageLevelsFilter::setMin)});

}  // namespace tessera
