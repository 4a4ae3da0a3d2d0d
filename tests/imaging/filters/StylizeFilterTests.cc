// The stylising filters against their formulas computed on the CPU: every
// pixel of a small fixture, skipping only those so close to a decision (a
// palette tie, a hatch line's edge, a quadrant tie) that rounding may tip
// them either way; then the cases the looks are known for.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/color/PXImageCorvaliaFilter.h"
#include "imaging/filters/color/PXImageGrayscaleFilter.h"
#include "imaging/filters/color/PXImageLookupFilter.h"
#include "imaging/filters/color/PXImageLunettaFilter.h"
#include "imaging/filters/color/PXImageSoftEleganceFilter.h"
#include "imaging/filters/stylize/PXImageCGAColorspaceFilter.h"
#include "imaging/filters/stylize/PXImageCrosshatchFilter.h"
#include "imaging/filters/stylize/PXImageEmbossFilter.h"
#include "imaging/filters/stylize/PXImageKuwaharaFilter.h"
#include "imaging/filters/stylize/PXImageKuwaharaRadius3Filter.h"
#include "imaging/filters/stylize/PXImageMosaicFilter.h"
#include "imaging/filters/stylize/PXImageSmoothToonFilter.h"
#include "imaging/filters/stylize/PXImageToonFilter.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;

// GLSL's mod: x - y floor(x / y), never negative for a positive y.
float glslMod(float x, float y) { return x - y * std::floor(x / y); }

float lum(const Rgba& c) { return 0.2125f * c.r + 0.7154f * c.g + 0.0721f * c.b; }

// CGA: the cell's corner sample snapped to the nearest of four colours,
// alpha counting in the distance.
Expected cgaFormula(const ReferenceImage& in, const TexturePoint& p) {
  const float cellU = 1.0f / 200.0f, cellV = 1.0f / 320.0f;
  const float u = static_cast<float>(p.u), v = static_cast<float>(p.v);
  const float fu = glslMod(u, cellU) / cellU, fv = glslMod(v, cellV) / cellV;
  const Rgba c = test::sampleLinear(in, u - glslMod(u, cellU), v - glslMod(v, cellV));
  const std::array<Rgba, 4> palette = {Rgba{0, 0, 0, 1}, Rgba{1, 1, 1, 1}, Rgba{85.0f / 255.0f, 1, 1, 1},
                                       Rgba{1, 85.0f / 255.0f, 1, 1}};
  std::array<float, 4> distance{};
  for (size_t k = 0; k < palette.size(); ++k) {
    const Rgba& q = palette[k];
    distance[k] = std::sqrt((c.r - q.r) * (c.r - q.r) + (c.g - q.g) * (c.g - q.g) + (c.b - q.b) * (c.b - q.b) +
                            (c.a - q.a) * (c.a - q.a));
  }
  size_t best = 0;
  for (size_t k = 1; k < palette.size(); ++k) {
    if (distance[k] < distance[best]) best = k;
  }
  // The corner sample falls between four texels, and the rasteriser's
  // filtering there is only good to a few levels: near ties may go either way.
  bool uncertain = fu < 1e-3f || fu > 1 - 1e-3f || fv < 1e-3f || fv > 1 - 1e-3f;
  for (size_t k = 0; k < palette.size(); ++k) {
    uncertain = uncertain || (k != best && std::fabs(distance[k] - distance[best]) < 0.03f);
  }
  return Expected{palette[best], uncertain};
}

Expected crosshatchFormula(const ReferenceImage& in, const TexturePoint& p, float spacing, float width) {
  const float l = lum(test::texel(in, p.x, p.y));
  const float u = static_cast<float>(p.u), v = static_cast<float>(p.v);
  const float thresholds[4] = {1.0f, 0.75f, 0.5f, 0.3f};
  const float offsets[4] = {u + v, u - v, u + v - spacing / 2, u - v - spacing / 2};
  bool black = false, uncertain = false;
  for (int k = 0; k < 4; ++k) {
    const float m = glslMod(offsets[k], spacing);
    const bool darkEnough = k == 0 ? l < 1.0f - 1e-4f : l < thresholds[k];
    const bool onLine = m <= width;
    black = black || (darkEnough && onLine);
    const bool lineEdge = std::fabs(m - width) < 1e-4f || m < 1e-4f || spacing - m < 1e-4f;
    uncertain = uncertain || (k > 0 && std::fabs(l - thresholds[k]) < 1e-4f) || (darkEnough && lineEdge);
  }
  const float shade = black ? 0.0f : 1.0f;
  return Expected{Rgba{shade, shade, shade, 1.0f}, uncertain};
}

Expected embossFormula(const ReferenceImage& in, const TexturePoint& p, float i) {
  const float kernel[3][3] = {{-2 * i, -i, 0}, {-i, 1, i}, {0, i, 2 * i}};
  Rgba out{0, 0, 0, test::texel(in, p.x, p.y).a};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) {
      const Rgba c = test::texel(in, p.x + column - 1, p.y + row - 1);
      out.r += kernel[row][column] * c.r;
      out.g += kernel[row][column] * c.g;
      out.b += kernel[row][column] * c.b;
    }
  }
  return Expected{out, false};
}

// One Kuwahara quadrant: the ranges of i (across) and j (down), in steps.
struct Quadrant {
  int iFirst, iLast, jFirst, jLast;
};

Expected kuwaharaFormula(const ReferenceImage& in, const TexturePoint& p, const std::array<Quadrant, 4>& quadrants) {
  const double stepU = 1.0 / 768.0, stepV = 1.0 / 1024.0;
  double best = 100.0, runnerUp = 1e9;
  Rgba chosen{};
  for (const Quadrant& q : quadrants) {
    double sum[3] = {0, 0, 0}, squares[3] = {0, 0, 0};
    int n = 0;
    for (int j = q.jFirst; j <= q.jLast; ++j) {
      for (int i = q.iFirst; i <= q.iLast; ++i) {
        const Rgba c = test::sampleLinear(in, p.u + i * stepU, p.v + j * stepV);
        const double channels[3] = {c.r, c.g, c.b};
        for (int k = 0; k < 3; ++k) {
          sum[k] += channels[k];
          squares[k] += channels[k] * channels[k];
        }
        ++n;
      }
    }
    double sigma2 = 0;
    Rgba mean{0, 0, 0, 1};
    float* meanChannels[3] = {&mean.r, &mean.g, &mean.b};
    for (int k = 0; k < 3; ++k) {
      const double m = sum[k] / n;
      *meanChannels[k] = static_cast<float>(m);
      sigma2 += std::fabs(squares[k] / n - m * m);
    }
    if (sigma2 < best) {
      runnerUp = std::min(runnerUp, best);
      best = sigma2;
      chosen = mean;
    } else {
      runnerUp = std::min(runnerUp, sigma2);
    }
  }
  // The shader's single-precision sums settle near ties (a few 1e-5 apart)
  // their own way.
  return Expected{chosen, runnerUp - best < 2e-4};
}

constexpr std::array<Quadrant, 4> kKuwaharaQuadrants3 = {
    Quadrant{-3, 0, -3, 0}, Quadrant{0, 3, -3, 0}, Quadrant{0, 3, 0, 3}, Quadrant{-3, 0, 0, 3}};
constexpr std::array<Quadrant, 4> kKuwaharaQuadrants1 = {
    Quadrant{-1, 0, -1, 0}, Quadrant{0, 1, -1, 0}, Quadrant{0, 1, 0, 1}, Quadrant{-1, 0, 0, 1}};
// The unrolled filter numbers its quadrants differently; ties resolve so.
constexpr std::array<Quadrant, 4> kUnrolledQuadrants = {
    Quadrant{-3, 0, -3, 0}, Quadrant{-3, 0, 0, 3}, Quadrant{0, 3, 0, 3}, Quadrant{0, 3, -3, 0}};

struct StylizeCase {
  std::string name;
  ReferenceImage input;
  std::function<std::shared_ptr<PXImageFilter>()> make;
  std::function<Expected(const ReferenceImage& in, const TexturePoint& p)> formula;
  int tolerance = 1;
  int every = 1;  // compare the pixels whose x and y are multiples of this
};

std::vector<StylizeCase> stylizeCases() {
  // 200 x 320 makes a CGA cell exactly one pixel, its corner the corner
  // between four texels.
  const ReferenceImage cgaInput = test::noiseImage(200, 320, 3);
  const ReferenceImage noise = test::noiseImage(48, 40, 5);
  return {
      {"cga", cgaInput, [] { return PXImageCGAColorspaceFilter::create(); }, cgaFormula},
      {"crosshatch default", noise, [] { return PXImageCrosshatchFilter::create(); },
       [](const ReferenceImage& in, const TexturePoint& p) {
         return crosshatchFormula(in, p, 0.03f, 0.003f);
       }},
      {"crosshatch wide lines", noise,
       [] {
         auto filter = PXImageCrosshatchFilter::create();
         filter->setCrossHatchSpacing(0.1);
         filter->setLineWidth(0.03);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) { return crosshatchFormula(in, p, 0.1f, 0.03f); }},
      {"emboss default", noise, [] { return PXImageEmbossFilter::create(); },
       [](const ReferenceImage& in, const TexturePoint& p) { return embossFormula(in, p, 1.0f); }},
      {"emboss 0.4", noise,
       [] {
         auto filter = PXImageEmbossFilter::create();
         filter->setIntensity(0.4);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) { return embossFormula(in, p, 0.4f); }},
      {"emboss 0 is the identity", noise,
       [] {
         auto filter = PXImageEmbossFilter::create();
         filter->setIntensity(0.0);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) { return Expected{test::texel(in, p.x, p.y), false}; }},
  };
}

std::vector<StylizeCase> kuwaharaCases() {
  // 768 x 1024: the Kuwahara step, fixed in texture units, is one texel
  // here, so every sample is a texel and the quadrants' variances are exact.
  // The shader's cost calls for a sample of its pixels, not all.
  const ReferenceImage kuwaharaInput = test::noiseImage(768, 1024, 9);
  return {
      {"kuwahara default", kuwaharaInput, [] { return PXImageKuwaharaFilter::create(); },
       [](const ReferenceImage& in, const TexturePoint& p) { return kuwaharaFormula(in, p, kKuwaharaQuadrants3); },
       1, 13},
      {"kuwahara radius 1", kuwaharaInput,
       [] {
         auto filter = PXImageKuwaharaFilter::create();
         filter->setRadius(1);
         return filter;
       },
       [](const ReferenceImage& in, const TexturePoint& p) { return kuwaharaFormula(in, p, kKuwaharaQuadrants1); },
       1, 13},
      {"kuwahara radius 3 unrolled", kuwaharaInput, [] { return PXImageKuwaharaRadius3Filter::create(); },
       [](const ReferenceImage& in, const TexturePoint& p) { return kuwaharaFormula(in, p, kUnrolledQuadrants); },
       1, 13},
  };
}

void expectCasesMatch(const std::vector<StylizeCase>& cases) {
  for (const StylizeCase& stylizeCase : cases) {
    const ReferenceImage output = test::renderThrough(stylizeCase.make(), stylizeCase.input);
    const int width = stylizeCase.input.width, height = stylizeCase.input.height;
    const int every = stylizeCase.every;
    const int compared = test::expectMatchesFormula(
        stylizeCase.name, output, width, height,
        [&](const TexturePoint& p) {
          if (p.x % every != 0 || p.y % every != 0) return Expected{Rgba{}, true};
          return stylizeCase.formula(stylizeCase.input, p);
        },
        stylizeCase.tolerance);
    const int chosen = ((width + every - 1) / every) * ((height + every - 1) / every);
    EXPECT_GT(compared, chosen * 3 / 4) << stylizeCase.name;
  }
}

TEST(StylizeFilterTest, EveryFilterMatchesItsFormula) { expectCasesMatch(stylizeCases()); }

TEST(StylizeFilterTest, KuwaharaPicksTheQuietestQuadrant) { expectCasesMatch(kuwaharaCases()); }

TEST(StylizeFilterTest, KnownColoursComeOutAsPromised) {
  auto pixel = [](const ReferenceImage& image, int x, int y) {
    const uint8_t* p = image.at(x, y);
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // CGA: pure red is nearest to black.
  ReferenceImage red(8, 8);
  red.fill(0, 0, 8, 8, 255, 0, 0, 255);
  EXPECT_EQ(pixel(test::renderThrough(PXImageCGAColorspaceFilter::create(), red), 3, 3),
            (std::vector<int>{0, 0, 0, 255}));

  // Crosshatch: white has no lines at all; luminance 0.2 gets all four
  // families, so a dark image is hatched far more densely than a light grey.
  auto hatch = PXImageCrosshatchFilter::create();
  hatch->setCrossHatchSpacing(0.1);
  hatch->setLineWidth(0.02);
  auto blackPixels = [](const ReferenceImage& image) {
    int count = 0;
    for (int y = 0; y < image.height; ++y) {
      for (int x = 0; x < image.width; ++x) count += image.at(x, y)[0] == 0 ? 1 : 0;
    }
    return count;
  };
  ReferenceImage white(64, 64), dark(64, 64), light(64, 64);
  white.fill(0, 0, 64, 64, 255, 255, 255, 255);
  dark.fill(0, 0, 64, 64, 51, 51, 51, 255);
  light.fill(0, 0, 64, 64, 230, 230, 230, 255);
  EXPECT_EQ(blackPixels(test::renderThrough(hatch, white)), 0);
  const int lightLines = blackPixels(test::renderThrough(hatch, light));
  const int darkLines = blackPixels(test::renderThrough(hatch, dark));
  EXPECT_GT(lightLines, 0);
  EXPECT_GT(darkLines, 3 * lightLines);

  // Emboss on a flat image keeps the colour; Kuwahara makes it opaque.
  ReferenceImage flat(16, 16);
  flat.fill(0, 0, 16, 16, 90, 140, 200, 128);
  EXPECT_EQ(pixel(test::renderThrough(PXImageEmbossFilter::create(), flat), 8, 8),
            (std::vector<int>{90, 140, 200, 128}));
  EXPECT_EQ(pixel(test::renderThrough(PXImageKuwaharaFilter::create(), flat), 8, 8),
            (std::vector<int>{90, 140, 200, 255}));
  EXPECT_EQ(pixel(test::renderThrough(PXImageKuwaharaRadius3Filter::create(), flat), 8, 8),
            (std::vector<int>{90, 140, 200, 255}));
}

TEST(StylizeFilterTest, CrosshatchSpacingIsAtLeastOnePixel) {
  auto filter = PXImageCrosshatchFilter::create();
  filter->setCrossHatchSpacing(0.0001);
  EXPECT_DOUBLE_EQ(filter->crossHatchSpacing(), 1.0 / 2048.0);
  // While a 720-wide input is attached, one pixel is 1/720.
  auto source = test::PixelSource::create(ReferenceImage(720, 2));
  source->addTarget(filter);
  source->push();
  filter->setCrossHatchSpacing(0.0001);
  EXPECT_DOUBLE_EQ(filter->crossHatchSpacing(), 1.0 / 720.0);
  filter->setCrossHatchSpacing(0.05);
  EXPECT_DOUBLE_EQ(filter->crossHatchSpacing(), 0.05);
}

// A tile set of 8 x 8 tiles of 4 x 4 texels, each tile its own colour with
// a ramp inside, so a wrong tile or a wrong place in it shows.
ReferenceImage tileSet() {
  ReferenceImage tiles(32, 32);
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const int tile = (y / 4) * 8 + x / 4;
      uint8_t* p = tiles.at(x, y);
      p[0] = static_cast<uint8_t>(tile * 4);
      p[1] = static_cast<uint8_t>(255 - tile * 4);
      p[2] = static_cast<uint8_t>(40 + (x % 4) * 50 + (y % 4) * 10);
      p[3] = 255;
    }
  }
  return tiles;
}

// The mosaic with cells of `cell` (texture units) over `image`, tiles of
// 0.125 (an eighth of the tile set), 64 tiles.
Expected mosaicFormula(const ReferenceImage& tiles, const ReferenceImage& image, const TexturePoint& p, float cell,
                       bool colorOn) {
  const float u = static_cast<float>(p.u), v = static_cast<float>(p.v);
  const float cornerU = u - glslMod(u, cell), cornerV = v - glslMod(v, cell);
  const Rgba c = test::sampleLinear(image, cornerU, cornerV);
  const float darkness = 1.0f - (0.299f * c.r + 0.587f * c.g + 0.114f * c.b);
  const float step = 1.0f / 64.0f;
  // Black, one past the last tile, takes the last one.
  const float k = std::min((darkness - glslMod(darkness, step)) / step, 63.0f);
  const float tileFraction = glslMod(darkness, step) / step;  // where in the tile's band
  const float x = glslMod(k, 8.0f), y = std::floor(k / 8.0f);
  const double finalU = x * 0.125 + (u - cornerU) * (0.125 / cell);
  const double finalV = y * 0.125 + (v - cornerV) * (0.125 / cell);
  Rgba colour = test::sampleLinear(tiles, finalU, finalV);
  if (colorOn) colour = Rgba{colour.r * c.r, colour.g * c.g, colour.b * c.b, colour.a * c.a};
  const bool uncertain = darkness < 1.0f - 1e-4f && (tileFraction < 1e-2f || tileFraction > 1 - 1e-2f);
  return Expected{colour, uncertain};
}

ReferenceImage renderMosaic(const std::shared_ptr<PXImageMosaicFilter>& mosaic, const ReferenceImage& tiles,
                            const ReferenceImage& image) {
  auto tileSource = test::PixelSource::create(tiles);
  auto imageSource = test::PixelSource::create(image);
  auto sink = std::make_shared<test::PixelSink>();
  tileSource->addTarget(mosaic);
  imageSource->addTarget(mosaic);
  mosaic->addTarget(sink);
  tileSource->push();
  imageSource->push();
  mosaic->removeTarget(sink);
  return sink->lastFrame;
}

TEST(MosaicFilterTest, CellsTakeTheTileOfTheirDarkness) {
  const ReferenceImage tiles = tileSet();
  // 40 x 40 with cells of 0.125: 5 x 5 pixels. A cell's colour is sampled at
  // its corner, between four texels; blocks of noise placed across the
  // corners make those four alike, so the sample is exact and the tile it
  // picks certain. White, black and grey corners among them.
  const ReferenceImage noise = test::noiseImage(9, 9, 11);
  ReferenceImage image(40, 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) std::copy_n(noise.at((x + 2) / 5, (y + 2) / 5), 4, image.at(x, y));
  }
  image.fill(0, 0, 3, 3, 255, 255, 255, 255);
  image.fill(3, 0, 8, 3, 0, 0, 0, 255);
  image.fill(8, 0, 13, 3, 128, 128, 128, 255);
  for (bool colorOn : {true, false}) {
    SCOPED_TRACE(colorOn ? "tinted" : "plain");
    auto mosaic = PXImageMosaicFilter::create();
    mosaic->setDisplayTileSize(ui::Size{0.125, 0.125});
    mosaic->setColorOn(colorOn);
    const ReferenceImage output = renderMosaic(mosaic, tiles, image);
    const int compared = test::expectMatchesFormula(
        "mosaic", output, 40, 40,
        [&](const TexturePoint& p) { return mosaicFormula(tiles, image, p, 0.125f, colorOn); }, 2);
    EXPECT_GT(compared, 40 * 40 * 3 / 4);
    // Away from the cell's edges: white takes tile 0, black the last tile.
    if (!colorOn && output.width == 40) {
      EXPECT_EQ(output.at(2, 2)[0], 0);
      EXPECT_EQ(output.at(2, 2)[1], 255);
      EXPECT_EQ(output.at(7, 2)[0], 63 * 4);
      EXPECT_EQ(output.at(7, 2)[1], 255 - 63 * 4);
    }
  }
}

TEST(MosaicFilterTest, SizesAreClampedAndDefaultsKept) {
  auto mosaic = PXImageMosaicFilter::create();
  EXPECT_DOUBLE_EQ(mosaic->displayTileSize().width, 0.025);
  EXPECT_DOUBLE_EQ(mosaic->inputTileSize().height, 0.125);
  EXPECT_FLOAT_EQ(mosaic->numTiles(), 64.0f);
  EXPECT_TRUE(mosaic->colorOn());
  EXPECT_TRUE(mosaic->tileSet().empty());
  mosaic->setInputTileSize(ui::Size{2.0, -1.0});
  EXPECT_EQ(mosaic->inputTileSize(), (ui::Size{1.0, 0.0}));
  mosaic->setDisplayTileSize(ui::Size{-0.5, 0.5});
  EXPECT_EQ(mosaic->displayTileSize(), (ui::Size{0.0, 0.5}));
}

// A tile set by bundle name feeds input 0 by itself: a white image then
// shows tile 0 of the bundle's lookup image in every cell: no blue (but what
// the smoothly scaled picture blends in from the tile below), red growing
// across the cell and green down it.
TEST(MosaicFilterTest, TileSetFromTheBundleFeedsTheFirstInput) {
  auto mosaic = PXImageMosaicFilter::create();
  mosaic->setTileSet("lookup.png");
  mosaic->setDisplayTileSize(ui::Size{0.125, 0.125});
  mosaic->setColorOn(false);
  ReferenceImage white(40, 40);
  white.fill(0, 0, 40, 40, 255, 255, 255, 255);
  const ReferenceImage output = test::renderThrough(mosaic, white);
  ASSERT_EQ(output.width, 40);
  ASSERT_EQ(output.height, 40);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 40; ++x) EXPECT_LE(output.at(x, y)[2], 20) << x << "," << y;
  }
  EXPECT_LT(output.at(5, 7)[0] + 100, output.at(9, 7)[0]);
  EXPECT_LT(output.at(7, 5)[1] + 100, output.at(7, 9)[1]);

  // A name the bundle lacks is logged and leaves no tile set behind it.
  auto missing = PXImageMosaicFilter::create();
  missing->setTileSet("no-such-tiles.png");
  EXPECT_EQ(missing->tileSet(), "no-such-tiles.png");
}

// The tile set is pushed in the background; a mosaic dropped at once lets
// its picture go there, and the pipeline must go on drawing afterwards.
TEST(MosaicFilterTest, DroppedAtOnceLeavesThePipelineWorking) {
  for (int i = 0; i < 3; ++i) PXImageMosaicFilter::create()->setTileSet("lookup.png");
  const ReferenceImage input = test::noiseImage(8, 8, 1);
  auto emboss = PXImageEmbossFilter::create();
  emboss->setIntensity(0.0);
  EXPECT_EQ(test::renderThrough(emboss, input).maximumDifference(input), 0);
}

TEST(StylizeFilterTest, EveryFilterIsFoundByName) {
  test::expectRegisteredFilter<PXImageCGAColorspaceFilter>("PXImageCGAColorspaceFilter");
  test::expectRegisteredFilter<PXImageCrosshatchFilter>("PXImageCrosshatchFilter",
                                                        {"setCrossHatchSpacing:", "setLineWidth:"});
  test::expectRegisteredFilter<PXImageEmbossFilter>("PXImageEmbossFilter", {"setIntensity:"});
  test::expectRegisteredFilter<PXImageKuwaharaFilter>("PXImageKuwaharaFilter", {"setRadius:"});
  test::expectRegisteredFilter<PXImageKuwaharaRadius3Filter>("PXImageKuwaharaRadius3Filter");
  test::expectRegisteredFilter<PXImageMosaicFilter>("PXImageMosaicFilter", {"setTileSet:", "setColorOn:"});
  test::expectRegisteredFilter<PXImageToonFilter>("PXImageToonFilter", {"setThreshold:", "setQuantizationLevels:"});
  test::expectRegisteredFilter<PXImageSmoothToonFilter>("PXImageSmoothToonFilter", {"setBlurRadiusInPixels:"});
  // The grayscale and lookup filters of the colour folder join the same way.
  test::expectRegisteredFilter<PXImageGrayscaleFilter>("PXImageGrayscaleFilter");
  test::expectRegisteredFilter<PXImageLookupFilter>("PXImageLookupFilter", {"setIntensity:"});
  test::expectRegisteredFilter<PXImageCorvaliaFilter>("PXImageCorvaliaFilter");
  test::expectRegisteredFilter<PXImageLunettaFilter>("PXImageLunettaFilter");
  test::expectRegisteredFilter<PXImageSoftEleganceFilter>("PXImageSoftEleganceFilter");
}

}  // namespace
}  // namespace tessera
