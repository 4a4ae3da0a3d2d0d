/*
 * Tests the blur filters at three levels: the text of the generated shaders, the program a filter
 * holds after its settings change, and rendered pixels against a blur computed on the CPU. Kernel
 * weights are listed from the centre outwards for one side only, and the same weights feed both
 * the CPU reference and the expected shaders. Programs are compared by pointer, which relies on
 * the context giving the same program for the same pair of texts. Calls to the context and to
 * setInputSize go through the processing queue and wait for it.
 */
#include "imaging/filters/blur/PXImageGaussianBlurFilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "imaging/filters/blur/BlurKernel.h"
#include "imaging/filters/blur/PXImageBilateralFilter.h"
#include "imaging/filters/blur/PXImageBoxBlurFilter.h"
#include "imaging/filters/blur/PXImageSingleComponentGaussianBlurFilter.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

using test::ReferenceImage;

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The program the context holds for two texts (made now if it has none).
std::shared_ptr<GLProgram> cachedProgram(const std::string& vertexShader, const std::string& fragmentShader) {
  std::shared_ptr<GLProgram> program;
  // The call waits for the queue, so the lambda may write to the local by reference and the
  // pointer is set before it is returned.
  performSyncOnProcessingQueue([&] {
    program = PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(vertexShader,
                                                                                          fragmentShader);
  });
  return program;
}

// The centre and one side of a box kernel. Radius 4 gives five entries of 1/9; with the four side
// entries mirrored that makes nine taps, which sum to 1.
std::vector<float> boxWeights(int radius) { return std::vector<float>(radius + 1, 1.0f / (2 * radius + 1)); }

// One white pixel on opaque black. With an odd size it sits in the exact middle: size 17 puts it
// at (8, 8), with 8 black pixels on each side.
ReferenceImage impulse(int size) {
  ReferenceImage image(size, size);
  image.fill(0, 0, size, size, 0, 0, 0, 255);
  image.fill(size / 2, size / 2, size / 2 + 1, size / 2 + 1, 255, 255, 255, 255);
  return image;
}

TEST(GaussianBlurShaderTextTest, DefaultKernelCarriesItsWeightsAndOffsets) {
  const std::string vertex = PXImageGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(4, 2.0);
  const std::string fragment = PXImageGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(4, 2.0);
  EXPECT_NE(vertex.find("varying vec2 blurCoordinates[5];"), std::string::npos);
  // Two neighbouring taps are merged into one fetch between them, at their weighted mean offset.
  // Weights 0.180174 at 1 and 0.123832 at 2 sum to about 0.304005, and (0.180174 + 2 * 0.123832) /
  // 0.304005 is about 1.4073. Radius 4 thus needs five coordinates: the centre and two pairs on
  // each side.
  EXPECT_NE(vertex.find("blurCoordinates[1] = inputTextureCoordinate.xy + singleStepOffset * 1.407333;"),
            std::string::npos);
  EXPECT_NE(vertex.find("blurCoordinates[4] = inputTextureCoordinate.xy - singleStepOffset * 3.294215;"),
            std::string::npos);
  EXPECT_NE(fragment.find("blurCoordinates[0]) * 0.204164;"), std::string::npos);
  EXPECT_EQ(countOf(fragment, "* 0.304005;"), 2u);
  EXPECT_EQ(countOf(fragment, "* 0.093913;"), 2u);

  // One tap per texel: the mirrored weights of the table.
  const std::string standard = PXImageGaussianBlurFilter::fragmentShaderForStandardBlurOfRadius(4, 2.0);
  for (const char* weight : {"0.180174", "0.123832", "0.066282", "0.027631"}) {
    EXPECT_EQ(countOf(standard, std::string("* ") + weight + ";"), 2u) << weight;
  }
  EXPECT_EQ(countOf(standard, "* 0.204164;"), 1u);

  const std::string boxVertex = PXImageBoxBlurFilter::vertexShaderForOptimizedBlurOfRadius(4, 0.0);
  const std::string boxFragment = PXImageBoxBlurFilter::fragmentShaderForOptimizedBlurOfRadius(4, 0.0);
  // Equal weights put each merged fetch halfway between its texels, at 1.5 and 3.5. The centre
  // keeps 1/9 and each of the four pairs carries 2/9.
  EXPECT_EQ(countOf(boxVertex, "* 1.500000;"), 2u);
  EXPECT_EQ(countOf(boxVertex, "* 3.500000;"), 2u);
  EXPECT_EQ(countOf(boxFragment, "* 0.111111;"), 1u);
  EXPECT_EQ(countOf(boxFragment, "* 0.222222;"), 4u);
}

TEST(GaussianBlurShaderTextTest, SampleRadiusFollowsTheBlurRadius) {
  struct Case {
    double blurRadius;
    unsigned sampleRadius, varyings, extraFetches;
  };
  // Varyings stop at 15: the centre and seven pairs on each side. Further pairs are fetched from
  // offsets worked out in the fragment shader, so sample radius 22 has 11 pairs, 4 of them over
  // the limit, and 8 extra fetches. The sample radius does not keep growing with the blur radius:
  // 20 gives 36, 100 gives 20, and from 103 on it is 0.
  const Case cases[] = {{0, 0, 1, 0},   {1, 4, 5, 0},    {2, 6, 7, 0},    {3, 8, 9, 0},    {6, 14, 15, 0},
                        {7, 16, 15, 2}, {8, 18, 15, 4},  {10, 22, 15, 8}, {20, 36, 15, 22}, {100, 20, 15, 6},
                        {102, 6, 7, 0}, {103, 0, 1, 0}, {5000, 0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blurRadius);
    const unsigned sampleRadius = blurSampleRadiusForSigma(c.blurRadius);
    EXPECT_EQ(sampleRadius, c.sampleRadius);
    const std::string vertex = PXImageGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(sampleRadius,
                                                                                              c.blurRadius);
    const std::string fragment =
        PXImageGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(sampleRadius, c.blurRadius);
    // Sample radius 0 means no blur at all, so the plain copy shaders are expected and there are
    // no blur coordinates to look for.
    if (c.sampleRadius == 0) {
      EXPECT_EQ(vertex, defaultVertexShaderText);
      EXPECT_EQ(fragment, passthroughFragmentShaderText);
      continue;
    }
    EXPECT_NE(vertex.find("blurCoordinates[" + std::to_string(c.varyings) + "];"), std::string::npos);
    EXPECT_EQ(countOf(fragment, "blurCoordinates[0] + singleStepOffset") +
                  countOf(fragment, "blurCoordinates[0] - singleStepOffset"),
              c.extraFetches);
  }
}

// Every generator's shaders link on the real driver, and a kernel that sums
// to one leaves a flat image flat (the large-radius path included).
TEST(GaussianBlurFilterTest, GeneratedShadersLinkAndKeepAFlatImageFlat) {
  using Generator = std::function<std::string(uint32_t, double)>;
  struct Case {
    const char* name;
    Generator vertex, fragment;
    uint32_t sampleRadius;
    double sigma;
  };
  const Generator optimizedVertex = PXImageGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius;
  const Generator optimizedFragment = PXImageGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius;
  const Generator standardVertex = PXImageGaussianBlurFilter::vertexShaderForStandardBlurOfRadius;
  const Generator standardFragment = PXImageGaussianBlurFilter::fragmentShaderForStandardBlurOfRadius;
  const Generator boxVertex = PXImageBoxBlurFilter::vertexShaderForOptimizedBlurOfRadius;
  const Generator boxFragment = PXImageBoxBlurFilter::fragmentShaderForOptimizedBlurOfRadius;
  // Edge cases sit beside ordinary ones: sample radius 0, odd radii that leave one tap without a
  // partner, a sigma of 0 or close to it, and radii large enough to need fetches beyond the
  // varyings.
  const Case cases[] = {
      {"optimized", optimizedVertex, optimizedFragment, 0, 2.0},
      {"optimized", optimizedVertex, optimizedFragment, 4, 2.0},
      {"optimized", optimizedVertex, optimizedFragment, 14, 6.0},
      {"optimized", optimizedVertex, optimizedFragment, 36, 20.0},
      {"optimized, odd radius", optimizedVertex, optimizedFragment, 5, 2.0},
      {"optimized, sigma 0", optimizedVertex, optimizedFragment, 4, 0.0},
      {"optimized, tiny sigma", optimizedVertex, optimizedFragment, 8, 0.1},
      {"standard", standardVertex, standardFragment, 0, 2.0},
      {"standard", standardVertex, standardFragment, 3, 1.0},
      {"standard", standardVertex, standardFragment, 7, 3.0},
      {"box", boxVertex, boxFragment, 4, 0.0},
      {"box, odd radius", boxVertex, boxFragment, 5, 0.0},
      {"box, large", boxVertex, boxFragment, 30, 0.0},
  };
  // Radius 36 reaches past every side of this 24-pixel image, so taps outside it must also return
  // the flat colour. Three different channel values would show a swapped channel.
  ReferenceImage flat(24, 24);
  flat.fill(0, 0, 24, 24, 200, 120, 40, 255);
  auto filter = PXImageGaussianBlurFilter::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " R=" + std::to_string(c.sampleRadius) + " sigma=" + std::to_string(c.sigma));
    // One filter goes through all the cases, so each one also replaces the shaders of a filter
    // that has already rendered.
    filter->switchToVertexShader(c.vertex(c.sampleRadius, c.sigma), c.fragment(c.sampleRadius, c.sigma));
    ASSERT_NE(filter->filterProgram(), nullptr);
    EXPECT_EQ(filter->secondFilterProgram(), filter->filterProgram());
    EXPECT_LE(test::renderThrough(filter, flat).maximumDifference(flat), 2);
  }
}

TEST(GaussianBlurFilterTest, BlurMatchesTheCpuGaussian) {
  struct Case {
    const char* name;
    double blurRadius;
    ReferenceImage image;
    int tolerance;
  };
  // At radius 2 the sample radius is 4, so the impulse spreads over pixels 4 to 12 of 17 and never
  // meets an edge. Its centre drops from 255 to about 255 * 0.204164 * 0.204164 = 10.6.
  const Case cases[] = {
      {"impulse, default radius", 2.0, impulse(17), 1},
      {"noise, radius 3", 3.0, test::noiseImage(32, 24, 7), 2},
      {"noise, radius 8 (pairs fetched in the fragment shader)", 8.0, test::noiseImage(48, 40, 11), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto filter = PXImageGaussianBlurFilter::create();
    filter->setBlurRadiusInPixels(c.blurRadius);
    const ReferenceImage expected = test::separableBlurReference(
        c.image, BlurKernel::gaussianWeights(blurSampleRadiusForSigma(c.blurRadius), c.blurRadius));
    const ReferenceImage blurred = test::renderThrough(filter, c.image);
    EXPECT_LE(blurred.maximumDifference(expected), c.tolerance);
    // Not a copy: the blur moved the values.
    EXPECT_GT(blurred.maximumDifference(c.image), 20);
  }
}

// The program of the filter's shaders at whole spacings: one tap per texel.
std::shared_ptr<GLProgram> texelTapsProgram(uint32_t sampleRadius, double sigma) {
  // A kernel without side taps is expected to use the copy program, not a one-tap blur.
  if (sampleRadius < 1) return cachedProgram(defaultVertexShaderText, passthroughFragmentShaderText);
  const BlurKernel kernel = BlurKernel::texelTaps(BlurKernel::gaussianWeights(sampleRadius, sigma));
  return cachedProgram(optimizedBlurVertexShaderText(kernel),
                       optimizedBlurFragmentShaderText(kernel, BlurSampling::kColour));
}

// Each step sets a radius; both passes must then run the program built for the
// expected sample radius and sigma (the copy program for none).
TEST(GaussianBlurFilterTest, ShadersChangeOnlyWhenTheWholeRadiusChanges) {
  struct Step {
    double set;
    double stored;
    uint32_t sampleRadius;
  };
  // Radii are stored rounded to a whole number, halves away from zero: 2.4 stays 2, 2.5 becomes 3
  // and 0.5 becomes 1. Large and negative radii are stored as they are, and only their sample
  // radius falls to 0.
  const Step steps[] = {{2.0, 2, 4}, {2.4, 2, 4}, {2.5, 3, 8}, {0.49, 0, 0}, {0.5, 1, 4},
                        {6.0, 6, 14}, {7.0, 7, 16}, {103.0, 103, 0}, {-4.0, -4, 0}};
  auto filter = PXImageGaussianBlurFilter::create();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.set);
    filter->setBlurRadiusInPixels(step.set);
    EXPECT_EQ(filter->blurRadiusInPixels(), step.stored);
    // The sigma is the stored radius, not the one passed in, so 2.0 and 2.4 must lead to the same
    // program.
    auto expected = texelTapsProgram(step.sampleRadius, step.stored);
    EXPECT_EQ(filter->filterProgram(), expected);
    EXPECT_EQ(filter->secondFilterProgram(), expected);
  }
  // Past the last radius with a real sample radius the filter copies.
  const ReferenceImage noise = test::noiseImage(16, 16, 3);
  // The filter still has the -4 of the last step, so this render goes through the copy program and
  // must match exactly.
  EXPECT_EQ(test::renderThrough(filter, noise).maximumDifference(noise), 0);
}

// Whole spacings take one tap per texel, read at texel centres (nearest);
// fractional ones the merged pairs between texels. Each form blurs as the
// CPU does with the taps where the spacing puts them, and the texel taps
// match the merged pairs' output within rounding.
TEST(GaussianBlurFilterTest, TapFormFollowsTheSpacingAndBlursAlike) {
  const ReferenceImage noise = test::noiseImage(40, 32, 17);
  const std::vector<float> weights = BlurKernel::gaussianWeights(8, 3.0);
  // The kernel stretched by a whole spacing: the taps k * spacing apart.
  auto spread = [&](int spacing) {
    // Nine weights at spacing 2 give (9 - 1) * 2 + 1 = 17 entries: weight 1 lands at offset 2,
    // weight 8 at offset 16, and zeros fill the gaps.
    std::vector<float> stretched((weights.size() - 1) * spacing + 1, 0.0f);
    for (size_t k = 0; k < weights.size(); ++k) stretched[k * spacing] = weights[k];
    return stretched;
  };
  auto filter = PXImageGaussianBlurFilter::create();
  filter->setBlurRadiusInPixels(3.0);
  auto paired = PXImageGaussianBlurFilter::create();
  paired->setBlurRadiusInPixels(3.0);
  // Both filters have radius 3; only the shaders set here differ, so comparing their output
  // compares the two tap forms alone.
  paired->switchToVertexShader(PXImageGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(8, 3.0),
                               PXImageGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(8, 3.0));
  EXPECT_FALSE(paired->samplesInputAtTexelCentres());
  const ReferenceImage texelTaps = test::renderThrough(filter, noise);
  EXPECT_TRUE(filter->samplesInputAtTexelCentres());
  EXPECT_EQ(filter->filterProgram(), texelTapsProgram(8, 3.0));
  EXPECT_LE(texelTaps.maximumDifference(test::separableBlurReference(noise, weights)), 2);
  EXPECT_LE(texelTaps.maximumDifference(test::renderThrough(paired, noise)), 2);

  // At spacing 1.5 the first tap falls at 1.5, between two texels, where a nearest read would pick
  // one of them instead of blending.
  filter->setTexelSpacingMultiplier(1.5);
  EXPECT_FALSE(filter->samplesInputAtTexelCentres());
  EXPECT_EQ(filter->filterProgram(),
            cachedProgram(PXImageGaussianBlurFilter::vertexShaderForOptimizedBlurOfRadius(8, 3.0),
                          PXImageGaussianBlurFilter::fragmentShaderForOptimizedBlurOfRadius(8, 3.0)));
  // The two tap forms alone differ by at most 2, so a larger difference shows that the wider
  // spacing took effect.
  EXPECT_GT(test::renderThrough(filter, noise).maximumDifference(texelTaps), 2);

  filter->setTexelSpacingMultiplier(2.0);
  EXPECT_TRUE(filter->samplesInputAtTexelCentres());
  // This is the same program as at spacing 1: the spacing is not part of the shader text, so only
  // the taps' positions change.
  EXPECT_EQ(filter->filterProgram(), texelTapsProgram(8, 3.0));
  EXPECT_LE(test::renderThrough(filter, noise).maximumDifference(test::separableBlurReference(noise, spread(2))), 2);
}

TEST(GaussianBlurFilterTest, RadiusFractionIsAppliedOnceAtTheNextSize) {
  auto filter = PXImageGaussianBlurFilter::create();
  filter->setBlurRadiusAsFractionOfImageWidth(-0.5);
  EXPECT_EQ(filter->blurRadiusAsFractionOfImageWidth(), 0.0);
  filter->setBlurRadiusAsFractionOfImageWidth(0.01);
  // An empty size must leave the fraction waiting, or the real size that follows would not set the
  // radius.
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{}, 0); });
  EXPECT_EQ(filter->blurRadiusInPixels(), 2.0);  // no size, nothing to take a fraction of
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{720, 1280}, 0); });
  // 720 * 0.01 = 7.2 is stored as 7. At width 1440 it would be 14, so the 7 that remains below
  // shows the fraction was used up.
  EXPECT_EQ(filter->blurRadiusInPixels(), 7.0);
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{1440, 2560}, 0); });
  EXPECT_EQ(filter->blurRadiusInPixels(), 7.0);

  filter->setBlurRadiusAsFractionOfImageHeight(0.01);
  EXPECT_EQ(filter->blurRadiusAsFractionOfImageWidth(), 0.0);
  filter->setBlurRadiusInPixels(4.0);  // a radius given by hand cancels the fraction
  // Had the height fraction survived, 1280 * 0.01 = 12.8 would have replaced the 4.
  performSyncOnProcessingQueue([&] { filter->setInputSize(ui::Size{720, 1280}, 0); });
  EXPECT_EQ(filter->blurRadiusInPixels(), 4.0);
}

TEST(GaussianBlurFilterTest, ExtraPassesReblurAndCaptureTheLastOne) {
  const ReferenceImage noise = test::noiseImage(32, 32, 5);
  const std::vector<float> weights = BlurKernel::gaussianWeights(4, 2.0);
  // Two passes mean the whole horizontal and vertical blur run twice, not one blur with a larger
  // sigma.
  const ReferenceImage expected = test::separableBlurReference(test::separableBlurReference(noise, weights), weights);

  auto filter = PXImageGaussianBlurFilter::create();
  filter->setBlurPasses(2);
  auto source = test::PixelSource::create(noise);
  auto sink = std::make_shared<test::PixelSink>();
  source->addTarget(filter);
  filter->addTarget(sink);
  // The capture is requested before the push so that it applies to the frame the push produces.
  filter->useNextFrameForImageCapture();
  source->push();
  ui::Image captured = filter->newCGImageFromCurrentlyProcessedOutput();

  EXPECT_LE(sink->lastFrame.maximumDifference(expected), 3);
  ASSERT_FALSE(captured.isNull());
  ReferenceImage capturedPixels(captured.pixelWidth(), captured.pixelHeight());
  // The copy length comes from the reference image of the same size, so the captured pixels must
  // be tightly packed, four bytes each, with no row padding.
  capturedPixels.rgba.assign(captured.pixels(), captured.pixels() + capturedPixels.rgba.size());
  EXPECT_EQ(capturedPixels.maximumDifference(sink->lastFrame), 0);
}

TEST(BoxBlurFilterTest, AveragesEvenRadiiOfEqualWeights) {
  struct Step {
    double set;
    double stored;
  };
  auto filter = PXImageBoxBlurFilter::create();
  // The stored values follow from halving, rounding with halves away from zero, and doubling: 5
  // gives 2.5, then 3, then 6, while 0.9 gives 0.45 and ends at 0. An even radius lets every side
  // tap have a partner to merge with.
  for (const Step& step : {Step{5.0, 6}, Step{4.0, 4}, Step{3.0, 4}, Step{1.0, 2}, Step{0.9, 0}, Step{-3.0, -4}}) {
    filter->setBlurRadiusInPixels(step.set);
    EXPECT_EQ(filter->blurRadiusInPixels(), step.stored) << step.set;
  }

  const ReferenceImage noise = test::noiseImage(32, 32, 9);
  // The loop leaves the radius at -4, so it has to be set again before rendering.
  filter->setBlurRadiusInPixels(4.0);
  EXPECT_LE(test::renderThrough(filter, noise).maximumDifference(test::separableBlurReference(noise, boxWeights(4))),
            2);
}

TEST(SingleComponentGaussianBlurFilterTest, BlursRedIntoOpaqueGray) {
  ReferenceImage input = test::noiseImage(32, 32, 13);
  for (size_t i = 3; i < input.rgba.size(); i += 4) input.rgba[i] = 90;  // translucent input
  ReferenceImage red = input;
  // Green and blue take the red value and alpha becomes 255, so the reference blurs an opaque gray
  // image. An output that let the input's green, blue or alpha of 90 through would not match it.
  for (size_t i = 0; i < red.rgba.size(); i += 4) red.rgba[i + 1] = red.rgba[i + 2] = red.rgba[i], red.rgba[i + 3] = 255;

  auto filter = PXImageSingleComponentGaussianBlurFilter::create();
  const ReferenceImage expected = test::separableBlurReference(red, BlurKernel::gaussianWeights(4, 2.0));
  EXPECT_LE(test::renderThrough(filter, input).maximumDifference(expected), 2);
}

TEST(BilateralFilterTest, SmoothsNoiseButKeepsAStrongEdge) {
  // Two flat halves with a little noise each, 140 levels apart.
  ReferenceImage input = test::noiseImage(40, 16, 17);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = input.at(x, y);
      const int base = x < 20 ? 60 : 200;
      // The remainder is 0 to 8, so the halves range over 56 to 64 and 196 to 204.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(base - 4 + p[c] % 9);
    }
  }
  auto spread = [](const ReferenceImage& image, int x0, int x1) {
    int low = 255, high = 0;
    for (int y = 0; y < image.height; ++y) {
      for (int x = x0; x < x1; ++x) low = std::min<int>(low, image.at(x, y)[0]), high = std::max<int>(high, image.at(x, y)[0]);
    }
    return high - low;
  };

  const ReferenceImage output = test::renderThrough(PXImageBilateralFilter::create(), input);
  for (int y = 0; y < 16; ++y) {
    // Columns 19 and 20 touch the edge. A plain Gaussian with the radius 4 weights checked earlier
    // would take about 0.4 of column 19 from the bright side, giving roughly 0.6 * 60 + 0.4 * 200
    // = 116, far over the limit of 70.
    EXPECT_LE(output.at(19, y)[0], 70) << y;
    EXPECT_GE(output.at(20, y)[0], 190) << y;
  }
  // Columns 0 to 11 lie well away from the edge at 20, so the drop in range measures noise
  // smoothing alone.
  EXPECT_LT(spread(output, 0, 12), spread(input, 0, 12));
}

}  // namespace
}  // namespace tessera
