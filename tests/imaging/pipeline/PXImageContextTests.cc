#include "imaging/pipeline/PXImageContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/gl/Context.h"
#include "platform/gl/DriverLock.h"
#include "platform/gl/GLES.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

TEST(PXImageContextTest, ProgramsAreSharedByTheirTwoTextsOnly) {
  auto context = PXImageContext::sharedImageProcessingContext();
  const std::string otherFragment = "varying highp vec2 textureCoordinate; void main() { gl_FragColor = vec4(1.0); }";
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    auto first = context->programForVertexShaderString(defaultVertexShaderText, passthroughFragmentShaderText);
    auto again = context->programForVertexShaderString(defaultVertexShaderText, passthroughFragmentShaderText);
    auto other = context->programForVertexShaderString(defaultVertexShaderText, otherFragment);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
  });
}

TEST(PXImageContextTest, SizesAreScaledDownToTheTextureLimit) {
  const double m = PXImageContext::maximumTextureSizeForThisDevice();
  ASSERT_GE(m, 2048);
  struct Case {
    ui::Size size, expected;
  } cases[] = {
      {{m * 0.75, m * 0.5}, {m * 0.75, m * 0.5}},  // both below: unchanged
      {{m * 2, m}, {m, m / 2}},                    // wider than high
      {{m, m * 2}, {m / 2, m}},                    // higher than wide
      {{m, 100}, {m, 100}},                        // a side equal to the limit comes back as it was
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PXImageContext::sizeThatFitsWithinATextureForSize(c.size), c.expected)
        << c.size.width << "x" << c.size.height;
  }
  EXPECT_TRUE(PXImageContext::deviceSupportsOpenGLESExtension("GL_EXT_texture_format_BGRA8888"));
  EXPECT_FALSE(PXImageContext::deviceSupportsOpenGLESExtension("GL_NO_such_extension"));
  EXPECT_GE(PXImageContext::maximumTextureUnitsForThisDevice(), 8);
}

TEST(PXImageContextTest, CallsFromTheQueueRunInline) {
  const auto queue = PXImageContext::sharedContextQueue();
  std::vector<std::string> order;
  std::thread::id outer, innerSync, innerAsync;
  performSyncOnProcessingQueue([&] {
    outer = std::this_thread::get_id();
    EXPECT_TRUE(queue->isCurrent());
    performSyncOnProcessingQueue([&] { innerSync = std::this_thread::get_id(); });
    performAsyncOnProcessingQueue([&] {
      innerAsync = std::this_thread::get_id();
      order.push_back("async");
    });
    order.push_back("after async call");
  });
  EXPECT_EQ(innerSync, outer);
  EXPECT_EQ(innerAsync, outer);
  EXPECT_EQ(order, (std::vector<std::string>{"async", "after async call"}));
  EXPECT_FALSE(queue->isCurrent());
}

TEST(PXImageContextTest, MakingTheCurrentProgramActiveAgainCostsNothing) {
  auto filter = PXImageFilter::create();
  performSyncOnProcessingQueue([&] {
    PXImageContext::setActiveShaderProgram(filter->filterProgram());
    glUseProgram(0);  // behind the context's back
    PXImageContext::setActiveShaderProgram(filter->filterProgram());
    GLint current = -1;
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, 0);  // not made current again
    PXImageContext::setActiveShaderProgram(nullptr);
    PXImageContext::setActiveShaderProgram(filter->filterProgram());
    glGetIntegerv(GL_CURRENT_PROGRAM, &current);
    EXPECT_EQ(current, static_cast<GLint>(filter->filterProgram()->program()));
  });
}

TEST(PXImageContextTest, GLWorkRunsFromAnyThreadThroughTheQueue) {
  // Synchronous calls run on the calling thread and asynchronous ones on
  // the queue's workers; the context must follow the work each time.
  auto filter = PXImageFilter::create();
  auto sink = std::make_shared<test::TestSink>();
  auto source = test::TestImageSource::create(test::solidImage(2, 2, {1, 2, 3, 255}));
  source->addTarget(filter);
  filter->addTarget(sink);
  for (int round = 0; round < 3; ++round) {
    std::array<uint8_t, 4> colour{static_cast<uint8_t>(10 * round + 5), 50, 60, 255};
    std::thread([&] {
      source->setImage(test::solidImage(2, 2, colour));
      source->push();
    }).join();
    ASSERT_FALSE(sink->lastFrame.isNull());
    EXPECT_EQ(test::at(sink->lastFrame, 1, 0), colour) << "round " << round;

    std::atomic<GLint> maximum{0};
    dispatch::Semaphore done(0);
    performAsyncOnProcessingQueue([&] {
      PXImageContext::useImageProcessingContext();
      GLint value = 0;
      glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
      maximum = value;
      done.signal();
    });
    ASSERT_TRUE(done.wait(10));
    EXPECT_EQ(maximum, PXImageContext::maximumTextureSizeForThisDevice());
  }
  EXPECT_EQ(gl::Context::current(), nullptr);  // nothing stays current on the test's thread
}

TEST(PXImageContextTest, ASecondContextSharesTexturesAndHandsTheFirstOneBack) {
  auto shared = PXImageContext::sharedImageProcessingContext();
  auto second = PXImageContext::create();
  second->useSharegroup(shared->context()->shareGroup());
  EXPECT_NE(second->contextQueue(), shared->contextQueue());

  GLuint texture = 0;
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glBindTexture(GL_TEXTURE_2D, 0);
    glFlush();

    // Work on the second context from inside the first's queue...
    bool visible = false;
    performSyncOnContextQueue(second, [&] {
      second->useAsCurrentContext();
      visible = glIsTexture(texture);
    });
    EXPECT_TRUE(visible);
    // ...leaves the first one current again for the rest of this block.
    EXPECT_TRUE(shared->context()->isCurrent());
    glDeleteTextures(1, &texture);
  });
}

// Blocks run holding the driver lock. A block that calls synchronously onto
// another context's queue, whose own block is already waiting for that lock,
// lets it go meanwhile instead of waiting on that block forever.
TEST(PXImageContextTest, BlocksHoldTheDriverLockAndLetItGoToWaitForAnotherQueue) {
  auto second = PXImageContext::create();
  second->useSharegroup(PXImageContext::sharedImageProcessingContext()->context()->shareGroup());
  // Shared with the calling thread, which a failure leaves behind, stuck.
  struct Seen {
    std::atomic<bool> syncHeld{false}, asyncHeld{false}, secondHeld{false}, done{false};
    std::atomic<int> secondOrder{0};
  };
  auto seen = std::make_shared<Seen>();
  std::thread caller([seen, second] {
    performSyncOnProcessingQueue([&] {
      seen->syncHeld = gl::DriverLock::isHeld();
      performAsyncOnContextQueue(second, [seen] {
        seen->secondHeld = gl::DriverLock::isHeld();
        seen->secondOrder = 1;
      });
      performSyncOnContextQueue(second, [&] {
        if (seen->secondOrder == 1) seen->secondOrder = 2;
      });
      // Held again for the rest of the block.
      if (!gl::DriverLock::isHeld()) seen->syncHeld = false;
    });
    performAsyncOnProcessingQueue([seen] {
      seen->asyncHeld = gl::DriverLock::isHeld();
      seen->done = true;
    });
  });
  if (!test::waitUntil([&] { return seen->done.load(); })) {
    caller.detach();
    FAIL() << "a block waiting for another context's queue kept the driver lock from that queue's block";
  }
  caller.join();
  EXPECT_TRUE(seen->syncHeld);
  EXPECT_TRUE(seen->asyncHeld);
  EXPECT_TRUE(seen->secondHeld);
  EXPECT_EQ(seen->secondOrder, 2);
  EXPECT_FALSE(gl::DriverLock::isHeld());
}

}  // namespace
}  // namespace tessera
