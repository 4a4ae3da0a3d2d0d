// The tone-curve filter against an independent CPU reference (a natural
// cubic spline solved the textbook way, sampled per level, baked into the
// same lookup and read with linear filtering), and the .acv reader against
// files written here, well-formed and broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/tone/PXImageACVFile.h"
#include "imaging/filters/tone/PXImageToneCurveFilter.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Url.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using test::Expected;
using test::ReferenceImage;
using test::Rgba;
using test::TexturePoint;
using Points = std::vector<ui::Point>;

// ---- .acv files written here -------------------------------------------

// One curve of an .acv file: (output, input) level pairs, in file order.
using AcvCurve = std::vector<std::pair<int, int>>;

void appendWord(std::vector<uint8_t>& bytes, int word) {
  bytes.push_back(static_cast<uint8_t>((word >> 8) & 0xff));
  bytes.push_back(static_cast<uint8_t>(word & 0xff));
}

std::vector<uint8_t> acvBytes(int version, const std::vector<AcvCurve>& curves) {
  std::vector<uint8_t> bytes;
  appendWord(bytes, version);
  appendWord(bytes, static_cast<int>(curves.size()));
  for (const AcvCurve& curve : curves) {
    appendWord(bytes, static_cast<int>(curve.size()));
    for (const auto& [output, input] : curve) {
      appendWord(bytes, output);
      appendWord(bytes, input);
    }
  }
  return bytes;
}

std::vector<uint8_t> words(std::initializer_list<int> values) {
  std::vector<uint8_t> bytes;
  for (int value : values) appendWord(bytes, value);
  return bytes;
}

// The points a curve of the file stands for.
Points unitPoints(const AcvCurve& curve) {
  Points points;
  for (const auto& [output, input] : curve) {
    points.push_back(ui::Point{static_cast<double>(static_cast<float>(input) * 0.003921569f),
                               static_cast<double>(static_cast<float>(output) * 0.003921569f)});
  }
  return points;
}

// ---- The CPU reference ---------------------------------------------------

// Second derivatives of the natural spline by the usual decomposition.
std::vector<double> referenceSecondDerivatives(const Points& p) {
  const size_t n = p.size();
  std::vector<double> y2(n, 0.0), u(n, 0.0);
  for (size_t i = 1; i + 1 < n; ++i) {
    const double sig = (p[i].x - p[i - 1].x) / (p[i + 1].x - p[i - 1].x);
    const double q = sig * y2[i - 1] + 2.0;
    y2[i] = (sig - 1.0) / q;
    const double slopes = (p[i + 1].y - p[i].y) / (p[i + 1].x - p[i].x) - (p[i].y - p[i - 1].y) / (p[i].x - p[i - 1].x);
    u[i] = (6.0 * slopes / (p[i + 1].x - p[i - 1].x) - sig * u[i - 1]) / q;
  }
  y2[n - 1] = 0.0;
  for (size_t k = n - 1; k-- > 0;) y2[k] = y2[k] * y2[k + 1] + u[k];
  return y2;
}

// Output level per input level, 0-255 (before the baking's truncation).
std::array<double, 256> referenceCurve(Points points) {
  std::sort(points.begin(), points.end(), [](const ui::Point& a, const ui::Point& b) { return a.x < b.x; });
  for (ui::Point& point : points) point = ui::Point{point.x * 255.0, point.y * 255.0};
  const std::vector<double> y2 = referenceSecondDerivatives(points);
  std::array<double, 256> curve{};
  for (int level = 0; level < 256; ++level) {
    if (level < static_cast<int>(points.front().x)) {
      curve[level] = 0.0;
    } else if (level > static_cast<int>(points.back().x)) {
      curve[level] = 255.0;
    } else if (level == static_cast<int>(points.back().x)) {
      curve[level] = points.back().y;
    } else {
      size_t i = 0;
      while (!(level >= static_cast<int>(points[i].x) && level < static_cast<int>(points[i + 1].x))) ++i;
      const double h = points[i + 1].x - points[i].x, t = (level - points[i].x) / h, a = 1.0 - t;
      const double y = a * points[i].y + t * points[i + 1].y +
                       h * h / 6.0 * ((a * a * a - a) * y2[i] + (t * t * t - t) * y2[i + 1]);
      curve[level] = std::clamp(y, 0.0, 255.0);
    }
  }
  return curve;
}

struct Curves {
  Points composite, red, green, blue;
};

// Texel i's red, green and blue bytes.
using Lookup = std::array<std::array<int, 3>, 256>;

Lookup referenceLookup(const Curves& curves) {
  const std::array<double, 256> composite = referenceCurve(curves.composite);
  const std::array<std::array<double, 256>, 3> channel = {referenceCurve(curves.red), referenceCurve(curves.green),
                                                          referenceCurve(curves.blue)};
  // The table keeps what each level gains, in single precision, and adds the
  // level back in single precision: on a whole level that decides the byte.
  auto level = [](const std::array<double, 256>& curve, int i) {
    const float sum = static_cast<float>(curve[i] - i) + static_cast<float>(i);
    return static_cast<int>(std::clamp(sum, 0.0f, 255.0f));
  };
  Lookup lookup{};
  for (int i = 0; i < 256; ++i) {
    for (int c = 0; c < 3; ++c) lookup[i][c] = level(composite, level(channel[c], i));
  }
  return lookup;
}

// The lookup texture read at `value` with linear filtering, as the shader
// reads it.
float lookedUp(const Lookup& lookup, int channel, float value) {
  const double position = value * 256.0 - 0.5;
  const int i0 = std::clamp(static_cast<int>(std::floor(position)), 0, 255);
  const int i1 = std::clamp(static_cast<int>(std::floor(position)) + 1, 0, 255);
  const double f = std::clamp(position - std::floor(position), 0.0, 1.0);
  return static_cast<float>((lookup[i0][channel] * (1.0 - f) + lookup[i1][channel] * f) / 255.0);
}

// Every level in each channel (red rising, green falling, blue scattered),
// then a row of noise.
ReferenceImage levelsFixture() {
  ReferenceImage image = test::noiseImage(256, 2, 17);
  for (int x = 0; x < 256; ++x) {
    uint8_t* p = image.at(x, 0);
    p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(255 - x), p[2] = static_cast<uint8_t>((x * 97) % 256);
    p[3] = static_cast<uint8_t>(255 - x / 2);
  }
  return image;
}

void expectMatchesLookup(const std::string& label, const std::shared_ptr<PXImageToneCurveFilter>& filter,
                         const Lookup& lookup) {
  const ReferenceImage input = levelsFixture();
  const ReferenceImage output = test::renderThrough(filter, input);
  test::expectMatchesFormula(label, output, input.width, input.height, [&](const TexturePoint& p) {
    const Rgba c = test::texel(input, p.x, p.y);
    return Expected{Rgba{lookedUp(lookup, 0, c.r), lookedUp(lookup, 1, c.g), lookedUp(lookup, 2, c.b), c.a}, false};
  });
}

const Points kIdentityCurve = {{0.0, 0.0}, {0.5, 0.5}, {1.0, 1.0}};
const Points kSCurve = {{0.0, 0.0}, {0.25, 0.15}, {0.75, 0.85}, {1.0, 1.0}};

// ---- Tests -----------------------------------------------------------------

TEST(ToneCurveFilterTest, EveryCurveSetMatchesTheReference) {
  const AcvCurve acvComposite = {{0, 0}, {100, 128}, {255, 255}};
  const AcvCurve acvRed = {{20, 0}, {180, 120}, {230, 255}};
  const AcvCurve acvGreen = {{0, 51}, {255, 255}};
  const AcvCurve acvBlue = {{0, 0}, {128, 90}, {255, 204}};
  const Curves fromFile{unitPoints(acvComposite), unitPoints(acvRed), unitPoints(acvGreen), unitPoints(acvBlue)};

  struct Case {
    std::string name;
    std::function<std::shared_ptr<PXImageToneCurveFilter>()> make;
    Curves curves;
  };
  const std::vector<Case> cases = {
      {"default",
       [] { return PXImageToneCurveFilter::create(); },
       {kIdentityCurve, kIdentityCurve, kIdentityCurve, kIdentityCurve}},
      {"composite s-curve",
       [] {
         auto filter = PXImageToneCurveFilter::create();
         filter->setRgbCompositeControlPoints(kSCurve);
         return filter;
       },
       {kSCurve, kIdentityCurve, kIdentityCurve, kIdentityCurve}},
      // Points in any order make the same curve.
      {"composite s-curve shuffled",
       [] {
         auto filter = PXImageToneCurveFilter::create();
         filter->setRgbCompositeControlPoints({kSCurve[2], kSCurve[0], kSCurve[3], kSCurve[1]});
         return filter;
       },
       {kSCurve, kIdentityCurve, kIdentityCurve, kIdentityCurve}},
      // Green starts at 0.2: levels below map to 0. Blue ends at 0.8: levels
      // above map to 255.
      {"per channel, partial ranges",
       [] {
         auto filter = PXImageToneCurveFilter::create();
         filter->setRedControlPoints({{0.0, 0.1}, {0.5, 0.7}, {1.0, 0.9}});
         filter->setGreenControlPoints({{0.2, 0.0}, {1.0, 1.0}});
         filter->setBlueControlPoints({{0.0, 0.0}, {0.8, 1.0}});
         filter->setRgbCompositeControlPoints({{0.0, 0.0}, {0.5, 0.4}, {1.0, 1.0}});
         return filter;
       },
       {{{0.0, 0.0}, {0.5, 0.4}, {1.0, 1.0}},
        {{0.0, 0.1}, {0.5, 0.7}, {1.0, 0.9}},
        {{0.2, 0.0}, {1.0, 1.0}},
        {{0.0, 0.0}, {0.8, 1.0}}}},
      // A spline that overshoots both ways is clamped level by level.
      {"overshoot",
       [] {
         auto filter = PXImageToneCurveFilter::create();
         filter->setRGBControlPoints({{0.0, 0.0}, {0.1, 0.95}, {0.2, 0.05}, {1.0, 1.0}});
         return filter;
       },
       {kIdentityCurve,
        {{0.0, 0.0}, {0.1, 0.95}, {0.2, 0.05}, {1.0, 1.0}},
        {{0.0, 0.0}, {0.1, 0.95}, {0.2, 0.05}, {1.0, 1.0}},
        {{0.0, 0.0}, {0.1, 0.95}, {0.2, 0.05}, {1.0, 1.0}}}},
      // A fifth curve is read and dropped; the version is not looked at.
      {"acv data",
       [=] {
         return PXImageToneCurveFilter::createWithACVData(
             acvBytes(0x7fff, {acvComposite, acvRed, acvGreen, acvBlue, {{255, 0}, {0, 255}}}));
       },
       fromFile},
  };
  for (const Case& toneCase : cases) expectMatchesLookup(toneCase.name, toneCase.make(), referenceLookup(toneCase.curves));
}

TEST(ToneCurveFilterTest, PreparedCurveCoversEveryLevel) {
  // The identity prepares to all zeros.
  const std::vector<float> identity = PXImageToneCurveFilter::getPreparedSplineCurve(kIdentityCurve);
  ASSERT_EQ(identity.size(), 256u);
  for (float entry : identity) EXPECT_NEAR(entry, 0.0f, 1e-4f);

  // Two points make a straight line: both second derivatives are 0.
  const Points line = {{0.0, 0.0}, {255.0, 127.5}};
  EXPECT_EQ(PXImageToneCurveFilter::secondDerivative(line), (std::vector<double>{0.0, 0.0}));
  const std::vector<float> half = PXImageToneCurveFilter::getPreparedSplineCurve({{0.0, 0.0}, {1.0, 0.5}});
  ASSERT_EQ(half.size(), 256u);
  EXPECT_NEAR(half[100], 50.0f - 100.0f, 1e-3f);

  // Fewer than two points give no curve.
  EXPECT_TRUE(PXImageToneCurveFilter::getPreparedSplineCurve({}).empty());
  EXPECT_TRUE(PXImageToneCurveFilter::getPreparedSplineCurve({{0.5, 0.5}}).empty());
  EXPECT_TRUE(PXImageToneCurveFilter::secondDerivative({{3.0, 4.0}}).empty());

  // Points that share an input level, or that all fall within one level, or
  // lie outside the unit square, still give a full table of numbers.
  const std::vector<Points> awkward = {
      {{0.0, 0.0}, {0.5, 0.2}, {0.5, 0.8}, {1.0, 1.0}},
      {{0.5, 0.1}, {0.5005, 0.9}},
      {{0.3, 0.3}, {0.3, 0.6}},
      {{-1.0, -2.0}, {0.5, 3.0}, {2.0, 0.5}},
  };
  for (const Points& points : awkward) {
    const std::vector<float> table = PXImageToneCurveFilter::getPreparedSplineCurve(points);
    EXPECT_TRUE(table.empty() || table.size() == 256u) << table.size();
    for (size_t i = 0; i < table.size(); ++i) {
      EXPECT_TRUE(std::isfinite(table[i]));
      EXPECT_GE(table[i] + static_cast<float>(i), 0.0f);
      EXPECT_LE(table[i] + static_cast<float>(i), 255.0f);
    }
  }
  // Shared x: one point at the mean output.
  const std::vector<float> merged = PXImageToneCurveFilter::getPreparedSplineCurve(awkward[0]);
  ASSERT_EQ(merged.size(), 256u);
  EXPECT_NEAR(merged[127] + 127.0f, 127.0f, 1.0f);
}

TEST(ACVFileTest, ReadsCurvesInFileOrder) {
  const AcvCurve composite = {{0, 0}, {255, 255}};
  const AcvCurve red = {{10, 200}, {30, 0}, {250, 255}};  // any order is kept as written
  const AcvCurve green = {{0, 0}, {128, 64}, {255, 255}};
  const AcvCurve blue = {{255, 0}, {0, 255}};
  const PXImageACVFile file(acvBytes(-2 & 0xffff, {composite, red, green, blue, green, red}));
  EXPECT_EQ(file.version(), -2);
  EXPECT_EQ(file.totalCurves(), 6);
  auto expectPoints = [](const Points& got, const AcvCurve& curve) {
    const Points want = unitPoints(curve);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].x, want[i].x);
      EXPECT_DOUBLE_EQ(got[i].y, want[i].y);
    }
  };
  expectPoints(file.rgbCompositeCurvePoints(), composite);
  expectPoints(file.redCurvePoints(), red);
  expectPoints(file.greenCurvePoints(), green);
  expectPoints(file.blueCurvePoints(), blue);
  // (output 10, input 200): x is the input.
  EXPECT_NEAR(file.redCurvePoints()[0].x, 200.0 / 255.0, 1e-6);
  EXPECT_NEAR(file.redCurvePoints()[0].y, 10.0 / 255.0, 1e-6);
}

// Broken data is logged, read no further than it goes (the sanitizers
// watch) and leaves the curves unset, or, for a file that holds fewer than
// four whole curves, the missing ones.
TEST(ACVFileTest, BrokenDataIsRefusedWithALogLine) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* logged;
    size_t curvesKept;
  };
  std::vector<uint8_t> oddLength = acvBytes(1, {{{0, 0}, {255, 255}}});
  oddLength.push_back(7);
  std::vector<uint8_t> cutInPoint = acvBytes(1, {{{0, 0}, {255, 255}}, {{0, 0}, {255, 255}}});
  cutInPoint.resize(cutInPoint.size() - 3);
  const std::vector<Case> cases = {
      {"empty", {}, "failed to init ACVFile with data", 0},
      {"one byte", {0x01}, "no curve count", 0},
      {"version only", words({1}), "no curve count", 0},
      {"negative count", words({1, 0x8000}), "negative", 0},
      {"more curves than held", words({1, 4, 2, 0, 0, 255, 255}), "end before curve 2 of 4", 0},
      {"more points than held", words({1, 1, 500, 0, 0, 255, 255}), "end inside curve 1", 0},
      {"cut inside a point", cutInPoint, "end inside curve 2", 0},
      {"huge counts", words({1, 0x7fff, 0xffff}), "end inside curve 1", 0},
      {"two curves", acvBytes(1, {{{0, 0}, {255, 255}}, {{0, 0}, {255, 255}}}), "holds 2 of the 4 curves", 2},
      {"trailing odd byte", oddLength, "holds 1 of the 4 curves", 1},
  };
  for (const Case& broken : cases) {
    SCOPED_TRACE(broken.name);
    test::LogCapture log;
    // A copy on the heap of exactly its size, so a read past it is caught.
    const std::unique_ptr<uint8_t[]> bytes(new uint8_t[std::max<size_t>(broken.bytes.size(), 1)]);
    std::copy(broken.bytes.begin(), broken.bytes.end(), bytes.get());
    const PXImageACVFile file(broken.bytes.empty() ? nullptr : bytes.get(), broken.bytes.size());
    EXPECT_TRUE(log.contains(broken.logged)) << testing::PrintToString(log.lines());
    const size_t kept = (file.rgbCompositeCurvePoints().empty() ? 0 : 1) + (file.redCurvePoints().empty() ? 0 : 1) +
                        (file.greenCurvePoints().empty() ? 0 : 1) + (file.blueCurvePoints().empty() ? 0 : 1);
    EXPECT_EQ(kept, broken.curvesKept);
  }
}

// Curves that are not usable leave the last lookup in place: a filter keeps
// drawing what it drew before.
TEST(ToneCurveFilterTest, UnusableCurvesKeepTheLastLookup) {
  const std::string good = test::homePath() + "/good.acv";
  const std::string bad = test::homePath() + "/bad.acv";
  const std::vector<uint8_t> goodBytes =
      acvBytes(1, {{{0, 0}, {60, 128}, {255, 255}}, {{0, 0}, {255, 255}}, {{0, 0}, {255, 255}}, {{0, 0}, {255, 255}}});
  const std::vector<uint8_t> badBytes = words({1, 4, 3, 0});
  ASSERT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(good, goodBytes.data(), goodBytes.size()));
  ASSERT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(bad, badBytes.data(), badBytes.size()));

  const ReferenceImage input = levelsFixture();
  auto fromUrl = PXImageToneCurveFilter::createWithACVURL(foundation::Url::fileUrlWithPath(good));
  const ReferenceImage curved = test::renderThrough(fromUrl, input);
  EXPECT_EQ(curved.maximumDifference(test::renderThrough(PXImageToneCurveFilter::createWithACVData(goodBytes), input)),
            0);
  EXPECT_GT(curved.maximumDifference(input), 40);

  test::LogCapture log;
  fromUrl->setPointsWithACVURL(foundation::Url::fileUrlWithPath(bad));
  fromUrl->setPointsWithACVURL(foundation::Url::fileUrlWithPath(test::homePath() + "/missing.acv"));
  fromUrl->setPointsWithACV("no-such-curve");
  fromUrl->setGreenControlPoints({{0.5, 0.5}});
  EXPECT_EQ(test::renderThrough(fromUrl, input).maximumDifference(curved), 0);
  EXPECT_TRUE(log.contains("ACVFile"));

  // Once every curve is usable again, the lookup follows.
  fromUrl->setRgbCompositeControlPoints(kIdentityCurve);
  fromUrl->setRedControlPoints(kIdentityCurve);
  fromUrl->setGreenControlPoints(kIdentityCurve);
  fromUrl->setBlueControlPoints(kIdentityCurve);
  EXPECT_LE(test::renderThrough(fromUrl, input).maximumDifference(input), 1);

  // A filter made from nothing usable draws, and stays quiet about it.
  auto empty = PXImageToneCurveFilter::createWithACV("no-such-curve");
  EXPECT_EQ(test::renderThrough(empty, input).width, input.width);
}

TEST(ToneCurveFilterTest, SettersKeepTheirPoints) {
  auto filter = PXImageToneCurveFilter::create();
  EXPECT_EQ(filter->blueControlPoints().size(), 3u);
  const Points points = {{0.9, 1.0}, {0.0, 0.2}};
  filter->setRGBControlPoints(points);
  EXPECT_EQ(filter->redControlPoints().size(), 2u);
  EXPECT_EQ(filter->greenControlPoints()[0], points[0]);  // kept as given, unsorted
  EXPECT_EQ(filter->blueControlPoints()[1], points[1]);
  EXPECT_EQ(filter->rgbCompositeControlPoints().size(), 3u);  // left alone
}

TEST(ToneCurveFilterTest, IsFoundByName) {
  test::expectRegisteredFilter<PXImageToneCurveFilter>(
      "PXImageToneCurveFilter", {"setRgbCompositeControlPoints:", "setRGBControlPoints:", "setPointsWithACV:"});
}

}  // namespace
}  // namespace tessera
