/*
 * Checks that the shared framebuffer cache hands out, takes back and purges framebuffers
 * correctly, and that pixels drawn into one can be read back as an image or as raw bytes. A fetch
 * returns a framebuffer already locked once, and the unlock that brings its count to zero makes it
 * idle and ready for the next fetch of the same size, options and kind. The tests share one cache,
 * so what one leaves idle another could meet. GL drawing runs synchronously on the processing
 * queue, with the image processing context made current first.
 */
#include "imaging/pipeline/PXImageFramebuffer.h"

#include <gtest/gtest.h>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/gl/GLES.h"
#include "platform/ui/ApplicationNotifications.h"

namespace tessera {
namespace {

std::shared_ptr<PXImageFramebufferCache> pool() { return PXImageContext::sharedFramebufferCache(); }

// Sizes no other test uses, so each test starts with no idle framebuffers of its kind.
ui::Size uniqueSize() {
  // Kept across calls: the first call gives 12 x 7, the second 13 x 7.
  static double next = 11;
  next += 1;
  return ui::Size{next, 7};
}

void fill(const std::shared_ptr<PXImageFramebuffer>& framebuffer, float red) {
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    framebuffer->activateFramebuffer();
    glClearColor(red, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
  });
}

TEST(PXImageFramebufferCacheTest, KeysNameSizeOptionsAndKind) {
  // The last argument changes only the ending: -NOFB keeps texture-only entries apart from full
  // ones of equal size and options.
  EXPECT_EQ(PXImageFramebufferCache::hashForSize({720, 1280}, GPUTextureOptions(), false),
            "720.0x1280.0-9729:9729:33071:33071:6408:32993:5121");
  EXPECT_EQ(PXImageFramebufferCache::hashForSize({720, 1280}, GPUTextureOptions(), true),
            "720.0x1280.0-9729:9729:33071:33071:6408:32993:5121-NOFB");
}

TEST(PXImageFramebufferCacheTest, UnlockedFramebuffersAreReusedLastInFirstOut) {
  ui::Size size = uniqueSize();
  auto a = pool()->fetchFramebufferForSize(size, false);
  auto b = pool()->fetchFramebufferForSize(size, false);
  EXPECT_NE(a, b);  // a is still locked
  EXPECT_EQ(a->framebufferReferenceCount(), 1u);
  a->unlock();
  b->unlock();
  // b was returned last, so it comes out first, then a. The third fetch finds nothing idle and
  // must get a new framebuffer.
  auto first = pool()->fetchFramebufferForSize(size, false);
  auto second = pool()->fetchFramebufferForSize(size, false);
  EXPECT_EQ(first, b);
  EXPECT_EQ(second, a);
  auto third = pool()->fetchFramebufferForSize(size, false);
  EXPECT_NE(third, a);
  EXPECT_NE(third, b);
}

TEST(PXImageFramebufferCacheTest, OnlyTheSameKindIsHandedOut) {
  ui::Size size = uniqueSize();
  GPUTextureOptions nearest;
  nearest.minFilter = nearest.magFilter = GL_NEAREST;
  struct Case {
    const char* name;
    GPUTextureOptions options;
    bool onlyTexture;
  } others[] = {{"texture only", GPUTextureOptions(), true}, {"other options", nearest, false}};
  auto full = pool()->fetchFramebufferForSize(size, false);
  full->unlock();
  // full stays idle throughout the loop, so a lookup that ignored the options or the kind would
  // hand it out here.
  for (const Case& c : others) {
    auto other = pool()->fetchFramebufferForSize(size, c.options, c.onlyTexture);
    EXPECT_NE(other, full) << c.name;
    EXPECT_EQ(other->missingFramebuffer(), c.onlyTexture) << c.name;
    other->unlock();
  }
  EXPECT_EQ(pool()->fetchFramebufferForSize(size, false), full);
}

TEST(PXImageFramebufferCacheTest, MemoryWarningEmptiesThePool) {
  ui::Size size = uniqueSize();
  auto idle = pool()->fetchFramebufferForSize(size, false);
  auto out = pool()->fetchFramebufferForSize(size, false);
  idle->unlock();
  foundation::NotificationCenter::defaultCenter()->post(ui::kApplicationDidReceiveMemoryWarningNotification);
  auto fresh = pool()->fetchFramebufferForSize(size, false);
  // idle still owns the old object, so a new framebuffer cannot reuse its address and blur this
  // comparison.
  EXPECT_NE(fresh, idle);
  // A framebuffer that was out during the purge comes back normally.
  out->unlock();
  // fresh is still locked, so out is the one idle framebuffer of this size.
  EXPECT_EQ(pool()->fetchFramebufferForSize(size, false), out);
}

TEST(PXImageFramebufferCacheTest, FramebufferWithoutCountingStaysOut) {
  ui::Size size = uniqueSize();
  auto pinned = pool()->fetchFramebufferForSize(size, false);
  pinned->disableReferenceCounting();
  // With counting on, the first of these unlocks would already return it to the pool; here the
  // count stays at 1.
  for (int i = 0; i < 3; ++i) pinned->unlock();
  EXPECT_EQ(pinned->framebufferReferenceCount(), 1u);
  EXPECT_NE(pool()->fetchFramebufferForSize(size, false), pinned);
}

TEST(PXImageFramebufferCacheTest, UnbalancedUnlocksAreCaughtAndFileNothingTwice) {
  struct Case {
    const char* name;
    // Runs when the framebuffer is already idle with a count of zero. The second case goes 0, 1, 0
    // and so reaches the return to the pool again.
    std::function<void(PXImageFramebuffer&)> misuse;
    const char* logged;
  } cases[] = {
      {"unlocked once too often", [](PXImageFramebuffer& f) { f.unlock(); }, "unlocked more often than locked"},
      {"locked and unlocked while idle",
       [](PXImageFramebuffer& f) {
         f.lock();
         f.unlock();
       },
       "returned to the pool twice"},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    ui::Size size = uniqueSize();
    auto framebuffer = pool()->fetchFramebufferForSize(size, false);
    framebuffer->unlock();
    c.misuse(*framebuffer);
    auto once = pool()->fetchFramebufferForSize(size, false);
    // Had the misuse filed the framebuffer twice, this fetch would return it again while once
    // still holds it.
    auto twice = pool()->fetchFramebufferForSize(size, false);
    EXPECT_EQ(once, framebuffer) << c.name;
    EXPECT_NE(twice, framebuffer) << c.name;  // handed out to one user only
    EXPECT_TRUE(log.contains(c.logged)) << c.name;
  }
}

TEST(PXImageFramebufferTest, CapturedImageKeepsItsPixelsAndItsFramebuffer) {
  ui::Size size{3, 2};
  GPUTextureOptions nearest;
  nearest.minFilter = nearest.magFilter = GL_NEAREST;
  auto framebuffer = pool()->fetchFramebufferForSize(size, nearest, false);
  fill(framebuffer, 1.0f);
  framebuffer->lock();  // the capture lock the image takes over
  ui::Image image = framebuffer->newCGImageFromFramebufferContents();
  // The count goes from 2 to 1: the lock left belongs to the image and keeps the framebuffer out
  // of the pool.
  framebuffer->unlock();  // the producer's own lock
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.pixelWidth(), 3);
  EXPECT_EQ(image.pixelHeight(), 2);
  EXPECT_EQ(image.alpha(), ui::ImageAlpha::Premultiplied);

  // While the image lives its framebuffer is not in the pool, and drawing
  // elsewhere does not touch the image.
  auto other = pool()->fetchFramebufferForSize(size, nearest, false);
  EXPECT_NE(other, framebuffer);
  fill(other, 0.0f);
  // Column 2, row 1 is the last pixel of the 3 x 2 image, given as red, green, blue, alpha.
  EXPECT_EQ(test::at(image, 2, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  other->unlock();

  // Releasing the image hands its lock back: the framebuffer is the last
  // one returned, so the next fetch takes it.
  image = ui::Image();
  EXPECT_EQ(pool()->fetchFramebufferForSize(size, nearest, false), framebuffer);
}

TEST(PXImageFramebufferTest, ByteBufferHoldsTheFirstRowFirstInBlueGreenRedAlpha) {
  auto framebuffer = pool()->fetchFramebufferForSize(uniqueSize(), false);
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    framebuffer->activateFramebuffer();
    // Clears the whole framebuffer before the scissor is on, so the rows below the painted one
    // have a known value.
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);  // paint row 0 only
    // The box may be wider than the framebuffer; it only has to cover the full width of row 0.
    glScissor(0, 0, 100, 1);
    glClearColor(0.2f, 0.4f, 0.6f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // The scissor test is context state and would otherwise clip later clears made in the same
    // context.
    glDisable(GL_SCISSOR_TEST);
  });
  const uint8_t* bytes = framebuffer->byteBuffer();
  ASSERT_NE(bytes, nullptr);
  EXPECT_EQ(framebuffer->bytesPerRow(), static_cast<uint64_t>(framebuffer->size().width) * 4);
  // Blue comes first: 0.6 x 255 = 153, then green 0.4 x 255 = 102, red 0.2 x 255 = 51 and alpha
  // 255.
  EXPECT_EQ((std::array<uint8_t, 4>{bytes[0], bytes[1], bytes[2], bytes[3]}),
            (std::array<uint8_t, 4>{153, 102, 51, 255}));
  const uint8_t* secondRow = bytes + framebuffer->bytesPerRow();
  // Byte 2 is red: 51 in the painted row, 0 in this one, so a flipped row order or a wrong stride
  // would show.
  EXPECT_EQ(secondRow[2], 0);
  framebuffer->unlock();
}

}  // namespace
}  // namespace tessera
