// ReferenceImage: RGBA8 pixels on the CPU, and the filters of this library
// computed with the same formulas the shaders use, so GPU output can be compared
// against an independent result rather than against its own earlier output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessera::test {

struct ReferenceImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // rows top to bottom, 4 bytes per pixel

  ReferenceImage() = default;
  ReferenceImage(int w, int h) : width(w), height(h), rgba(static_cast<size_t>(w) * h * 4, 0) {}

  uint8_t* at(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  const uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  void fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  // Largest difference of any channel of any pixel (256 when the sizes
  // differ), leaving out the pixels marked in `skip`.
  int maximumDifference(const ReferenceImage& other, const std::vector<bool>* skip = nullptr) const;
};

// Noise that is the same on every run.
ReferenceImage noiseImage(int width, int height, uint32_t seed);

// A separable blur with weights w0..wR (each tap i at distance |i| weighs w|i|),
// first down the columns, then along the rows, clamping at the edges, with the
// intermediate result stored as 8-bit values as the GPU's framebuffer does.
ReferenceImage separableBlurReference(const ReferenceImage& input, const std::vector<float>& weights);

// The toon filter: Sobel magnitude of the red channel over the 3x3
// neighbourhood (edges clamped), channels posterised to `levels`, black where
// the magnitude reaches `threshold`, alpha kept. `uncertain`, when given,
// marks the pixels that sit so close to the threshold or to a posterising step
// that 8-bit rounding may tip them either way.
ReferenceImage toonReference(const ReferenceImage& input, float threshold, float levels,
                             std::vector<bool>* uncertain = nullptr);

}  // namespace tessera::test
