// The still picture: uploaded once, pushed on request as a still (indefinite
// time), one push in flight at most, scaled to fit a texture or to
// power-of-two sides with mipmaps, and its texture back in the pool when it
// goes.
#include "imaging/pipeline/PXImagePicture.h"

#include <gtest/gtest.h>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Url.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using test::at;
using test::TestSink;

// Bounds the semaphore waits, so a push that never completes ends in a failed check instead of a
// hung run.
constexpr double kWaitSeconds = 20.0;

// Holds the processing queue until released, so that a push stays in flight.
class QueueBlocker {
 public:
  QueueBlocker() {
    // The block captures copies of the shared pointers, so the semaphores stay alive even if it
    // outlasts the blocker.
    performAsyncOnProcessingQueue([gate = gate_, entered = entered_] {
      entered->signal();
      gate->wait(kWaitSeconds);
    });
    // Returning only once the block is running ensures that work queued afterwards waits behind
    // it.
    entered_->wait(kWaitSeconds);
  }
  // Opens the gate on every way out of the scope, including an ASSERT that leaves the test early.
  ~QueueBlocker() { release(); }
  void release() {
    // An explicit release() is followed by the one in the destructor; the flag keeps the gate at a
    // single signal.
    if (released_) return;
    released_ = true;
    gate_->signal();
  }

 private:
  std::shared_ptr<dispatch::Semaphore> gate_ = std::make_shared<dispatch::Semaphore>(0);
  std::shared_ptr<dispatch::Semaphore> entered_ = std::make_shared<dispatch::Semaphore>(0);
  bool released_ = false;
};

// Pushes and waits for the push to finish.
void pushAndWait(PXImagePicture& picture) {
  // Callers read their sinks right after this, so the completion must come after the targets have
  // had the frame. A failed ASSERT leaves only this helper; the calling test goes on.
  dispatch::Semaphore done(0);
  ASSERT_TRUE(picture.processImageWithCompletionHandler([&done] { done.signal(); }));
  ASSERT_TRUE(done.wait(kWaitSeconds));
}

TEST(PXImagePictureTest, EachPushHandsEveryTargetTheStillInOrder) {
  const ui::Image image = test::numberedImage(4, 3);
  auto picture = PXImagePicture::createWithImage(image);
  auto journal = std::make_shared<std::vector<std::string>>();
  auto first = std::make_shared<TestSink>("first", journal);
  auto second = std::make_shared<TestSink>("second", journal);
  picture->addTarget(first, 0);
  picture->addTarget(second, 1);
  EXPECT_FALSE(picture->hasProcessedImage());
  journal->clear();

  pushAndWait(*picture);
  EXPECT_TRUE(picture->hasProcessedImage());
  // The picture's framebuffer is not counted while the picture lives; the
  // lock counts in the journal are left out.
  std::vector<std::string> calls;
  // Cuts "first framebuffer 0 locks 2" to "first framebuffer 0". A line without " locks" stays
  // whole, because find gives npos and substr then takes everything.
  for (const std::string& line : *journal) calls.push_back(line.substr(0, line.find(" locks")));
  // Unlike a TestImageSource push, the picture finishes with one target, frame included, before it
  // turns to the next.
  EXPECT_EQ(calls, (std::vector<std::string>{"first size 0 4x3", "first framebuffer 0", "first frame 0",
                                             "second size 1 4x3", "second framebuffer 1", "second frame 1"}));
  EXPECT_TRUE(first->lastTime.isIndefinite());
  EXPECT_EQ(picture->outputImageSize(), (ui::Size{4, 3}));
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) EXPECT_EQ(at(first->lastFrame, x, y), at(image, x, y)) << x << "," << y;
  }

  // Pushed again once the first push has finished: a second frame.
  pushAndWait(*picture);
  EXPECT_EQ(first->frames, 2);
  EXPECT_EQ(second->frames, 2);
}

TEST(PXImagePictureTest, APushWhileOneIsInFlightIsRefused) {
  auto picture = PXImagePicture::createWithImage(test::solidImage(2, 2, {10, 20, 30, 255}));
  auto sink = std::make_shared<TestSink>();
  picture->addTarget(sink, 0);

  dispatch::Semaphore done(0);
  {
    QueueBlocker blocker;
    EXPECT_TRUE(picture->processImageWithCompletionHandler([&done] { done.signal(); }));
    bool refusedCompletionRan = false;
    // A refused push returns false and drops its completion, so a caller must not wait for it.
    EXPECT_FALSE(picture->processImageWithCompletionHandler([&] { refusedCompletionRan = true; }));
    // Refused because a push is in flight, not because the handler is null: a null handler is
    // accepted when the picture is idle.
    EXPECT_FALSE(picture->processImageWithCompletionHandler(nullptr));
    blocker.release();
    ASSERT_TRUE(done.wait(kWaitSeconds));
    // Lets the work already queued run, so that a completion wrongly queued by a refused push
    // would have set the flag by now.
    performSyncOnProcessingQueue([] {});
    EXPECT_FALSE(refusedCompletionRan);
  }
  EXPECT_EQ(sink->frames, 1);
  // The finished push must have reopened the gate, or the ASSERT in pushAndWait would fail here.
  pushAndWait(*picture);
  EXPECT_EQ(sink->frames, 2);
}

TEST(PXImagePictureTest, ATargetAddedAfterAPushGetsThePictureAtOnce) {
  auto picture = PXImagePicture::createWithImage(test::numberedImage(3, 2));
  pushAndWait(*picture);

  auto late = std::make_shared<TestSink>();
  picture->addTarget(late, 1);
  // No wait is needed: the frame is delivered within addTarget itself.
  EXPECT_EQ(late->frames, 1);
  EXPECT_TRUE(late->lastTime.isIndefinite());
  EXPECT_EQ(late->lastSize, (ui::Size{3, 2}));
  EXPECT_EQ(at(late->lastFrame, 2, 1), at(test::numberedImage(3, 2), 2, 1));

  // Clearing the targets forgets the push: the next target waits for one.
  picture->removeAllTargets();
  EXPECT_FALSE(picture->hasProcessedImage());
  auto next = std::make_shared<TestSink>();
  picture->addTarget(next, 0);
  EXPECT_EQ(next->frames, 0);
  pushAndWait(*picture);
  EXPECT_EQ(next->frames, 1);
}

TEST(PXImagePictureTest, SmoothScalingUploadsPowerOfTwoSidesWithMipmaps) {
  const std::array<uint8_t, 4> colour{200, 100, 50, 255};
  auto picture = PXImagePicture::createWithImage(test::solidImage(300, 200, colour), true);
  EXPECT_TRUE(picture->shouldSmoothlyScaleOutput());
  auto sink = std::make_shared<TestSink>();
  picture->addTarget(sink, 0);
  pushAndWait(*picture);
  // Targets are told the picture's own 300x200, while the texture behind it has sides rounded up
  // to powers of two: 300 to 512 and 200 to 256.
  EXPECT_EQ(sink->lastSize, (ui::Size{300, 200}));
  EXPECT_EQ(picture->outputImageSize(), (ui::Size{300, 200}));
  ASSERT_EQ(sink->lastFrame.pixelWidth(), 512);
  ASSERT_EQ(sink->lastFrame.pixelHeight(), 256);
  // The last texel has the picture's colour, so the image is stretched over the whole texture and
  // not padded at the edges.
  EXPECT_EQ(at(sink->lastFrame, 511, 255), colour);

  // Drawn much smaller, the picture samples its mipmaps: a texture without
  // them would sample as black.
  auto filter = PXImageFilter::create();
  // The filter gets its size and its sink before it is attached: the picture has already been
  // pushed, so attaching draws through the filter at once, and `small` has its frame without
  // another push. Going from 512x256 to 9x6 shrinks the sides about 57 and 43 times.
  filter->forceProcessingAtSize(ui::Size{9, 6});
  auto small = std::make_shared<TestSink>();
  filter->addTarget(small);
  picture->addTarget(filter, 0);
  ASSERT_EQ(small->lastFrame.pixelWidth(), 9);
  EXPECT_EQ(at(small->lastFrame, 4, 3), colour);
}

TEST(PXImagePictureTest, APictureLargerThanATextureIsScaledDownOnce) {
  const double limit = PXImageContext::maximumTextureSizeForThisDevice();
  // A quarter wider than the limit: with a limit of 4096 the width is 5120, and the 4 rows shrink
  // by the same factor to 4 * 4096 / 5120 = 3.2.
  const int width = static_cast<int>(limit * 1.25);
  std::vector<uint8_t> pixels;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < width; ++x) {
      // Only red differs between the halves, 40 on the left and 220 on the right, so one channel
      // tells which half a sample came from.
      pixels.insert(pixels.end(), {static_cast<uint8_t>(x < width / 2 ? 40 : 220), 90, 160, 255});
    }
  }
  auto picture = PXImagePicture::createWithImage(ui::Image::fromRGBA(width, 4, std::move(pixels)));
  const ui::Size expected{limit, 4 * limit / width};  // 3.2 rows
  EXPECT_EQ(picture->outputImageSize(), expected);

  auto sink = std::make_shared<TestSink>();
  picture->addTarget(sink, 0);
  pushAndWait(*picture);
  // The reported size keeps the fraction, 3.2 rows, while the texture can only have whole ones,
  // here 3.
  EXPECT_EQ(sink->lastSize, expected);
  ASSERT_EQ(sink->lastFrame.pixelWidth(), static_cast<int>(limit));
  ASSERT_EQ(sink->lastFrame.pixelHeight(), 3);
  // Stretched, not cropped: the left half stays dark, the right half light.
  EXPECT_EQ(at(sink->lastFrame, 10, 1)[0], 40);
  EXPECT_EQ(at(sink->lastFrame, static_cast<int>(limit) - 10, 1)[0], 220);
}

TEST(PXImagePictureTest, UndecodableOrMissingImagesGiveAnEmptyPicture) {
  // Must exist before the pictures are made, since decoding fails, and is logged, while they are
  // created.
  test::LogCapture log;
  // Four ways to end up without pixels: bytes that do not decode, a path with no file, and a null
  // image without and with smooth scaling.
  std::vector<std::shared_ptr<PXImagePicture>> pictures{
      PXImagePicture::createWithData({0x89, 'P', 'N', 'G', 1, 2, 3}),
      PXImagePicture::createWithURL(foundation::Url::fileUrlWithPath("/nonexistent/picture.png")),
      PXImagePicture::createWithImage(ui::Image()),
      PXImagePicture::createWithImage(ui::Image(), true),
  };
  EXPECT_TRUE(log.contains("Cannot decode"));
  EXPECT_TRUE(log.contains("/nonexistent/picture.png"));
  for (const auto& picture : pictures) {
    EXPECT_EQ(picture->outputImageSize(), (ui::Size{0, 0}));
    auto sink = std::make_shared<TestSink>();
    picture->addTarget(sink, 0);
    pushAndWait(*picture);
    // An empty picture still takes a push, runs the completion and delivers a frame, of size 0x0,
    // so a caller waiting on it is not left hanging.
    EXPECT_EQ(sink->frames, 1);
    EXPECT_EQ(sink->lastSize, (ui::Size{0, 0}));
  }
}

TEST(PXImagePictureTest, PicturesFromAFileAndFromItsDataMatchTheImage) {
  const ui::Image image = test::numberedImage(5, 4);
  // PNG is lossless, so the pixels read back from the file or from memory can be compared exactly.
  const std::string path = test::homePath() + "/picture.png";
  ASSERT_TRUE(image.writePNG(path));
  for (const auto& picture : {PXImagePicture::createWithURL(foundation::Url::fileUrlWithPath(path)),
                              PXImagePicture::createWithData(image.pngData())}) {
    auto sink = std::make_shared<TestSink>();
    picture->addTarget(sink, 0);
    pushAndWait(*picture);
    ASSERT_EQ(sink->lastFrame.pixelWidth(), 5);
    EXPECT_EQ(at(sink->lastFrame, 4, 3), at(image, 4, 3));
  }
}

TEST(PXImagePictureTest, ReplacingASubimageChangesOnlyItsRectangle) {
  const ui::Image image = test::numberedImage(4, 3);
  auto picture = PXImagePicture::createWithImage(image);
  auto sink = std::make_shared<TestSink>();
  picture->addTarget(sink, 0);

  const std::array<uint8_t, 4> patch{7, 8, 9, 255};
  // Fractions of the origin are dropped: (1.6, 1.2) becomes (1, 1), so the 2x1 patch covers
  // columns 1 and 2 of row 1. Rounding 1.6 to 2 would shift it to columns 2 and 3.
  picture->replaceTextureWithSubimage(test::solidImage(2, 1, patch), ui::Rect{{1.6, 1.2}, {2.0, 1.0}});
  pushAndWait(*picture);
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 4; ++x) {
      const bool inside = y == 1 && (x == 1 || x == 2);
      EXPECT_EQ(at(sink->lastFrame, x, y), inside ? patch : at(image, x, y)) << x << "," << y;
    }
  }

  // A rectangle that does not match the image, or leaves the texture, is
  // refused rather than read past the image's pixels.
  test::LogCapture log;
  // The rectangle needs 4 * 3 = 12 pixels, but the image has only 4.
  picture->replaceTextureWithSubimage(test::solidImage(2, 2, {0, 0, 0, 255}), ui::Rect{{0, 0}, {4, 3}});
  // Here the sizes match, but columns 3 and 4 are asked for and the texture ends at column 3.
  picture->replaceTextureWithSubimage(test::solidImage(2, 2, {0, 0, 0, 255}), ui::Rect{{3, 0}, {2, 2}});
  // Each refusal logs exactly one line.
  EXPECT_EQ(log.lines().size(), 2u);
  pushAndWait(*picture);
  // Both refused rectangles start at one of these two pixels, so a partial write would show here.
  EXPECT_EQ(at(sink->lastFrame, 0, 0), at(image, 0, 0));
  EXPECT_EQ(at(sink->lastFrame, 3, 0), at(image, 3, 0));

  // The whole-image form starts at the origin.
  picture->replaceTextureWithSubCGImage(test::solidImage(1, 1, patch));
  pushAndWait(*picture);
  EXPECT_EQ(at(sink->lastFrame, 0, 0), patch);
}

// Replacing part of the picture leaves the push gate alone: it must not let a
// second push through while one is in flight.
TEST(PXImagePictureTest, ReplacingKeepsOnePushInFlightAtMost) {
  auto picture = PXImagePicture::createWithImage(test::solidImage(2, 2, {1, 2, 3, 255}));
  picture->replaceTextureWithSubimage(test::solidImage(2, 2, {4, 5, 6, 255}));
  // Declared after the picture, so destroyed before it: the gate opens while the picture still
  // exists, and the accepted push can then run.
  QueueBlocker blocker;
  EXPECT_TRUE(picture->processImageWithCompletionHandler(nullptr));
  EXPECT_FALSE(picture->processImageWithCompletionHandler(nullptr));
}

TEST(PXImagePictureTest, ProcessingUpToAFilterHandsBackItsFrame) {
  auto picture = PXImagePicture::createWithImage(test::numberedImage(4, 3));
  auto filter = PXImageFilter::create();
  // The filter has to be attached first, since its frame comes from the picture's push.
  picture->addTarget(filter, 0);
  dispatch::Semaphore done(0);
  ui::Image result;
  ASSERT_TRUE(picture->processImageUpToFilter(filter, [&](const ui::Image& image) {
    // Stored before the signal, so the test thread sees the finished image once its wait returns.
    result = image;
    done.signal();
  }));
  ASSERT_TRUE(done.wait(kWaitSeconds));
  ASSERT_FALSE(result.isNull());
  EXPECT_EQ(at(result, 3, 2), at(test::numberedImage(4, 3), 3, 2));
}

TEST(PXImagePictureTest, ItsTextureReturnsToThePoolWhenItGoes) {
  auto picture = PXImagePicture::createWithImage(test::numberedImage(6, 5), true);
  // Both sides round up, 6 to 8 and 5 to 8. This pointer is kept to recognise the object later; it
  // does not stop the texture from going back to the pool, which does not go by shared_ptr owners.
  std::shared_ptr<PXImageFramebuffer> texture = picture->framebufferForOutput();
  ASSERT_TRUE(texture);
  EXPECT_EQ(texture->size(), (ui::Size{8, 8}));
  picture.reset();
  // Waits for work already on the processing queue, so a return to the pool queued by the
  // picture's release is done before the fetch.
  performSyncOnProcessingQueue([] {});

  auto cache = PXImageContext::sharedFramebufferCache();
  std::shared_ptr<PXImageFramebuffer> fetched = cache->fetchFramebufferForSize(ui::Size{8, 8}, true);
  EXPECT_EQ(fetched, texture);
  // Counting is off while the picture owns the texture and has to be on again in the pool;
  // otherwise the fetch would not show as one lock.
  EXPECT_EQ(fetched->framebufferReferenceCount(), 1u);  // counted again
  // Balances the fetch, so the texture is free again for later users of the shared cache.
  fetched->unlock();
}

}  // namespace
}  // namespace tessera
