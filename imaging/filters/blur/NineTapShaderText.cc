/*
 * Writes the GLSL for nine samples on a line. The vertex text fills blurCoordinates, and the
 * weighted sum asks a callback for each sample's expression, so callers can use
 * nineTapVaryingSample() or fetch in their own way.
 */
#include "imaging/filters/blur/NineTapShaderText.h"

#include <cstdio>
#include <cstdlib>

namespace tessera {
namespace {

std::string literal(float value) {
  char text[32];
  // The fixed decimals keep a decimal point in the literal, which GLSL ES needs because it does
  // not convert integers to floats.
  std::snprintf(text, sizeof text, "%.5f", static_cast<double>(value));
  return text;
}

}  // namespace

std::string nineTapVertexShaderText(const std::string& stepDeclarations, const std::string& stepExpression) {
  std::string text =
      "attribute vec4 position; attribute vec4 inputTextureCoordinate; " + stepDeclarations +
      " varying vec2 textureCoordinate; varying vec2 blurCoordinates[9]; void main() { gl_Position = position; "
      "textureCoordinate = inputTextureCoordinate.xy; vec2 singleStepOffset = " +
      stepExpression + ";";
  for (int i = 0; i < 9; ++i) {
    // Index 1 becomes k = -3 and prints "- singleStepOffset * 3.0"; the centre gets no offset
    // term.
    const int k = i - 4;
    text += " blurCoordinates[" + std::to_string(i) + "] = inputTextureCoordinate.xy";
    if (k != 0) text += (k < 0 ? " - " : " + ") + std::string("singleStepOffset * ") + std::to_string(std::abs(k)) + ".0";
    text += ";";
  }
  return text + " }";
}

std::string nineTapWeightedSumText(const NineTapWeights& weights, const std::function<std::string(int k)>& sampleAt) {
  std::string text = "(";
  for (int k = -4; k <= 4; ++k) {
    if (k != -4) text += " + ";
    text += sampleAt(k) + " * " + literal(weights[static_cast<size_t>(std::abs(k))]);
  }
  return text + ")";
}

// Adding 4 undoes the vertex shader's shift, so k = -4 reads index 0.
std::string nineTapVaryingSample(int k) {
  return "texture2D(inputImageTexture, blurCoordinates[" + std::to_string(k + 4) + "])";
}

}  // namespace tessera
