// The filters that look across frames: the frame buffer's delay, the
// low-pass running average and the high-pass difference, frame by frame
// against their recurrences computed on the CPU.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "tests/imaging/filters/RegistrationCheck.h"
#include "imaging/filters/blend/PXImageDissolveBlendFilter.h"
#include "imaging/filters/temporal/PXImageBuffer.h"
#include "imaging/filters/temporal/PXImageHighPassFilter.h"
#include "imaging/filters/temporal/PXImageLowPassFilter.h"
#include "imaging/pipeline/PXImageContext.h"

namespace tessera {
namespace {

using test::ReferenceImage;

ReferenceImage flatImage(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  ReferenceImage image(8, 6);
  image.fill(0, 0, 8, 6, r, g, b, a);
  return image;
}

// Feeds frames one by one through a filter and keeps what comes out of it.
class FrameFeeder {
 public:
  explicit FrameFeeder(std::shared_ptr<PXImageOutput> filter) : filter_(std::move(filter)) {
    source_ = test::PixelSource::create(ReferenceImage(1, 1));
    sink_ = std::make_shared<test::PixelSink>();
    source_->addTarget(std::dynamic_pointer_cast<PXImageInput>(filter_));
    filter_->addTarget(sink_);
  }
  ~FrameFeeder() {
    filter_->removeTarget(sink_);
    source_->removeAllTargets();
  }

  ReferenceImage feed(const ReferenceImage& frame) {
    source_->setImage(frame);
    source_->push(media::MediaTime::make(++frameCount_, 30));
    return sink_->lastFrame;
  }
  int framesOut() const { return sink_->frames; }

 private:
  std::shared_ptr<PXImageOutput> filter_;
  std::shared_ptr<test::PixelSource> source_;
  std::shared_ptr<test::PixelSink> sink_;
  int64_t frameCount_ = 0;
};

// How far a frame is from the 8-bit rounding of a colour.
int differenceFrom(const ReferenceImage& frame, const float (&rgba)[4]) {
  ReferenceImage expected(frame.width, frame.height);
  uint8_t c[4];
  for (int i = 0; i < 4; ++i) c[i] = static_cast<uint8_t>(std::lround(rgba[i] * 255.0f));
  expected.fill(0, 0, frame.width, frame.height, c[0], c[1], c[2], c[3]);
  return frame.maximumDifference(expected);
}

TEST(TemporalFilterTest, BufferDelaysFramesByItsSize) {
  const ReferenceImage frames[] = {flatImage(255, 0, 0), flatImage(0, 255, 0), flatImage(0, 0, 255),
                                   flatImage(255, 255, 0), flatImage(0, 255, 255)};
  struct Case {
    uint64_t size;
    std::vector<int> expected;  // which input each output is
  };
  const Case cases[] = {
      {1, {0, 0, 1, 2, 3}},
      // Until the list is full each frame passes straight on.
      {2, {0, 1, 0, 1, 2}},
      {3, {0, 1, 2, 0, 1}},
  };
  for (const Case& c : cases) {
    auto buffer = PXImageBuffer::create();
    buffer->setBufferSize(c.size);
    FrameFeeder feeder(buffer);
    for (size_t i = 0; i < std::size(frames); ++i) {
      EXPECT_EQ(feeder.feed(frames[i]).maximumDifference(frames[c.expected[i]]), 0)
          << "size " << c.size << ", frame " << i;
    }
  }
}

TEST(TemporalFilterTest, BufferSizeChanges) {
  auto buffer = PXImageBuffer::create();
  EXPECT_EQ(buffer->bufferSize(), 1u);
  buffer->setBufferSize(0);
  EXPECT_EQ(buffer->bufferSize(), 1u);

  // Shrinking drops the newest frames held: A, B, C in a buffer of 3, then
  // size 1 keeps A, which the next frame brings out.
  const ReferenceImage a = flatImage(10, 20, 30), b = flatImage(40, 50, 60), c = flatImage(70, 80, 90),
                       d = flatImage(1, 2, 3);
  buffer->setBufferSize(3);
  FrameFeeder feeder(buffer);
  feeder.feed(a);
  feeder.feed(b);
  feeder.feed(c);
  buffer->setBufferSize(1);
  EXPECT_EQ(buffer->bufferSize(), 1u);
  EXPECT_EQ(feeder.feed(d).maximumDifference(a), 0);
  EXPECT_EQ(feeder.feed(a).maximumDifference(d), 0);
}

TEST(TemporalFilterTest, LowPassMixesEachFrameWithTheOutputTwoFramesBack) {
  // Changing input, then steady: out(t) = mix(in(t), out(t - 2), strength)
  // from the third frame on, and the steady input is reached again.
  std::vector<ReferenceImage> inputs = {flatImage(250, 10, 100), flatImage(0, 200, 40),  flatImage(120, 120, 255),
                                        flatImage(30, 90, 0),    flatImage(200, 0, 180), flatImage(60, 60, 60)};
  for (int i = 0; i < 20; ++i) inputs.push_back(flatImage(90, 180, 30));
  for (const double strength : {0.5, 0.25}) {
    SCOPED_TRACE(strength);
    auto lowPass = PXImageLowPassFilter::create();
    lowPass->setFilterStrength(strength);
    EXPECT_DOUBLE_EQ(lowPass->filterStrength(), strength);
    FrameFeeder feeder(lowPass);
    std::vector<ReferenceImage> outputs;
    for (const ReferenceImage& in : inputs) outputs.push_back(feeder.feed(in));
    for (size_t t = 2; t < outputs.size(); ++t) {
      float expected[4];
      for (int c = 0; c < 4; ++c) {
        const float in = inputs[t].rgba[c] / 255.0f, back = outputs[t - 2].rgba[c] / 255.0f;
        expected[c] = in + (back - in) * static_cast<float>(strength);
      }
      EXPECT_LE(differenceFrom(outputs[t], expected), 1) << "frame " << t;
    }
    EXPECT_LE(outputs.back().maximumDifference(inputs.back()), 1);
  }
}

TEST(TemporalFilterTest, LowPassKeepsItsLoopWhenTargetsChange) {
  auto lowPass = PXImageLowPassFilter::create();
  lowPass->removeAllTargets();
  auto sink = std::make_shared<test::PixelSink>();
  lowPass->addTarget(sink);
  const auto targets = lowPass->dissolveBlendFilter()->targets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), lowPass->bufferFilter()), targets.end());
  EXPECT_NE(std::find(targets.begin(), targets.end(), sink), targets.end());
  lowPass->removeTarget(sink);
}

TEST(TemporalFilterTest, HighPassIsTheDifferenceFromTheLowPass) {
  const std::vector<ReferenceImage> inputs = {flatImage(250, 10, 100, 200), flatImage(0, 200, 40, 200),
                                              flatImage(120, 120, 255, 200), flatImage(30, 90, 0, 200),
                                              flatImage(200, 0, 180, 200)};
  auto highPass = PXImageHighPassFilter::create();
  highPass->setFilterStrength(0.4);
  EXPECT_DOUBLE_EQ(highPass->lowPassFilter()->filterStrength(), 0.4);
  // A low pass of its own, fed the same frames, gives what the member sees.
  auto lowPass = PXImageLowPassFilter::create();
  lowPass->setFilterStrength(0.4);
  FrameFeeder high(highPass), low(lowPass);
  for (size_t t = 0; t < inputs.size(); ++t) {
    const ReferenceImage averaged = low.feed(inputs[t]);
    const ReferenceImage out = high.feed(inputs[t]);
    float expected[4];
    for (int c = 0; c < 3; ++c) expected[c] = std::abs(averaged.rgba[c] - inputs[t].rgba[c]) / 255.0f;
    expected[3] = inputs[t].rgba[3] / 255.0f;
    EXPECT_LE(differenceFrom(out, expected), 1) << "frame " << t;
  }
}

TEST(TemporalFilterTest, FiltersAreFoundByName) {
  test::expectRegisteredFilter<PXImageBuffer>("PXImageBuffer", {"setBufferSize:"});
  test::expectRegisteredFilter<PXImageLowPassFilter>("PXImageLowPassFilter", {"setFilterStrength:"});
  test::expectRegisteredFilter<PXImageHighPassFilter>("PXImageHighPassFilter", {"setFilterStrength:"});
}

}  // namespace
}  // namespace tessera
