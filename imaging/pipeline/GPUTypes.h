// Small value types every pipeline stage shares: the texture options of a
// framebuffer, the rotation applied to texture coordinates when a stage draws
// its input, and the float vectors and matrices handed to shader uniforms.
// Plain values: copy them freely between threads.
#pragma once

#include <cstdint>

namespace tessera {

// Seven GL enumerations describing a texture. The defaults are the ones every
// framebuffer of the pipeline uses unless a stage asks otherwise: linear
// filtering, clamped to the edge, RGBA storage of BGRA bytes, one byte per
// channel. They are part of the framebuffer pool's key.
struct GPUTextureOptions {
  uint32_t minFilter = 0x2601;       // GL_LINEAR
  uint32_t magFilter = 0x2601;       // GL_LINEAR
  uint32_t wrapS = 0x812F;           // GL_CLAMP_TO_EDGE
  uint32_t wrapT = 0x812F;           // GL_CLAMP_TO_EDGE
  uint32_t internalFormat = 0x1908;  // GL_RGBA
  uint32_t format = 0x80E1;          // GL_BGRA
  uint32_t type = 0x1401;            // GL_UNSIGNED_BYTE
};

inline bool operator==(const GPUTextureOptions& a, const GPUTextureOptions& b) {
  return a.minFilter == b.minFilter && a.magFilter == b.magFilter && a.wrapS == b.wrapS && a.wrapT == b.wrapT &&
         a.internalFormat == b.internalFormat && a.format == b.format && a.type == b.type;
}

// How a stage turns its input when drawing it. Values 1, 2, 5 and 6 swap
// width and height. Any value outside 0-7 draws as GPUTextureRotationNone.
enum GPUTextureRotation : int32_t {
  GPUTextureRotationNone = 0,
  GPUTextureRotationLeft = 1,   // 90 degrees counter-clockwise
  GPUTextureRotationRight = 2,  // 90 degrees clockwise
  GPUTextureRotationFlipVertical = 3,
  GPUTextureRotationFlipHorizontal = 4,
  GPUTextureRotationRightFlipVertical = 5,
  GPUTextureRotationRightFlipHorizontal = 6,
  GPUTextureRotation180 = 7,
};

// True for the rotations that swap width and height (1, 2, 5, 6).
inline bool GPUTextureRotationSwapsWidthAndHeight(GPUTextureRotation rotation) {
  return rotation == GPUTextureRotationLeft || rotation == GPUTextureRotationRight ||
         rotation == GPUTextureRotationRightFlipVertical || rotation == GPUTextureRotationRightFlipHorizontal;
}

struct GPUVector3 {
  float one = 0.0f, two = 0.0f, three = 0.0f;
};

struct GPUVector4 {
  float one = 0.0f, two = 0.0f, three = 0.0f, four = 0.0f;
};

// Rows of floats, handed to uniforms row after row.
struct GPUMatrix3x3 {
  GPUVector3 one, two, three;
};

struct GPUMatrix4x4 {
  GPUVector4 one, two, three, four;
};

static_assert(sizeof(GPUMatrix3x3) == 9 * sizeof(float) && sizeof(GPUMatrix4x4) == 16 * sizeof(float),
              "matrices are passed to GL as consecutive floats");

}  // namespace tessera
