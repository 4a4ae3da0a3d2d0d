// Comparing a filter's GPU output with the same formula computed on the CPU,
// pixel by pixel: the formula gets each output pixel's position (and the
// texture coordinate of its centre) and gives the colour the shader should
// write, as floats before the framebuffer rounds them, or says the pixel sits
// so close to a step (a threshold, a cell edge, a line) that rounding may tip
// it either way.
#pragma once

#include <functional>
#include <string>

#include "tests/common/imaging/ReferenceImage.h"

namespace tessera::test {

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
};

struct Expected {
  Rgba colour;
  bool uncertain = false;
};

// The texture coordinate of pixel (x, y)'s centre; row 0 is texture y near 0.
struct TexturePoint {
  int x = 0, y = 0;
  double u = 0, v = 0;
};

using PixelFormula = std::function<Expected(const TexturePoint& point)>;

// Texel (x, y) as floats 0-1, clamped to the edges as the pipeline's
// textures are.
Rgba texel(const ReferenceImage& image, int x, int y);
// The image sampled at texture coordinate (u, v) with linear filtering and
// clamp-to-edge, as the GPU samples the pipeline's textures.
Rgba sampleLinear(const ReferenceImage& image, double u, double v);
// A float channel as an 8-bit framebuffer stores it.
int storedChannel(float value);

// Checks every pixel of `output` (which must have the size given) against
// the formula, within `tolerance` levels of 255, skipping uncertain pixels.
// Failures name `label`, the pixel, and both colours; at most a few are
// reported. Returns the number of pixels compared.
int expectMatchesFormula(const std::string& label, const ReferenceImage& output, int width, int height,
                         const PixelFormula& formula, int tolerance = 1);

}  // namespace tessera::test
