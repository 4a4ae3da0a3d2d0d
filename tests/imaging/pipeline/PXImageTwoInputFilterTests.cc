/*
 * Checks when a filter with two or three inputs draws, which frame time the result carries and
 * when the input framebuffers are given back. Solid-colour sources push frames into a filter whose
 * shader takes a different channel from each input, so one output pixel shows which input landed
 * where. The sink counts draws and keeps the last picture and time. Sources must be attached in
 * input order, because attachment decides the index. Framebuffers come from a shared pool, so
 * reference counts tell whether an input is still held.
 */
#include "imaging/pipeline/PXImageTwoInputFilter.h"

#include <gtest/gtest.h>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageThreeInputFilter.h"

namespace tessera {
namespace {

using test::at;
using test::TestImageSource;
using test::TestSink;

// Red from input 0, green from input 1 (blue from input 2 where there is one).
constexpr const char* kTwoChannelFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; varying highp vec2 textureCoordinate2;
    uniform sampler2D inputImageTexture; uniform sampler2D inputImageTexture2;
    void main() {
      gl_FragColor = vec4(texture2D(inputImageTexture, textureCoordinate).r,
                          texture2D(inputImageTexture2, textureCoordinate2).g, 0.0, 1.0);
    });
constexpr const char* kThreeChannelFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; varying highp vec2 textureCoordinate2; varying highp vec2 textureCoordinate3;
    uniform sampler2D inputImageTexture; uniform sampler2D inputImageTexture2; uniform sampler2D inputImageTexture3;
    void main() {
      gl_FragColor = vec4(texture2D(inputImageTexture, textureCoordinate).r,
                          texture2D(inputImageTexture2, textureCoordinate2).g,
                          texture2D(inputImageTexture3, textureCoordinate3).b, 1.0);
    });

// Times count in thirtieths of a second: frame 3 is 3/30, or 0.1 s.
media::MediaTime frameTime(int64_t frame) { return media::MediaTime::make(frame, 30); }

// A two-input filter with one source on each input and a sink.
struct TwoInputRig {
  std::shared_ptr<PXImageTwoInputFilter> filter =
      PXImageTwoInputFilter::createWithFragmentShaderFromString(kTwoChannelFragmentShaderText);
  // The channels the shader ignores are 10, so swapped inputs would give red 10 and green 10
  // instead of 200 and 150.
  std::shared_ptr<TestImageSource> first = TestImageSource::create(test::solidImage(4, 3, {200, 10, 10, 255}));
  std::shared_ptr<TestImageSource> second = TestImageSource::create(test::solidImage(4, 3, {10, 150, 10, 255}));
  std::shared_ptr<TestSink> sink = std::make_shared<TestSink>();

  TwoInputRig() {
    // Attachment order fixes the inputs: first takes index 0, second takes index 1.
    first->addTarget(filter);
    second->addTarget(filter);
    filter->addTarget(sink);
  }
};

TEST(PXImageTwoInputFilterTest, TimedInputsDrawOncePerPairWithTheFirstInputsTime) {
  // Input 0 carries time 1 and input 1 time 2 in both rounds; just the order of arrival changes.
  // The result must carry time 1 even when input 0 arrives last, so the time cannot simply come
  // from the latest push.
  for (bool firstInputFirst : {true, false}) {
    SCOPED_TRACE(firstInputFirst ? "input 0 first" : "input 1 first");
    TwoInputRig rig;
    (firstInputFirst ? rig.first : rig.second)->push(frameTime(firstInputFirst ? 1 : 2));
    // One input alone does not draw; its frame waits for the partner.
    EXPECT_EQ(rig.sink->frames, 0);
    (firstInputFirst ? rig.second : rig.first)->push(frameTime(firstInputFirst ? 2 : 1));
    ASSERT_EQ(rig.sink->frames, 1);
    EXPECT_EQ(rig.sink->lastTime, frameTime(1));
    EXPECT_EQ(at(rig.sink->lastFrame, 1, 1), (std::array<uint8_t, 4>{200, 150, 0, 255}));
    // Both inputs were given back after the draw.
    EXPECT_EQ(rig.first->lastFramebuffer()->framebufferReferenceCount(), 0u);
    EXPECT_EQ(rig.second->lastFramebuffer()->framebufferReferenceCount(), 0u);
  }
}

TEST(PXImageTwoInputFilterTest, VideoAgainstAStillDrawsEveryVideoFrame) {
  TwoInputRig rig;
  // The indefinite time marks a still: this one push satisfies input 1 for all three draws below.
  rig.second->push(media::MediaTime::indefinite());
  // A still picture keeps its framebuffer out of the pool.
  rig.second->lastFramebuffer()->disableReferenceCounting();
  EXPECT_EQ(rig.sink->frames, 0);  // input 0's time is invalid, not indefinite
  for (int64_t frame = 1; frame <= 3; ++frame) {
    rig.first->push(frameTime(frame));
    ASSERT_EQ(rig.sink->frames, frame);
    EXPECT_EQ(rig.sink->lastTime, frameTime(frame));
    EXPECT_EQ(at(rig.sink->lastFrame, 0, 0), (std::array<uint8_t, 4>{200, 150, 0, 255}));
  }
}

TEST(PXImageTwoInputFilterTest, DisabledSecondCheckDrawsEveryFirstInputFrame) {
  TwoInputRig rig;
  // With the check off the filter does not wait for input 1, which gets no frame in this test, so
  // two pushes on input 0 give two draws.
  rig.filter->disableSecondFrameCheck();
  rig.first->push(frameTime(1));
  rig.first->push(frameTime(2));
  EXPECT_EQ(rig.sink->frames, 2);
  EXPECT_EQ(rig.sink->lastTime, frameTime(2));
}

TEST(PXImageTwoInputFilterTest, SecondInputRotationAppliesToItsOwnCoordinates) {
  TwoInputRig rig;
  // The rows of this picture differ, since flipping a solid colour would not show.
  rig.second->setImage(test::numberedImage(4, 3));
  rig.second->setRotation(GPUTextureRotationFlipVertical);
  rig.first->push(frameTime(1));
  rig.second->push(frameTime(1));
  ASSERT_EQ(rig.sink->frames, 1);
  EXPECT_EQ(rig.sink->lastSize, (ui::Size{4, 3}));  // input 0's size
  // Green comes from the flipped input: row 0 must read 2 * 60 + 30 = 150, row 1 reads 90 and row
  // 2 reads 30.
  for (int y = 0; y < 3; ++y) EXPECT_EQ(at(rig.sink->lastFrame, 2, y)[1], (2 - y) * 60 + 30) << y;
}

TEST(PXImageTwoInputFilterTest, NextIndexFollowsTheFirstInputsSource) {
  auto filter = PXImageTwoInputFilter::createWithFragmentShaderFromString(kTwoChannelFragmentShaderText);
  auto source = TestImageSource::create(test::solidImage(2, 2, {1, 2, 3, 255}));
  EXPECT_EQ(filter->nextAvailableTextureIndex(), 0);
  // The next free index depends on whether input 0 has a source. Detaching must reset it to 0, or
  // a new source would land on input 1.
  source->addTarget(filter);
  EXPECT_EQ(filter->nextAvailableTextureIndex(), 1);
  source->removeTarget(filter);
  EXPECT_EQ(filter->nextAvailableTextureIndex(), 0);
}

TEST(PXImageTwoInputFilterTest, ReplacedWaitingFrameIsDestroyedNotPooled) {
  TwoInputRig rig;
  rig.first->push(frameTime(1));
  // A weak pointer, because a shared one held here would itself keep the framebuffer alive. It is
  // taken before the next push, which changes lastFramebuffer().
  std::weak_ptr<PXImageFramebuffer> replaced = rig.first->lastFramebuffer();
  rig.first->push(frameTime(2));
  EXPECT_NE(rig.first->lastFramebuffer(), replaced.lock());
  // A framebuffer returned to the pool would still be alive there, so expiry shows that the pool
  // does not own it.
  EXPECT_TRUE(replaced.expired());
  EXPECT_EQ(rig.sink->frames, 0);
}

// An input kept for later draws (here with its frame check disabled) is given
// back once; it must not take a lock from whoever fetched it from the pool
// since.
TEST(PXImageTwoInputFilterTest, KeptInputIsUnlockedOnlyOnce) {
  TwoInputRig rig;
  // Later draws need no new frame on input 0, yet its framebuffer still goes back after the first
  // draw, as the count of 0 below shows.
  rig.filter->disableFirstFrameCheck();
  rig.first->push(frameTime(1));
  rig.second->push(frameTime(1));
  ASSERT_EQ(rig.sink->frames, 1);
  std::shared_ptr<PXImageFramebuffer> firstInput = rig.first->lastFramebuffer();
  ASSERT_EQ(firstInput->framebufferReferenceCount(), 0u);

  // Someone else takes both pooled framebuffers, the first input's among them.
  auto cache = PXImageContext::sharedFramebufferCache();
  // Two fetches, since the pool may hand out either framebuffer first. Afterwards the first
  // input's framebuffer carries one lock, and that lock belongs to this test.
  auto takenA = cache->fetchFramebufferForSize(ui::Size{4, 3}, true);
  auto takenB = cache->fetchFramebufferForSize(ui::Size{4, 3}, true);
  ASSERT_TRUE(takenA == firstInput || takenB == firstInput);

  // Draws again on input 1's frame alone. A second unlock of input 0 would take the count from 1
  // to 0, and the pool could then hand out a framebuffer that is still in use.
  rig.second->push(frameTime(2));
  EXPECT_EQ(rig.sink->frames, 2);
  EXPECT_EQ(firstInput->framebufferReferenceCount(), 1u);
  takenA->unlock();
  takenB->unlock();
}

TEST(PXImageThreeInputFilterTest, DrawsWhenAllThreeArriveWithTheLastTime) {
  auto filter = PXImageThreeInputFilter::createWithFragmentShaderFromString(kThreeChannelFragmentShaderText);
  auto sources = std::array{TestImageSource::create(test::solidImage(4, 3, {200, 10, 10, 255})),
                            TestImageSource::create(test::solidImage(4, 3, {10, 150, 10, 255})),
                            TestImageSource::create(test::solidImage(4, 3, {10, 10, 100, 255}))};
  auto sink = std::make_shared<TestSink>();
  // The index is read before each attachment, so it must run 0, 1, 2 as the inputs fill up.
  for (int64_t index = 0; index < 3; ++index) {
    EXPECT_EQ(filter->nextAvailableTextureIndex(), index);
    sources[index]->addTarget(filter);
  }
  filter->addTarget(sink);

  sources[0]->push(frameTime(1));
  sources[1]->push(frameTime(2));
  EXPECT_EQ(sink->frames, 0);
  sources[2]->push(frameTime(3));
  ASSERT_EQ(sink->frames, 1);
  // The time is that of the frame that completed the set, where the two-input filter reports input
  // 0's time.
  EXPECT_EQ(sink->lastTime, frameTime(3));
  EXPECT_EQ(at(sink->lastFrame, 3, 2), (std::array<uint8_t, 4>{200, 150, 100, 255}));
  for (const auto& source : sources) EXPECT_EQ(source->lastFramebuffer()->framebufferReferenceCount(), 0u);
}

}  // namespace
}  // namespace tessera
