/*
 * Checks how an output keeps its list of targets and hands frames to them. A TestSink writes what
 * it is told to a journal and counts its frames; the tests attach sinks to a source or filter,
 * push, and compare. Results are read straight after push(), so a push must have reached its sinks
 * before it returns. Where the journal is compared as a whole, it is cleared after attaching, so
 * that only the step under test is in it.
 */
#include "imaging/pipeline/PXImageOutput.h"

#include <gtest/gtest.h>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"

namespace tessera {
namespace {

using test::Journal;
using test::TestImageSource;
using test::TestSink;

Journal newJournal() { return std::make_shared<std::vector<std::string>>(); }

TEST(PXImageOutputTest, SourceFrameIsLockedOncePerTargetAndFreedByTheLast) {
  // A frame F with two targets: fetched (1), locked by each on receipt
  // (2, 3), the source's hold goes (2), each target unlocks after drawing.
  Journal journal = newJournal();
  // Both sinks write to one journal, so the order of calls between them is checked too, not just
  // within each.
  auto a = std::make_shared<TestSink>("a", journal);
  auto b = std::make_shared<TestSink>("b", journal);
  b->nextIndex = 1;
  auto source = TestImageSource::create(test::solidImage(4, 2, {7, 7, 7, 255}));
  source->addTarget(a);
  source->addTarget(b);
  journal->clear();
  source->push();
  // Two passes: both targets get size and framebuffer before either gets the frame notice, so each
  // holds its own lock before the source lets go.
  EXPECT_EQ(*journal, (std::vector<std::string>{"a size 0 4x2", "a framebuffer 0 locks 2", "b size 1 4x2",
                                                "b framebuffer 1 locks 3", "a frame 0 locks 2", "b frame 1 locks 1"}));
  auto frame = source->lastFramebuffer();
  // This count is separate from the shared_ptr: `frame` still points to the object, yet its locks
  // are down to 0.
  EXPECT_EQ(frame->framebufferReferenceCount(), 0u);
  source->push();
  EXPECT_EQ(source->lastFramebuffer(), frame);  // back in the pool, so fetched again
}

TEST(PXImageOutputTest, ATargetIsAddedOnceAtItsFirstIndex) {
  auto source = TestImageSource::create(test::solidImage(2, 2, {1, 1, 1, 255}));
  auto sink = std::make_shared<TestSink>();
  source->addTarget(sink, 1);
  source->addTarget(sink, 0);
  source->addTarget(sink);
  ASSERT_EQ(source->targets().size(), 1u);
  source->push();
  EXPECT_EQ(sink->frames, 1);
  // Index 1 comes from the first addTarget; the later 0 and the default change nothing. The one
  // lock left is the sink's own.
  EXPECT_EQ(sink->journal->back(), "sink frame 1 locks 1");
}

TEST(PXImageOutputTest, TargetAddedBeforeTheFirstFrameGetsNoFramebuffer) {
  auto filter = PXImageFilter::create();
  auto sink = std::make_shared<TestSink>();
  filter->addTarget(sink);
  EXPECT_TRUE(sink->receivedNullFramebuffer);
  EXPECT_EQ(sink->held, nullptr);
  EXPECT_EQ(sink->frames, 0);
}

TEST(PXImageOutputTest, RemovingTellsTheTargetItsInputIsGone) {
  struct Case {
    const char* name;
    std::function<void(PXImageOutput&, const std::shared_ptr<TestSink>&)> remove;
    std::vector<std::string> expected;
  } cases[] = {
      {"removeTarget", [](PXImageOutput& o, const std::shared_ptr<TestSink>& s) { o.removeTarget(s); },
       {"sink size 1 0x0", "sink rotation 1 0", "sink endProcessing"}},
      {"removeAllTargets", [](PXImageOutput& o, const std::shared_ptr<TestSink>&) { o.removeAllTargets(); },
       {"sink size 1 0x0", "sink rotation 1 0"}},
      {"never added", [](PXImageOutput& o, const std::shared_ptr<TestSink>&) { o.removeTarget(std::make_shared<TestSink>()); },
       {}},
  };
  for (const Case& c : cases) {
    auto source = TestImageSource::create(test::solidImage(1, 1, {1, 1, 1, 255}));
    auto sink = std::make_shared<TestSink>();
    source->addTarget(sink, 1);
    sink->journal->clear();
    c.remove(*source, sink);
    // Compared while the source is alive, since its release would write more lines for a sink
    // still attached, as in the "never added" case.
    EXPECT_EQ(*sink->journal, c.expected) << c.name;
  }
  // Releasing a source removes its targets the same way.
  auto sink = std::make_shared<TestSink>();
  {
    auto source = TestImageSource::create(test::solidImage(1, 1, {1, 1, 1, 255}));
    source->addTarget(sink, 2);
    sink->journal->clear();
  }
  // As with removeAllTargets, no endProcessing is sent; only removeTarget adds it. The 2 is the
  // index the sink was added at.
  EXPECT_EQ(*sink->journal, (std::vector<std::string>{"sink size 2 0x0", "sink rotation 2 0"}));
}

TEST(PXImageOutputTest, TargetAskingToBeIgnoredIsListedButGetsNoFrames) {
  auto source = TestImageSource::create(test::solidImage(2, 2, {3, 3, 3, 255}));
  auto ignored = std::make_shared<TestSink>("ignored");
  auto normal = std::make_shared<TestSink>("normal");
  ignored->ignoreUpdates = true;
  source->addTarget(ignored);
  source->addTarget(normal, 1);
  EXPECT_EQ(source->targets().size(), 2u);
  EXPECT_EQ(source->targetToIgnoreForUpdates(), ignored);
  source->push();
  EXPECT_EQ(ignored->frames, 0);
  EXPECT_EQ(normal->frames, 1);

  // Through a filter too.
  auto filter = PXImageFilter::create();
  // The filter is an output with its own ignored target, so the rule must hold at each stage of a
  // chain.
  auto behind = std::make_shared<TestSink>("behind");
  behind->ignoreUpdates = true;
  source->addTarget(filter, 2);
  filter->addTarget(behind);
  source->push();
  EXPECT_EQ(behind->frames, 0);

  source->removeTarget(ignored);
  EXPECT_EQ(source->targetToIgnoreForUpdates(), nullptr);
}

}  // namespace
}  // namespace tessera
