// Raw data input and output on the real GL context: bytes in and out, byte
// orders, lazy reading, pixel look-up, held framebuffers and dropped pushes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageRawDataInput.h"
#include "imaging/pipeline/PXImageRawDataOutput.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

using test::TestImageSource;
using test::TestSink;

constexpr int kRawWidth = 5;  // rows of RGB bytes are not a multiple of four
constexpr int kRawHeight = 3;
const ui::Size kSize{kRawWidth, kRawHeight};

// Pixel (x, y) as R, G, B, A: every pixel and channel differs.
std::array<uint8_t, 4> rgbaAt(int x, int y) {
  return {static_cast<uint8_t>(10 + x * 40), static_cast<uint8_t>(20 + y * 70), static_cast<uint8_t>(x * 3 + y * 17 + 1),
          static_cast<uint8_t>(250 - x - y * 5)};
}

// The picture in `order` ("RGBA", "BGRA" or "RGB"), rows from the top.
std::vector<uint8_t> pictureBytes(const std::string& order) {
  std::vector<uint8_t> bytes;
  for (int y = 0; y < kRawHeight; ++y) {
    for (int x = 0; x < kRawWidth; ++x) {
      auto p = rgbaAt(x, y);
      for (char channel : order) bytes.push_back(p[std::string("RGBA").find(channel)]);
    }
  }
  return bytes;
}

// Runs the processing queue's pending work.
void drainProcessingQueue() { performSyncOnProcessingQueue([] {}); }

TEST(PXImageRawDataTest, BytesRoundTripPixelExactInEveryByteOrder) {
  struct Case {
    const char* in;
    uint32_t format;
    bool bgraOut;
    const char* out;
  };
  const Case cases[] = {
      {"RGBA", GL_RGBA, false, "RGBA"}, {"BGRA", GL_BGRA_EXT, true, "BGRA"}, {"BGRA", GL_BGRA_EXT, false, "RGBA"},
      {"RGBA", GL_RGBA, true, "BGRA"},  {"RGB", GL_RGB, false, "RGBA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " -> " + c.out);
    std::vector<uint8_t> in = pictureBytes(c.in);
    auto input = PXImageRawDataInput::create(in.data(), kSize, c.format);
    auto output = PXImageRawDataOutput::create(kSize, c.bgraOut);
    input->addTarget(output);

    // The way the histogram filter reads: inside the new-frame notice, on
    // the processing queue, where the read runs inline.
    std::vector<uint8_t> read;
    output->setNewFrameAvailableBlock([&] {
      const uint8_t* bytes = output->rawBytesForImage();
      if (bytes) read.assign(bytes, bytes + kRawWidth * kRawHeight * 4);
    });
    input->processData();
    drainProcessingQueue();

    std::vector<uint8_t> expected = pictureBytes(c.out);
    if (std::string(c.in) == "RGB") {
      for (size_t i = 3; i < expected.size(); i += 4) expected[i] = 255;
    }
    EXPECT_EQ(read, expected);
  }
}

TEST(PXImageRawDataTest, ReadsLazilyOncePerFrameAndLooksPixelsUpFromTheTopLeft) {
  std::vector<uint8_t> in = pictureBytes("BGRA");
  auto input = PXImageRawDataInput::create(in.data(), kSize);
  auto output = PXImageRawDataOutput::create(kSize, true);
  input->addTarget(output);
  input->processDataForTimestamp(media::MediaTime::make(3, 30));
  drainProcessingQueue();

  const uint8_t* first = output->rawBytesForImage();
  ASSERT_NE(first, nullptr);
  std::vector<uint8_t> firstCopy(first, first + in.size());
  // A second read of the same frame draws nothing new: with the input given
  // back after the first draw, a second draw would come out black.
  std::vector<uint8_t> black(in.size(), 0);
  input->updateDataFromBytes(black.data(), kSize);
  const uint8_t* second = output->rawBytesForImage();
  EXPECT_EQ(second, first);
  EXPECT_EQ(std::vector<uint8_t>(second, second + in.size()), firstCopy);

  struct Case {
    ui::Point location;
    int x, y;
  };
  const Case cases[] = {{{0, 0}, 0, 0},       {{4, 2}, 4, 2},      {{2.7, 1.2}, 2, 1},
                        {{-3, -8}, 0, 0},      {{99, 1}, 4, 1},     {{1, 99}, 1, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.location.x << ", " << c.location.y);
    GPUByteColorVector color = output->colorAtLocation(c.location);
    auto expected = rgbaAt(c.x, c.y);
    EXPECT_EQ(color.red, expected[0]);
    EXPECT_EQ(color.green, expected[1]);
    EXPECT_EQ(color.blue, expected[2]);
    EXPECT_EQ(color.alpha, expected[3]);
  }
}

TEST(PXImageRawDataTest, APushWhileOneIsPendingIsDropped) {
  std::vector<uint8_t> in = pictureBytes("BGRA");
  auto input = PXImageRawDataInput::create(in.data(), kSize);
  auto sink = std::make_shared<TestSink>();
  input->addTarget(sink);

  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  performAsyncOnProcessingQueue([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return release; });
  });
  input->processData();
  input->processData();
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  drainProcessingQueue();
  EXPECT_EQ(sink->frames, 1);

  // Once the push has run, the same texture can be pushed again.
  input->processData();
  drainProcessingQueue();
  EXPECT_EQ(sink->frames, 2);
  EXPECT_EQ(test::at(sink->lastFrame, 4, 2), rgbaAt(4, 2));
}

TEST(PXImageRawDataTest, AHeldFramebufferKeepsItsBytesAndAnUnreadFrameReturnsToThePool) {
  auto output = PXImageRawDataOutput::create(ui::Size{2, 2}, false);
  auto source = TestImageSource::create(test::solidImage(2, 2, {200, 0, 0, 255}));
  source->addTarget(output);

  output->lockFramebufferForReading();
  source->push();
  EXPECT_EQ(output->bytesPerRowInOutput(), 0u);  // drawn only when read
  const uint8_t* held = output->rawBytesForImage();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(output->bytesPerRowInOutput(), 8u);

  source->setImage(test::solidImage(2, 2, {0, 0, 200, 255}));
  source->push();
  auto unread = source->lastFramebuffer();
  source->setImage(test::solidImage(2, 2, {0, 200, 0, 255}));
  source->push();
  drainProcessingQueue();
  // The frame replaced before anyone read it went back to the pool.
  EXPECT_EQ(unread->framebufferReferenceCount(), 0u);

  const uint8_t* latest = output->rawBytesForImage();
  ASSERT_NE(latest, nullptr);
  EXPECT_NE(latest, held);
  EXPECT_EQ(latest[1], 200);
  // The held framebuffer still has the first frame's bytes.
  EXPECT_EQ(held[0], 200);
  EXPECT_EQ(held[1], 0);

  output->unlockFramebufferAfterReading();
  EXPECT_EQ(output->bytesPerRowInOutput(), 0u);
}

}  // namespace
}  // namespace tessera
