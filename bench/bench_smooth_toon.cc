// The smooth toon filter (a two-pass Gaussian blur, then the toon pass) at
// 720 x 1280 against the floor this rasteriser sets for the same number of
// passes: three bare GL draws in a row, each reading the previous one's
// result (bench/support/BareDraw).
//
// The sides take turns at going first; once, outside the timing, the
// filter's middle row is checked against the same blur and toon computed on
// the CPU.
//
// Prints `ratio smooth_toon = X` (filter time per frame over the time of the
// three bare draws) and `ratio smooth_toon_same_reads = X` (over bare shaders
// making as many reads per pixel in the same three passes: what the reads
// alone cost), then the raw figures.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/support/BareDraw.h"
#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"
#include "imaging/filters/stylize/PXImageSmoothToonFilter.h"

namespace tessera {
namespace {

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int kPasses = 3;  // vertical blur, horizontal blur, toon
// Short rounds, alternated many times: on a shared machine a load that comes
// and goes then weighs on both sides alike.
constexpr int kFramesPerRound = 4;
constexpr int kRounds = 41;

// The middle row of the smooth toon of `rgba` on the CPU: the separable
// Gaussian (clamped at the edges), then the toon's Sobel on red and its
// posterising.
std::vector<uint8_t> toonMiddleRow(const std::vector<uint8_t>& rgba, const std::vector<float>& weights,
                                   float threshold, float levels) {
  const int radius = static_cast<int>(weights.size()) - 1;
  const int middle = kHeight / 2;
  auto in = [&](int x, int y, int c) {
    x = std::clamp(x, 0, kWidth - 1), y = std::clamp(y, 0, kHeight - 1);
    return rgba[(static_cast<size_t>(y) * kWidth + x) * 4 + c] / 255.0f;
  };
  // Rows middle-1..middle+1, blurred.
  std::vector<float> blurred(3 * kWidth * 4);
  for (int r = 0; r < 3; ++r) {
    const int y = middle - 1 + r;
    std::vector<float> vertical(kWidth * 4);
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (int k = -radius; k <= radius; ++k) sum += weights[std::abs(k)] * in(x, y + k, c);
        vertical[x * 4 + c] = sum;
      }
    }
    for (int x = 0; x < kWidth; ++x) {
      for (int c = 0; c < 4; ++c) {
        float sum = 0;
        for (int k = -radius; k <= radius; ++k) sum += weights[std::abs(k)] * vertical[std::clamp(x + k, 0, kWidth - 1) * 4 + c];
        blurred[(r * kWidth + x) * 4 + c] = sum;
      }
    }
  }
  auto red = [&](int x, int r) { return blurred[(r * kWidth + std::clamp(x, 0, kWidth - 1)) * 4]; };
  std::vector<uint8_t> row(kWidth * 4);
  for (int x = 0; x < kWidth; ++x) {
    const float h = -red(x - 1, 0) - 2 * red(x, 0) - red(x + 1, 0) + red(x - 1, 2) + 2 * red(x, 2) + red(x + 1, 2);
    const float v = -red(x - 1, 2) - 2 * red(x - 1, 1) - red(x - 1, 0) + red(x + 1, 2) + 2 * red(x + 1, 1) + red(x + 1, 0);
    const bool edge = std::sqrt(h * h + v * v) >= threshold;
    for (int c = 0; c < 3; ++c) {
      const float level = std::floor(blurred[(kWidth + x) * 4 + c] * levels + 0.5f) / levels;
      row[x * 4 + c] = static_cast<uint8_t>(std::lround(edge ? 0.0f : std::clamp(level, 0.0f, 1.0f) * 255.0f));
    }
    row[x * 4 + 3] = 255;
  }
  return row;
}

int run() {
  const std::vector<uint8_t> noise = bench::noiseRGBA(kWidth, kHeight);
  auto source = bench::FrameSource::create(kWidth, kHeight, noise);
  // The camera's settings for its posterising stage would do as well; the
  // defaults keep the figures comparable run to run.
  auto filter = PXImageSmoothToonFilter::create();
  source->addTarget(filter);
  const bench::BareDraw bare(kWidth, kHeight, kPasses);
  // Both blur passes take one nearest read per texel of the kernel; the toon
  // reads the pixel and its eight neighbours. The blur's taps are those of
  // its shaders in place, not those its radius would generate.
  const unsigned sampleRadius = filter->blurFilter()->sampleRadius();
  const int blurTaps = 1 + 2 * static_cast<int>(sampleRadius);
  const bench::BareDraw sameReads({bench::FloorPass{kWidth, kHeight, blurTaps, false},
                                   bench::FloorPass{kWidth, kHeight, blurTaps, false},
                                   bench::FloorPass{kWidth, kHeight, 9, false}});

  int64_t frame = 0;
  const bench::Comparisons result = bench::compareRotating(
      [&] { return source->round(kFramesPerRound, frame); },
      {[&] { return bare.round(source->texture(), kFramesPerRound); },
       [&] { return sameReads.round(source->texture(), kFramesPerRound); }},
      kRounds);

  // The check, outside the timing: the last frame's middle row against the
  // CPU's. A blurred value on a level's edge may round the other way, and a
  // magnitude at the threshold may flip an outline: most pixels agree.
  auto probe = std::make_shared<bench::FrameProbe>();
  filter->addTarget(probe);
  source->pushFrame(frame++);
  const std::vector<uint8_t> drawn = probe->readMiddleRow();
  const std::vector<uint8_t> expected =
      toonMiddleRow(noise, BlurKernel::gaussianWeights(sampleRadius, filter->blurRadiusInPixels()),
                    static_cast<float>(filter->threshold()), static_cast<float>(filter->quantizationLevels()));
  probe->release();
  filter->removeTarget(probe);
  int agree = 0;
  for (int x = 0; x < kWidth && drawn.size() == expected.size(); ++x) {
    bool within = true;
    for (int c = 0; c < 3; ++c) within = within && std::abs(int(drawn[x * 4 + c]) - int(expected[x * 4 + c])) <= 4;
    agree += within;
  }

  std::printf("ratio smooth_toon = %.3f\n", result.ratios[0]);
  std::printf("ratio smooth_toon_same_reads = %.3f\n", result.ratios[1]);
  std::printf("smooth toon 720x1280:            %.3f ms/frame, %.1f frames/s\n", result.seconds * 1e3,
              1.0 / result.seconds);
  std::printf("%d bare GL draws 720x1280:        %.3f ms/frame, %.1f frames/s\n", kPasses,
              result.floorSeconds[0] * 1e3, 1.0 / result.floorSeconds[0]);
  std::printf("same reads (%d + %d + 9 nearest):  %.3f ms/frame, %.1f frames/s\n", blurTaps, blurTaps,
              result.floorSeconds[1] * 1e3, 1.0 / result.floorSeconds[1]);
  std::printf("rounds: %d x %d frames each side, the first side rotated; medians shown\n", kRounds,
              kFramesPerRound);
  std::printf("check: %d of %d pixels of the middle row within 4 levels of the CPU's smooth toon\n", agree, kWidth);
  if (!bench::rowHasColour(sameReads.readLastRow())) {
    std::fprintf(stderr, "the same-reads floor drew nothing\n");
    return 1;
  }
  if (agree < kWidth * 9 / 10 || !bench::rowHasColour(drawn)) {
    std::fprintf(stderr, "the smooth toon filter draws something else than the CPU's smooth toon\n");
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace tessera

int main() { return tessera::run(); }
