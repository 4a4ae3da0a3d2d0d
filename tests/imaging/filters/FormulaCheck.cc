/*
 * Rounds the colours a CPU formula gives to 8-bit levels and compares them with rendered pixels,
 * and lets such formulas read a source image by texel or with linear sampling. sampleLinear is
 * built on texel, whose clamping covers reads past the edges. expectMatchesFormula calls the
 * formula once per pixel, row by row, and puts its result through storedChannel before comparing.
 */
#include "tests/imaging/filters/FormulaCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tessera::test {

Rgba texel(const ReferenceImage& image, int x, int y) {
  x = std::clamp(x, 0, image.width - 1);
  y = std::clamp(y, 0, image.height - 1);
  const uint8_t* p = image.at(x, y);
  return Rgba{p[0] / 255.0f, p[1] / 255.0f, p[2] / 255.0f, p[3] / 255.0f};
}

Rgba sampleLinear(const ReferenceImage& image, double u, double v) {
  const double x = u * image.width - 0.5, y = v * image.height - 0.5;
  // floor, not a plain cast, keeps the weights within 0 to 1 left of the first texel centre: u = 0
  // gives x = -0.5, x0 = -1 and fx = 0.5, and both reads clamp to texel 0.
  const int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
  const float fx = static_cast<float>(x - x0), fy = static_cast<float>(y - y0);
  const Rgba a = texel(image, x0, y0), b = texel(image, x0 + 1, y0);
  const Rgba c = texel(image, x0, y0 + 1), d = texel(image, x0 + 1, y0 + 1);
  auto mix = [&](float p, float q, float s, float t) {
    return (p * (1 - fx) + q * fx) * (1 - fy) + (s * (1 - fx) + t * fx) * fy;
  };
  return Rgba{mix(a.r, b.r, c.r, d.r), mix(a.g, b.g, c.g, d.g), mix(a.b, b.b, c.b, d.b), mix(a.a, b.a, c.a, d.a)};
}

int storedChannel(float value) {
  if (std::isnan(value)) return -1000;  // never matches: a formula should not give NaN
  return static_cast<int>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

int expectMatchesFormula(const std::string& label, const ReferenceImage& output, int width, int height,
                         const PixelFormula& formula, int tolerance) {
  EXPECT_EQ(output.width, width) << label;
  EXPECT_EQ(output.height, height) << label;
  // The loops index output by the size given, so a mismatch has to stop here; 0 says that nothing
  // was compared.
  if (output.width != width || output.height != height) return 0;
  int compared = 0, failures = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Expected expected = formula(TexturePoint{x, y, (x + 0.5) / width, (y + 0.5) / height});
      if (expected.uncertain) continue;
      ++compared;
      const uint8_t* got = output.at(x, y);
      const int want[4] = {storedChannel(expected.colour.r), storedChannel(expected.colour.g),
                           storedChannel(expected.colour.b), storedChannel(expected.colour.a)};
      bool ok = true;
      for (int c = 0; c < 4; ++c) ok = ok && std::abs(got[c] - want[c]) <= tolerance;
      // failures goes up for each bad pixel, but only the first five are written out; the total
      // follows after the loops.
      if (!ok && ++failures <= 5) {
        ADD_FAILURE() << label << ": pixel (" << x << ", " << y << ") expected (" << want[0] << ", " << want[1]
                      << ", " << want[2] << ", " << want[3] << ") got (" << int(got[0]) << ", " << int(got[1])
                      << ", " << int(got[2]) << ", " << int(got[3]) << ")";
      }
    }
  }
  if (failures > 5) ADD_FAILURE() << label << ": " << failures << " pixels differ in all";
  return compared;
}

}  // namespace tessera::test
