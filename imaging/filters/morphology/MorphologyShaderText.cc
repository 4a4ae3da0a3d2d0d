#include "imaging/filters/morphology/MorphologyShaderText.h"

#include <algorithm>

namespace tessera::morphology {

unsigned stepsForRadius(unsigned radius) { return std::clamp(radius, 1u, 4u); }

std::string vertexShaderText(unsigned steps) {
  std::string text =
      "attribute vec4 position;\nattribute vec2 inputTextureCoordinate;\n"
      "uniform float texelWidthOffset;\nuniform float texelHeightOffset;\n"
      "varying vec2 centerTextureCoordinate;\n";
  for (unsigned k = 1; k <= steps; ++k) {
    text += "varying vec2 oneStepPositiveTextureCoordinate" + std::to_string(k) + ";\n";
    text += "varying vec2 oneStepNegativeTextureCoordinate" + std::to_string(k) + ";\n";
  }
  text +=
      "void main() {\n  gl_Position = position;\n"
      "  vec2 offset = vec2(texelWidthOffset, texelHeightOffset);\n"
      "  centerTextureCoordinate = inputTextureCoordinate;\n";
  for (unsigned k = 1; k <= steps; ++k) {
    const std::string n = std::to_string(k);
    text += "  oneStepNegativeTextureCoordinate" + n + " = inputTextureCoordinate - (offset * " + n + ".0);\n";
    text += "  oneStepPositiveTextureCoordinate" + n + " = inputTextureCoordinate + (offset * " + n + ".0);\n";
  }
  text += "}\n";
  return text;
}

std::string fragmentShaderText(unsigned steps, Operation operation, bool perChannel) {
  const std::string pick = operation == Operation::kDilation ? "max" : "min";
  // High precision throughout: on the software rasteriser the same shader in
  // low precision takes more than twice as long.
  std::string text = "precision highp float;\nvarying vec2 centerTextureCoordinate;\n";
  for (unsigned k = 1; k <= steps; ++k) {
    text += "varying vec2 oneStepPositiveTextureCoordinate" + std::to_string(k) + ";\n";
    text += "varying vec2 oneStepNegativeTextureCoordinate" + std::to_string(k) + ";\n";
  }
  text += "uniform sampler2D inputImageTexture;\nvoid main() {\n";
  const std::string type = perChannel ? "vec4" : "float";
  const std::string swizzle = perChannel ? "" : ".r";
  text += "  " + type + " result = texture2D(inputImageTexture, centerTextureCoordinate)" + swizzle + ";\n";
  // The running extreme moves by the part of each sample beyond it: the
  // software rasteriser's max and min against a constant are cheap, but
  // between two samples they made this shader cost several times its reads.
  // The sum differs from the plain extreme by a float rounding, far below
  // what an 8-bit channel can show.
  for (unsigned k = 1; k <= steps; ++k) {
    for (const char* side : {"Positive", "Negative"}) {
      text += "  result += " + pick + "(texture2D(inputImageTexture, oneStep" + side + "TextureCoordinate" +
              std::to_string(k) + ")" + swizzle + " - result, 0.0);\n";
    }
  }
  text += perChannel ? "  gl_FragColor = result;\n" : "  gl_FragColor = vec4(vec3(result), 1.0);\n";
  text += "}\n";
  return text;
}

}  // namespace tessera::morphology
