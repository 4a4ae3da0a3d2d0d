/*
 * Checks that a group of filters can stand in a pipeline like a single filter. Input calls fan out
 * to the initial filters, while targets and image capture are served by the terminal one. Most
 * tests push a small solid image from a source through the group, then look at what reached the
 * sink or at the state left in the members.
 */
#include "imaging/pipeline/PXImageFilterGroup.h"

#include <gtest/gtest.h>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageShaderText.h"

namespace tessera {
namespace {

using test::at;
using test::TestImageSource;
using test::TestSink;

using test::kInvertFragmentShaderText;
// The .bgra swizzle exchanges red and blue and leaves green and alpha alone.
constexpr const char* kSwapRedBlueFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture;
    void main() { gl_FragColor = texture2D(inputImageTexture, textureCoordinate).bgra; });

// invert -> swap: the group's input goes to the first, its output is the second's.
struct ChainRig {
  std::shared_ptr<PXImageFilter> invert = PXImageFilter::createWithFragmentShaderFromString(kInvertFragmentShaderText);
  std::shared_ptr<PXImageFilter> swap = PXImageFilter::createWithFragmentShaderFromString(kSwapRedBlueFragmentShaderText);
  std::shared_ptr<PXImageFilterGroup> group = PXImageFilterGroup::create();
  std::shared_ptr<TestImageSource> source = TestImageSource::create(test::solidImage(4, 3, {200, 100, 30, 255}));
  std::shared_ptr<TestSink> sink = std::make_shared<TestSink>();

  ChainRig() {
    group->addFilter(invert);
    group->addFilter(swap);
    // Frames move between the members along this link; the group is told only where they enter and
    // where they leave.
    invert->addTarget(swap);
    group->setInitialFilters({invert});
    group->setTerminalFilter(swap);
    source->addTarget(group);
  }
};

TEST(PXImageFilterGroupTest, FramePassesThroughEveryMember) {
  ChainRig rig;
  rig.group->addTarget(rig.sink);
  // The group reports the terminal filter's targets as its own, so a sink added to the group
  // appears on swap.
  EXPECT_EQ(rig.group->targets(), rig.swap->targets());
  ASSERT_EQ(rig.group->targets().size(), 1u);

  // Capture has to be requested before the push, so that the output is still there to be read
  // afterwards.
  rig.group->useNextFrameForImageCapture();
  rig.source->push();
  ASSERT_EQ(rig.sink->frames, 1);
  // 200, 100, 30 inverts to 55, 155, 225, and exchanging red and blue gives 225, 155, 55. Neither
  // filter alone yields this.
  const std::array<uint8_t, 4> expected{225, 155, 55, 255};
  EXPECT_EQ(at(rig.sink->lastFrame, 2, 1), expected);
  const ui::Image captured = rig.group->newCGImageFromCurrentlyProcessedOutput();
  ASSERT_FALSE(captured.isNull());
  EXPECT_EQ(at(captured, 2, 1), expected);

  rig.group->removeTarget(rig.sink);
  EXPECT_TRUE(rig.swap->targets().empty());
}

TEST(PXImageFilterGroupTest, ForcedSizeReachesInnerMembers) {
  ChainRig rig;
  rig.group->addTarget(rig.sink);
  rig.group->forceProcessingAtSize(ui::Size{8, 6});
  // An empty size lifts the forcing from invert. The source is 4 x 3, so 8 x 6 at the sink can
  // come only from the size the group passed on to swap.
  rig.invert->forceProcessingAtSize(ui::Size{});  // only the inner member keeps it now
  rig.source->push();
  EXPECT_EQ(rig.sink->lastSize, (ui::Size{8, 6}));
}

TEST(PXImageFilterGroupTest, TwoInitialFiltersEachLockAndReleaseTheFrame) {
  auto first = PXImageFilter::create();
  auto second = PXImageFilter::create();
  int draws = 0;
  // Each filter reports its own finished frame, so one push through two initial filters must count
  // 2.
  for (const auto& filter : {first, second}) {
    filter->setFrameProcessingCompletionBlock([&draws](PXImageOutput&, const media::MediaTime&) { ++draws; });
  }
  auto group = PXImageFilterGroup::create();
  group->addFilter(first);
  group->addFilter(second);
  group->setInitialFilters({first, second});
  group->setTerminalFilter(second);
  auto source = TestImageSource::create(test::solidImage(4, 3, {1, 2, 3, 255}));
  source->addTarget(group);
  source->push();
  EXPECT_EQ(draws, 2);
  std::shared_ptr<PXImageFramebuffer> frame = source->lastFramebuffer();
  // Both filters read the same framebuffer. A count of 0 shows that every lock was matched by an
  // unlock; one left over would keep it out of the pool.
  EXPECT_EQ(frame->framebufferReferenceCount(), 0u);
  // Back in the pool: the next fetch of its kind hands it out again.
  auto again = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(ui::Size{4, 3}, true);
  EXPECT_EQ(again, frame);
  again->unlock();
}

TEST(PXImageFilterGroupTest, InputCallsReachInitialFiltersAsTheGroupSays) {
  auto journal = std::make_shared<std::vector<std::string>>();
  auto drawn = std::make_shared<TestSink>("drawn", journal);
  auto skipped = std::make_shared<TestSink>("skipped", journal);
  auto group = PXImageFilterGroup::create();
  group->setInitialFilters({drawn, skipped});
  group->setInputFilterToIgnoreForUpdates(skipped);
  EXPECT_FALSE(group->wantsMonochromeInput());

  auto source = TestImageSource::create(test::solidImage(2, 2, {9, 9, 9, 255}));
  source->addTarget(group);
  source->push(media::MediaTime::make(5, 30));
  EXPECT_EQ(drawn->frames, 1);
  EXPECT_EQ(drawn->lastTime, media::MediaTime::make(5, 30));
  EXPECT_EQ(skipped->frames, 0);
  EXPECT_EQ(skipped->lastSize, (ui::Size{2, 2}));  // sizes and framebuffers still reach it
  EXPECT_NE(skipped->held, nullptr);
  // No frame call came to make this sink let go of its framebuffer, so the test releases it by
  // hand.
  skipped->held->unlock();

  // The second call must not reach the members again. The filter ignored for updates is still told
  // once that processing has ended.
  group->endProcessing();
  group->endProcessing();
  EXPECT_EQ(drawn->endProcessingCalls, 1);
  EXPECT_EQ(skipped->endProcessingCalls, 1);
}

// A target that asks to be ignored is recorded where the frames are passed
// on: in the terminal filter.
TEST(PXImageFilterGroupTest, TargetAskingToBeIgnoredGetsNoFrames) {
  ChainRig rig;
  rig.sink->ignoreUpdates = true;
  rig.group->addTarget(rig.sink);
  rig.source->push();
  // Being ignored does not remove the sink: it stays in the target list and is passed over when
  // frames are handed on.
  EXPECT_EQ(rig.group->targets().size(), 1u);
  EXPECT_EQ(rig.sink->frames, 0);
  EXPECT_EQ(rig.swap->targetToIgnoreForUpdates(), rig.sink);
}

}  // namespace
}  // namespace tessera
