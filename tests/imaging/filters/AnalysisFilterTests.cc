// The filters that measure a frame and hand numbers to the CPU: average
// colour and luminosity of known images, histogram counts against a count
// made on the CPU, equalisation against the lookup those counts give, and
// motion detection of a square that moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/imaging/filters/FormulaCheck.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/analysis/PXImageAverageColor.h"
#include "imaging/filters/analysis/PXImageHistogramEqualizationFilter.h"
#include "imaging/filters/analysis/PXImageHistogramFilter.h"
#include "imaging/filters/analysis/PXImageLuminosity.h"
#include "imaging/filters/analysis/PXImageMotionDetector.h"
#include "imaging/pipeline/PXImageContext.h"
#include "platform/dispatch/Queue.h"

namespace tessera {
namespace {

using test::ReferenceImage;

constexpr float kLuminance[3] = {0.2125f, 0.7154f, 0.0721f};

ReferenceImage flatImage(int width, int height, const std::array<uint8_t, 4>& c) {
  ReferenceImage image(width, height);
  image.fill(0, 0, width, height, c[0], c[1], c[2], c[3]);
  return image;
}

struct Measurement {
  std::array<double, 4> colour{-1, -1, -1, -1};
  double luminosity = -1;
  int calls = 0;
  bool onProcessingQueue = true;
  int64_t frameTimeValue = -1;
  ui::Size finalStage;
};

Measurement averageColourOf(const ReferenceImage& image) {
  auto filter = PXImageAverageColor::create();
  Measurement m;
  filter->setColorAverageProcessingFinishedBlock(
      [&m](double r, double g, double b, double a, const media::MediaTime& time) {
        m.colour = {r, g, b, a};
        ++m.calls;
        m.onProcessingQueue = m.onProcessingQueue && PXImageContext::sharedContextQueue()->isCurrent();
        m.frameTimeValue = time.value;
      });
  test::renderThrough(filter, image);
  performSyncOnProcessingQueue([&] { m.finalStage = filter->finalStageSize(); });
  return m;
}

Measurement luminosityOf(const ReferenceImage& image) {
  auto filter = PXImageLuminosity::create();
  Measurement m;
  filter->setLuminosityProcessingFinishedBlock([&m](double luminosity, const media::MediaTime& time) {
    m.luminosity = luminosity;
    ++m.calls;
    m.onProcessingQueue = m.onProcessingQueue && PXImageContext::sharedContextQueue()->isCurrent();
    m.frameTimeValue = time.value;
  });
  test::renderThrough(filter, image);
  performSyncOnProcessingQueue([&] { m.finalStage = filter->finalStageSize(); });
  return m;
}

TEST(AnalysisFilterTest, FlatImagesReportTheirColourAndLuminance) {
  struct Case {
    int width, height;
    std::array<uint8_t, 4> colour;
    ui::Size finalStage;
    bool luminosityToo = true;  // the reduction is shared: one large frame is enough for it
  };
  const Case cases[] = {
      // Stages 160 x 120, 40 x 30, 10 x 7; a fourth (2 x 1) would be too small.
      {640, 480, {200, 100, 50, 255}, {10, 7}},
      {1280, 720, {13, 250, 128, 77}, {5, 2}, false},
      {64, 48, {255, 255, 255, 255}, {4, 3}},
      {37, 23, {0, 0, 0, 0}, {9, 5}},
      // Too small to quarter: read back whole.
      {3, 3, {90, 180, 45, 200}, {3, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const ReferenceImage image = flatImage(c.width, c.height, c.colour);
    const Measurement colour = averageColourOf(image);
    EXPECT_EQ(colour.calls, 1);
    EXPECT_TRUE(colour.onProcessingQueue);
    EXPECT_EQ(colour.frameTimeValue, 1);  // the fixture's frame time, 1/30 s
    EXPECT_EQ(colour.finalStage, c.finalStage);
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(colour.colour[i], c.colour[i] / 255.0, 1.0 / 255.0) << "channel " << i;

    if (!c.luminosityToo) continue;
    const Measurement luminosity = luminosityOf(image);
    EXPECT_EQ(luminosity.calls, 1);
    EXPECT_TRUE(luminosity.onProcessingQueue);
    EXPECT_EQ(luminosity.finalStage, c.finalStage);
    double expected = 0;
    for (int i = 0; i < 3; ++i) expected += kLuminance[i] * c.colour[i] / 255.0;
    EXPECT_NEAR(luminosity.luminosity, expected, 1.0 / 255.0);
  }
}

TEST(AnalysisFilterTest, AveragesWeighEveryPixelOfTheirBlocks) {
  // Stripes with the period of a reduction block, white at its two outer
  // columns: sampling at the blocks' edges would see only white.
  ReferenceImage stripes(64, 64);
  for (int x = 0; x < 64; ++x) {
    const uint8_t level = (x % 4 == 0 || x % 4 == 3) ? 255 : 0;
    stripes.fill(x, 0, x + 1, 64, level, level, level, 255);
  }
  ReferenceImage noise = test::noiseImage(256, 128, 9);
  struct Case {
    const char* label;
    const ReferenceImage* image;
  };
  for (const Case& c : {Case{"stripes", &stripes}, Case{"noise", &noise}}) {
    SCOPED_TRACE(c.label);
    std::array<double, 4> mean{};
    double luminance = 0;
    const size_t n = static_cast<size_t>(c.image->width) * c.image->height;
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 4; ++k) mean[k] += c.image->rgba[i * 4 + k] / 255.0 / n;
      for (int k = 0; k < 3; ++k) luminance += kLuminance[k] * c.image->rgba[i * 4 + k] / 255.0 / n;
    }
    const Measurement colour = averageColourOf(*c.image);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(colour.colour[k], mean[k], 1.5 / 255.0) << "channel " << k;
    EXPECT_NEAR(luminosityOf(*c.image).luminosity, luminance, 1.5 / 255.0);
  }
}

struct Histogram {
  std::array<std::array<int, 3>, 256> counts{};
  // Levels next to a luminance halfway between two levels, which float
  // rounding may put on either side.
  std::array<bool, 256> uncertain{};
};

// The histogram a filter of `type` should draw: per level and output
// channel (red, green, blue), the number of sampled pixels, saturating at
// 255. Pixel i * factor is sampled, in memory order; a luminance goes to
// the nearest level.
Histogram histogramOf(const ReferenceImage& image, int32_t type, uint64_t factor) {
  Histogram histogram;
  auto& counts = histogram.counts;
  const uint64_t pixels = static_cast<uint64_t>(image.width) * image.height;
  for (uint64_t i = 0; i < pixels / factor; ++i) {
    const uint8_t* p = &image.rgba[i * factor * 4];
    auto count = [&](int level, int channel) { ++counts[static_cast<size_t>(level)][static_cast<size_t>(channel)]; };
    switch (type) {
      case PXImageHistogramRed:
      case PXImageHistogramGreen:
      case PXImageHistogramBlue:
        count(p[type], type);
        break;
      case PXImageHistogramLuminance: {
        const float l = kLuminance[0] * p[0] + kLuminance[1] * p[1] + kLuminance[2] * p[2];
        const int level = static_cast<int>(std::lround(l));
        if (std::abs(l - std::floor(l) - 0.5f) < 0.01f) {
          histogram.uncertain[static_cast<size_t>(std::floor(l))] = true;
          histogram.uncertain[std::min<size_t>(static_cast<size_t>(std::floor(l)) + 1, 255)] = true;
        }
        for (int c = 0; c < 3; ++c) count(level, c);
        break;
      }
      default:
        for (int c = 0; c < 3; ++c) count(p[c], c);
    }
  }
  for (auto& level : counts) {
    for (int& n : level) n = std::min(n, 255);
  }
  return histogram;
}

void expectHistogram(const std::string& label, const ReferenceImage& output, const Histogram& expected) {
  ASSERT_EQ(output.width, 256) << label;
  ASSERT_EQ(output.height, 3) << label;
  int failures = 0;
  for (int level = 0; level < 256; ++level) {
    if (expected.uncertain[static_cast<size_t>(level)]) continue;
    for (int row = 0; row < 3; ++row) {
      const uint8_t* got = output.at(level, row);
      for (int c = 0; c < 3; ++c) {
        const int want = row == 1 ? expected.counts[static_cast<size_t>(level)][static_cast<size_t>(c)] : 0;
        if (got[c] != want && ++failures <= 5) {
          ADD_FAILURE() << label << ": level " << level << " row " << row << " channel " << c << " expected "
                        << want << " got " << int(got[c]);
        }
      }
      EXPECT_EQ(got[3], 255);
    }
  }
  EXPECT_EQ(failures, 0) << label;
}

// Pixels whose levels cover many values with uneven counts, and a block
// of one colour that saturates its bins.
ReferenceImage histogramFixture() {
  ReferenceImage image(64, 32);
  for (int i = 0; i < 64 * 32; ++i) {
    uint8_t* p = &image.rgba[static_cast<size_t>(i) * 4];
    p[0] = static_cast<uint8_t>((i % 37) * 5);
    p[1] = static_cast<uint8_t>((i / 9) % 256);
    p[2] = static_cast<uint8_t>(std::min(255, i / 3));
    p[3] = static_cast<uint8_t>(i % 251);
  }
  image.fill(0, 20, 64, 32, 30, 220, 90, 255);
  return image;
}

TEST(AnalysisFilterTest, HistogramCountsTheSampledLevels) {
  const ReferenceImage image = histogramFixture();
  struct Case {
    int32_t type;
    uint64_t factor;
  };
  const Case cases[] = {{PXImageHistogramRed, 1},       {PXImageHistogramGreen, 1}, {PXImageHistogramBlue, 1},
                        {PXImageHistogramRGB, 1},       {PXImageHistogramRGB, 16},  {PXImageHistogramLuminance, 1},
                        {PXImageHistogramLuminance, 5}, {PXImageHistogramRGB, 3000}};
  for (const Case& c : cases) {
    const std::string label = "type " + std::to_string(c.type) + ", one pixel in " + std::to_string(c.factor);
    auto filter = PXImageHistogramFilter::createWithHistogramType(c.type);
    filter->setDownsamplingFactor(c.factor);
    expectHistogram(label, test::renderThrough(filter, image), histogramOf(image, c.type, c.factor));
  }

  // Unknown types count as RGB; the default samples one pixel in 16.
  auto unknown = PXImageHistogramFilter::createWithHistogramType(9);
  EXPECT_EQ(unknown->histogramType(), PXImageHistogramRGB);
  EXPECT_EQ(unknown->downsamplingFactor(), 16u);
  expectHistogram("unknown type", test::renderThrough(unknown, image), histogramOf(image, PXImageHistogramRGB, 16));
}

TEST(AnalysisFilterTest, EqualisationLookupFollowsTheCumulativeCounts) {
  std::array<uint8_t, 256 * 4> row{};
  std::array<uint8_t, 256 * 4> lookup{};
  // An empty histogram maps everything to 0 (alpha stays opaque).
  histogramEqualizationLookup(row.data(), lookup.data());
  for (int level = 0; level < 256; ++level) {
    EXPECT_EQ(lookup[level * 4 + 0], 0);
    EXPECT_EQ(lookup[level * 4 + 2], 0);
    EXPECT_EQ(lookup[level * 4 + 3], 255);
  }
  // Red (byte 2) holds 10 at level 0, 30 at 100 and 60 at 200: the levels
  // go to (c - c[0]) x 255 / c[255], truncated.
  row[0 * 4 + 2] = 10;
  row[100 * 4 + 2] = 30;
  row[200 * 4 + 2] = 60;
  histogramEqualizationLookup(row.data(), lookup.data());
  EXPECT_EQ(lookup[0 * 4 + 2], 0);
  EXPECT_EQ(lookup[99 * 4 + 2], 0);
  EXPECT_EQ(lookup[100 * 4 + 2], 30 * 255 / 100);
  EXPECT_EQ(lookup[199 * 4 + 2], 30 * 255 / 100);
  EXPECT_EQ(lookup[200 * 4 + 2], 90 * 255 / 100);
  EXPECT_EQ(lookup[255 * 4 + 2], 90 * 255 / 100);
  EXPECT_EQ(lookup[255 * 4 + 1], 0);  // green stays empty
}

TEST(AnalysisFilterTest, EqualisationAppliesEachFramesOwnLookup) {
  // Few levels, unevenly spread, so the lookup moves them far.
  ReferenceImage image(32, 16);
  for (int i = 0; i < 32 * 16; ++i) {
    uint8_t* p = &image.rgba[static_cast<size_t>(i) * 4];
    p[0] = static_cast<uint8_t>(60 + (i % 5) * 10);
    p[1] = static_cast<uint8_t>(120 + (i % 3) * 40);
    p[2] = static_cast<uint8_t>(i % 7 == 0 ? 250 : 20);
    p[3] = 180;
  }
  for (const int32_t type : {PXImageHistogramRed, PXImageHistogramGreen, PXImageHistogramBlue, PXImageHistogramRGB,
                             PXImageHistogramLuminance}) {
    const std::string label = "equalisation, type " + std::to_string(type);
    auto group = PXImageHistogramEqualizationFilter::createWithHistogramType(type);
    EXPECT_EQ(group->downsamplingFactor(), 16u);
    group->setDownsamplingFactor(1);
    const ReferenceImage output = test::renderThrough(group, image);

    // The lookup the CPU step should make of this frame's histogram.
    const auto counts = histogramOf(image, type, 1).counts;
    std::array<uint8_t, 256 * 4> row{}, lookup{};
    for (int level = 0; level < 256; ++level) {
      for (int c = 0; c < 3; ++c) row[level * 4 + (2 - c)] = static_cast<uint8_t>(counts[level][c]);
    }
    histogramEqualizationLookup(row.data(), lookup.data());
    // The shader samples the 256-texel lookup at (level / 255, 0) with
    // linear filtering, so it reads between the two entries around that
    // point; how finely the rasteriser weighs them is its own business. Each
    // mapped channel must lie between what the two entries give.
    auto entries = [&](float v, int channel) {
      const double x = std::clamp(v * 256.0 - 0.5, 0.0, 255.0);
      const int a = static_cast<int>(std::floor(x)), b = std::min(a + 1, 255);
      const float la = lookup[a * 4 + (2 - channel)] / 255.0f, lb = lookup[b * 4 + (2 - channel)] / 255.0f;
      return std::array<float, 2>{std::min(la, lb), std::max(la, lb)};
    };
    int failures = 0;
    for (int i = 0; i < 32 * 16; ++i) {
      const uint8_t* in = &image.rgba[static_cast<size_t>(i) * 4];
      const uint8_t* out = &output.rgba[static_cast<size_t>(i) * 4];
      std::array<float, 4> low{}, high{};
      for (int c = 0; c < 4; ++c) low[c] = high[c] = in[c] / 255.0f;
      const bool mapped[3] = {type == PXImageHistogramRed || type == PXImageHistogramRGB,
                              type == PXImageHistogramGreen || type == PXImageHistogramRGB,
                              type == PXImageHistogramBlue || type == PXImageHistogramRGB};
      if (type == PXImageHistogramLuminance) {
        const float lum = (kLuminance[0] * in[0] + kLuminance[1] * in[1] + kLuminance[2] * in[2]) / 255.0f;
        const std::array<float, 2> newLum = entries(lum, 0);
        for (int c = 0; c < 3; ++c) {
          low[c] = std::clamp(in[c] / 255.0f + newLum[0] - lum, 0.0f, 1.0f);
          high[c] = std::clamp(in[c] / 255.0f + newLum[1] - lum, 0.0f, 1.0f);
        }
      }
      for (int c = 0; c < 3; ++c) {
        if (!mapped[c]) continue;
        const std::array<float, 2> range = entries(in[c] / 255.0f, c);
        low[c] = range[0], high[c] = range[1];
      }
      for (int c = 0; c < 4; ++c) {
        const int lo = test::storedChannel(low[c]) - 1, hi = test::storedChannel(high[c]) + 1;
        if ((out[c] < lo || out[c] > hi) && ++failures <= 5) {
          ADD_FAILURE() << label << ": pixel " << i << " channel " << c << " got " << int(out[c]) << ", expected "
                        << lo << "-" << hi;
        }
      }
    }
    EXPECT_EQ(failures, 0) << label;
  }
}

TEST(AnalysisFilterTest, MotionDetectorFindsAMovedSquare) {
  auto scene = [](int x0, int y0) {
    ReferenceImage image = flatImage(64, 64, {0, 0, 0, 255});
    image.fill(x0, y0, x0 + 16, y0 + 16, 255, 255, 255, 255);
    return image;
  };
  auto detector = PXImageMotionDetector::create();
  EXPECT_DOUBLE_EQ(detector->lowPassFilterStrength(), 0.5);
  struct Report {
    ui::Point centroid;
    double intensity = -1;
    int64_t time = -1;
    bool onProcessingQueue = false;
  };
  Report last;
  detector->setMotionDetectionBlock([&last](ui::Point centroid, double intensity, const media::MediaTime& time) {
    last = Report{centroid, intensity, time.value, PXImageContext::sharedContextQueue()->isCurrent()};
  });
  auto source = test::PixelSource::create(scene(8, 8));
  source->addTarget(detector);
  int64_t frame = 0;
  // A still scene settles into the average: nothing moves.
  for (int i = 0; i < 10; ++i) source->push(media::MediaTime::make(++frame, 30));
  EXPECT_EQ(last.time, frame);
  EXPECT_TRUE(last.onProcessingQueue);
  EXPECT_DOUBLE_EQ(last.intensity, 0.0);
  EXPECT_TRUE(std::isnan(last.centroid.x));
  EXPECT_TRUE(std::isnan(last.centroid.y));

  // The square jumps from around (16, 16) to around (48, 32): both where it
  // went and where it left differ from the average, 512 of 4096 pixels,
  // centred between them.
  source->setImage(scene(40, 24));
  source->push(media::MediaTime::make(++frame, 30));
  EXPECT_EQ(last.time, frame);
  EXPECT_NEAR(last.intensity, 512.0 / 4096.0, 2.0 / 255.0);
  EXPECT_NEAR(last.centroid.x, 32.0 / 64.0, 0.02);
  EXPECT_NEAR(last.centroid.y, 24.0 / 64.0, 0.02);
  source->removeAllTargets();
}

TEST(AnalysisFilterTest, FiltersAreFoundByName) {
  test::expectRegisteredFilter<PXImageAverageColor>("PXImageAverageColor");
  test::expectRegisteredFilter<PXImageLuminosity>("PXImageLuminosity");
  test::expectRegisteredFilter<PXImageHistogramFilter>("PXImageHistogramFilter", {"setDownsamplingFactor:"});
  test::expectRegisteredFilter<PXImageHistogramEqualizationFilter>("PXImageHistogramEqualizationFilter",
                                                                   {"setDownsamplingFactor:"});
  test::expectRegisteredFilter<PXImageMotionDetector>("PXImageMotionDetector", {"setLowPassFilterStrength:"});
}

}  // namespace
}  // namespace tessera
