/*
 * Computes on the CPU what a blur and a toon filter should produce, and measures how far another
 * image is from that. Channels are turned into floats from 0 to 1, worked on, and rounded back to
 * bytes, so results carry the rounding of 8-bit storage. Neighbours outside the image are read
 * from its nearest edge pixel. The noise generator gives repeatable input for such comparisons.
 */
#include "tests/common/imaging/ReferenceImage.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tessera::test {
namespace {

// Clamps before the cast, so a sum slightly above 1 gives 255 instead of wrapping round. Halves
// round up: 0.5 becomes 127.5, then 128.
uint8_t toByte(float value) {
  return static_cast<uint8_t>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

// The size must be at least 1, since std::clamp is undefined when its upper bound is below its
// lower one.
int clampIndex(int value, int size) { return std::clamp(value, 0, size - 1); }

// One pass of the blur along x (dx = 1) or y (dy = 1).
ReferenceImage blurPass(const ReferenceImage& input, const std::vector<float>& weights, int dx, int dy) {
  ReferenceImage output(input.width, input.height);
  // Three weights give radius 2 and so five taps, from -2 to 2, the outer ones sharing weights by
  // distance. The weights are not normalised here.
  const int radius = static_cast<int>(weights.size()) - 1;
  for (int y = 0; y < input.height; ++y) {
    for (int x = 0; x < input.width; ++x) {
      for (int c = 0; c < 4; ++c) {
        float sum = 0.0f;
        for (int i = -radius; i <= radius; ++i) {
          const uint8_t* p = input.at(clampIndex(x + i * dx, input.width), clampIndex(y + i * dy, input.height));
          sum += weights[static_cast<size_t>(std::abs(i))] * (p[c] / 255.0f);
        }
        output.at(x, y)[c] = toByte(sum);
      }
    }
  }
  return output;
}

}  // namespace

// The rectangle is half open: x1 and y1 are not painted, so 0 to 4 covers four columns. Nothing is
// clipped, so it must lie inside the image.
void ReferenceImage::fill(int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = at(x, y);
      p[0] = r, p[1] = g, p[2] = b, p[3] = a;
    }
  }
}

int ReferenceImage::maximumDifference(const ReferenceImage& other, const std::vector<bool>* skip) const {
  // One more than two bytes can differ by, so no tolerance up to 255 accepts images of different
  // sizes.
  if (width != other.width || height != other.height) return 256;
  int worst = 0;
  for (size_t i = 0; i < rgba.size(); ++i) {
    // The mask has one flag per pixel, not per byte: bytes 8 to 11 all look up flag 2.
    if (skip != nullptr && (*skip)[i / 4]) continue;
    worst = std::max(worst, std::abs(int(rgba[i]) - int(other.rgba[i])));
  }
  return worst;
}

ReferenceImage noiseImage(int width, int height, uint32_t seed) {
  ReferenceImage image(width, height);
  // Xorshift never leaves a state of zero, so seed 0 is replaced and gives the same image as seed
  // 1.
  uint32_t state = seed ? seed : 1u;
  for (size_t i = 0; i < image.rgba.size(); ++i) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;  // xorshift32
    // Alpha is always opaque, yet the state still steps for it, so the colours that follow depend
    // on that step too.
    image.rgba[i] = (i % 4 == 3) ? 255 : static_cast<uint8_t>(state >> 24);
  }
  return image;
}

ReferenceImage separableBlurReference(const ReferenceImage& input, const std::vector<float>& weights) {
  return blurPass(blurPass(input, weights, 0, 1), weights, 1, 0);
}

ReferenceImage toonReference(const ReferenceImage& input, float threshold, float levels,
                             std::vector<bool>* uncertain) {
  constexpr float kMargin = 0.03f;
  ReferenceImage output(input.width, input.height);
  if (uncertain != nullptr) uncertain->assign(static_cast<size_t>(input.width) * input.height, false);
  auto red = [&](int x, int y) {
    return input.at(clampIndex(x, input.width), clampIndex(y, input.height))[0] / 255.0f;
  };
  for (int y = 0; y < input.height; ++y) {
    for (int x = 0; x < input.width; ++x) {
      const float topLeft = red(x - 1, y - 1), top = red(x, y - 1), topRight = red(x + 1, y - 1);
      const float left = red(x - 1, y), right = red(x + 1, y);
      const float bottomLeft = red(x - 1, y + 1), bottom = red(x, y + 1), bottomRight = red(x + 1, y + 1);
      // With a black row above and a white row below, h is 1 + 2 + 1 = 4 and v cancels to 0 if
      // left equals right, so the magnitude is 4.
      const float h = -topLeft - 2.0f * top - topRight + bottomLeft + 2.0f * bottom + bottomRight;
      const float v = -bottomLeft - 2.0f * left - topLeft + bottomRight + 2.0f * right + topRight;
      const float magnitude = std::sqrt(h * h + v * v);
      const bool edge = magnitude >= threshold;
      bool close = std::abs(magnitude - threshold) < kMargin;
      const uint8_t* in = input.at(x, y);
      uint8_t* out = output.at(x, y);
      for (int c = 0; c < 3; ++c) {
        // Adding a half makes the floor round to the nearest level: with 10 levels, 128 scales to
        // about 5.52, floors to 5 and is written as 0.5, again 128.
        const float scaled = (in[c] / 255.0f) * levels + 0.5f;
        const float step = scaled - std::floor(scaled);
        // Nearness to a step matters only off the edges, because an edge pixel is black whatever
        // its level.
        close = close || (!edge && (step < kMargin || step > 1.0f - kMargin));
        out[c] = edge ? 0 : toByte(std::floor(scaled) / levels);
      }
      if (uncertain != nullptr) (*uncertain)[static_cast<size_t>(y) * input.width + x] = close;
      out[3] = in[3];
    }
  }
  return output;
}

}  // namespace tessera::test
