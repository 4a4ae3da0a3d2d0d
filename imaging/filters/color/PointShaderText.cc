/*
 * Joins the caller's pieces into one shader by plain appending, unchecked; the spaces around each
 * inserted piece keep neighbouring GLSL tokens apart.
 */
#include "imaging/filters/color/PointShaderText.h"

namespace tessera {

std::string pointFragmentShaderText(const char* precision, const char* declarations, const char* body) {
  std::string text = "precision ";
  text += precision;
  text += " float; varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; ";
  text += declarations;
  text += " void main() { vec4 textureColor = texture2D(inputImageTexture, textureCoordinate); ";
  text += body;
  text += " }";
  return text;
}

}  // namespace tessera
