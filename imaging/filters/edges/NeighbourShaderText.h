// Pieces of the fragment shaders that read the 3x3 neighbourhood handed over
// by neighbourSamplingVertexShaderText: the varyings, and the nine red
// samples as c, l, r, t, b, tl, tr, bl, br (t is the row before the centre).
// Literals, so that they join a PXIMAGE_SHADER_TEXT body by concatenation.
#pragma once

#define PXIMAGE_NEIGHBOUR_FRAGMENT_HEADER                                                                      \
  "precision highp float;\n"                                                                                   \
  "varying vec2 textureCoordinate; varying vec2 leftTextureCoordinate; varying vec2 rightTextureCoordinate;\n" \
  "varying vec2 topTextureCoordinate; varying vec2 topLeftTextureCoordinate;\n"                                \
  "varying vec2 topRightTextureCoordinate; varying vec2 bottomTextureCoordinate;\n"                            \
  "varying vec2 bottomLeftTextureCoordinate; varying vec2 bottomRightTextureCoordinate;\n"                     \
  "uniform sampler2D inputImageTexture;\n"

#define PXIMAGE_NEIGHBOUR_INTENSITIES                                         \
  "float c = texture2D(inputImageTexture, textureCoordinate).r;\n"            \
  "float l = texture2D(inputImageTexture, leftTextureCoordinate).r;\n"        \
  "float r = texture2D(inputImageTexture, rightTextureCoordinate).r;\n"       \
  "float t = texture2D(inputImageTexture, topTextureCoordinate).r;\n"         \
  "float b = texture2D(inputImageTexture, bottomTextureCoordinate).r;\n"      \
  "float tl = texture2D(inputImageTexture, topLeftTextureCoordinate).r;\n"    \
  "float tr = texture2D(inputImageTexture, topRightTextureCoordinate).r;\n"   \
  "float bl = texture2D(inputImageTexture, bottomLeftTextureCoordinate).r;\n" \
  "float br = texture2D(inputImageTexture, bottomRightTextureCoordinate).r;\n"

// The Sobel gradient (h along the rows, v along the columns) of the samples.
#define PXIMAGE_SOBEL_GRADIENT                          \
  "float h = -tl - 2.0 * t - tr + bl + 2.0 * b + br;\n" \
  "float v = -bl - 2.0 * l - tl + br + 2.0 * r + tr;\n"
