/*
 * Blurs along a line with nine fixed taps whose weights shrink as their colours depart from the
 * centre's. The shader texts are built once and used for both stages of the inherited two-pass
 * blur. init() sets up the programs first, then looks up the uniform, then applies the defaults,
 * as each step needs the one before.
 */
#include "imaging/filters/blur/PXImageBilateralFilter.h"

#include <string>

#include "imaging/pipeline/PXImageFilterRegistry.h"

namespace tessera {
namespace {

// The nine coordinates, four texels either side of the centre along the
// pass's direction.
const std::string& bilateralVertexShaderText() {
  static const std::string text = [] {
    std::string shader =
        "attribute vec4 position;\n"
        "attribute vec4 inputTextureCoordinate;\n"
        "\n"
        "uniform float texelWidthOffset;\n"
        "uniform float texelHeightOffset;\n"
        "\n"
        "varying vec2 textureCoordinate;\n"
        "varying vec2 blurCoordinates[9];\n"
        "\n"
        "void main()\n"
        "{\n"
        "gl_Position = position;\n"
        "textureCoordinate = inputTextureCoordinate.xy;\n"
        "vec2 singleStepOffset = vec2(texelWidthOffset, texelHeightOffset);\n";
    for (int i = 0; i < 9; ++i) {
      // Index 0 prints -4.0 and index 8 prints 4.0, which leaves the centre at index 4, where the
      // fragment shader expects it.
      shader += "blurCoordinates[" + std::to_string(i) + "] = inputTextureCoordinate.xy + " +
                std::to_string(i - 4) + ".0 * singleStepOffset;\n";
    }
    return shader + "}\n";
  }();
  return text;
}

// Centre weight 0.18; each neighbour its base weight scaled down by its
// colour distance from the centre; the sum renormalised by the weights used.
const std::string& bilateralFragmentShaderText() {
  static const std::string text = [] {
    std::string shader =
        "uniform sampler2D inputImageTexture;\n"
        "uniform mediump float distanceNormalizationFactor;\n"
        "\n"
        "varying highp vec2 textureCoordinate;\n"
        "varying highp vec2 blurCoordinates[9];\n"
        "\n"
        "void main()\n"
        "{\n"
        "lowp vec4 centralColor = texture2D(inputImageTexture, blurCoordinates[4]);\n"
        "lowp float gaussianWeightTotal = 0.18;\n"
        "lowp vec4 sum = centralColor * 0.18;\n"
        "lowp vec4 sampleColor;\n"
        "lowp float distanceFromCentralColor;\n"
        "lowp float gaussianWeight;\n";
    // The centre has no entry because the shader seeds the sum and the total with it at 0.18; the
    // loop skips index 4, so the null pointer is never read.
    const char* const baseWeights[9] = {"0.05", "0.09", "0.12", "0.15", nullptr, "0.15", "0.12", "0.09", "0.05"};
    for (int i = 0; i < 9; ++i) {
      if (i == 4) continue;
      shader += "sampleColor = texture2D(inputImageTexture, blurCoordinates[" + std::to_string(i) + "]);\n";
      // The cap at 1.0 keeps the weight below from going negative for distant colours.
      shader +=
          "distanceFromCentralColor = min(distance(centralColor, sampleColor) * distanceNormalizationFactor, 1.0);\n";
      // With factor 8, a neighbour of base weight 0.15 at colour distance 0.05 gets 0.15 x (1 -
      // 0.4) = 0.09; from distance 0.125 on it gets 0.
      shader += std::string("gaussianWeight = ") + baseWeights[i] + " * (1.0 - distanceFromCentralColor);\n";
      shader += "gaussianWeightTotal += gaussianWeight;\n";
      shader += "sum += sampleColor * gaussianWeight;\n";
    }
    // The total starts at 0.18 and only non-negative weights are added, so the division never
    // meets zero. If every neighbour is rejected, the centre colour comes out unchanged.
    return shader + "gl_FragColor = sum / gaussianWeightTotal;\n}\n";
  }();
  return text;
}

}  // namespace

std::shared_ptr<PXImageBilateralFilter> PXImageBilateralFilter::create() {
  auto filter = allocate<PXImageBilateralFilter>();
  filter->init();
  return filter;
}

void PXImageBilateralFilter::init() {
  initWithFirstStageVertexShaderFromString(bilateralVertexShaderText(), bilateralFragmentShaderText(),
                                           bilateralVertexShaderText(), bilateralFragmentShaderText());
  // Both stages run the same program: one location serves both.
  firstDistanceNormalizationFactorUniform_ = uniformIndex("distanceNormalizationFactor");
  // Sharing the location relies on both stages being given identical shader texts above; different
  // texts would need a lookup of their own.
  secondDistanceNormalizationFactorUniform_ = firstDistanceNormalizationFactorUniform_;
  setTexelSpacingMultiplier(4.0);
  // Must follow the uniform lookup, because the setter uploads to the locations stored there.
  setDistanceNormalizationFactor(8.0);
}

// Each pass has its own program, so the value is set on both; setting one alone would make the
// blur differ between the two directions.
void PXImageBilateralFilter::setDistanceNormalizationFactor(double newValue) {
  distanceNormalizationFactor_ = newValue;
  setFloat(static_cast<float>(newValue), firstDistanceNormalizationFactorUniform_, filterProgram_);
  setFloat(static_cast<float>(newValue), secondDistanceNormalizationFactorUniform_, secondFilterProgram_);
}

// Adds this filter's own setter to those it inherits from the Gaussian blur, so both kinds can be
// reached by name.
PXIMAGE_REGISTER_FILTER(
    PXImageBilateralFilter,
    PXImageGaussianBlurFilter::blurSetters(
        {{"setDistanceNormalizationFactor:", &PXImageBilateralFilter::setDistanceNormalizationFactor}}));

}  // namespace tessera
