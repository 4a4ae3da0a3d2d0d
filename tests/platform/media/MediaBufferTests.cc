// Time stamps, pixel and sample buffers, and the CPU colour conversions.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelConversion.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::media {
namespace {

TEST(MediaTimeTest, ArithmeticAndOrderAcrossTimescales) {
  const MediaTime third = MediaTime::make(1, 3), half = MediaTime::make(1, 2);
  struct Case {
    MediaTime got;
    MediaTime want;
  };
  // The sums are worked out on a common scale: 1/3 + 1/2 becomes 2/6 + 3/6. In the fourth to
  // eighth cases an operand that is not a number decides the result: infinity absorbs a number,
  // opposite infinities cancel to invalid, and invalid and indefinite carry through.
  const Case cases[] = {
      {third + half, MediaTime::make(5, 6)},
      {half - third, MediaTime::make(1, 6)},
      {MediaTime::make(30, 30) + MediaTime::make(44100, 44100), MediaTime::make(2, 1)},
      {MediaTime::positiveInfinity() + third, MediaTime::positiveInfinity()},
      {third - MediaTime::positiveInfinity(), MediaTime::negativeInfinity()},
      {MediaTime::positiveInfinity() + MediaTime::negativeInfinity(), MediaTime::invalid()},
      {MediaTime::invalid() + third, MediaTime::invalid()},
      {MediaTime::indefinite() + third, MediaTime::indefinite()},
      // Timescales whose common multiple does not fit fall back to the larger one.
      {MediaTime::make(1, 1000000007) + MediaTime::make(1, 999999937), MediaTime::make(2, 1000000007)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MediaTime::compare(c.got, c.want), 0) << c.got.description() << " vs " << c.want.description();
    // Comparing by order is not enough, so the flags must match too. The rounding bit is masked
    // out because the expected values are made directly and never rounded, while the sum of the
    // two large timescales may be.
    EXPECT_EQ(c.got.flags & ~MediaTime::kHasBeenRounded, c.want.flags);
  }

  // Order: invalid < -inf < numbers < +inf < indefinite; equal instants on
  // different scales are equal.
  const MediaTime ordered[] = {MediaTime::invalid(), MediaTime::negativeInfinity(), MediaTime::make(-1, 1),
                               MediaTime::make(1, 3), MediaTime::make(1, 2), MediaTime::positiveInfinity(),
                               MediaTime::indefinite()};
  // Checking neighbours is enough, since the order of the rest follows from them.
  for (size_t i = 0; i + 1 < std::size(ordered); ++i) EXPECT_LT(ordered[i], ordered[i + 1]) << i;
  EXPECT_EQ(MediaTime::make(15, 30), MediaTime::make(1, 2));

  EXPECT_DOUBLE_EQ(MediaTime::make(3, 4).seconds(), 0.75);
  EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
  EXPECT_TRUE(std::isinf(MediaTime::negativeInfinity().seconds()));
  // A timescale of zero would mean a division by zero, so such a time is invalid from the start.
  EXPECT_FALSE(MediaTime::make(1, 0).isValid());

  // A third of a second is 3.33 tenths; the value becomes 3 and the flag records that the
  // conversion lost something.
  MediaTime rounded = MediaTime::make(1, 3).convertScale(10);
  EXPECT_EQ(rounded.value, 3);
  EXPECT_TRUE(rounded.flags & MediaTime::kHasBeenRounded);
  EXPECT_EQ(MediaTime::fromSeconds(0.5, 600), MediaTime::make(300, 600));
}

TEST(PixelBufferTest, LayoutOfEachFormat) {
  struct Case {
    PixelFormat format;
    int width, height;
    size_t planes;
    size_t stride0, stride1;
    int planeWidth1, planeHeight1;
  };
  // The second stride of the biplanar format equals the first although the plane is half as wide:
  // 640 columns of Cb/Cr pairs take 1280 bytes. BGRA has no planes, so queries about plane 1 give
  // zeros.
  const Case cases[] = {
      {PixelFormat::kBGRA32, 5, 3, 0, 20, 0, 0, 0},
      {PixelFormat::kYUV420BiPlanarVideoRange, 1280, 720, 2, 1280, 1280, 640, 360},
      // Odd sizes: the chroma plane covers the last column and row; rows are padded to 4 bytes.
      {PixelFormat::kYUV420BiPlanarFullRange, 7, 5, 2, 8, 8, 4, 3},
      // Three planes packed back to back: one read-back fills them all.
      {PixelFormat::kYUV420PlanarVideoRange, 720, 1280, 3, 720, 360, 360, 640},
      {PixelFormat::kYUV420PlanarVideoRange, 7, 5, 3, 8, 4, 4, 3},
  };
  for (const Case& c : cases) {
    auto buffer = PixelBuffer::create(c.format, c.width, c.height);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->planeCount(), c.planes);
    // BGRA reports no planes, so its stride is asked of the buffer itself: 5 pixels of 4 bytes are
    // 20.
    EXPECT_EQ(buffer->isPlanar() ? buffer->bytesPerRowOfPlane(0) : buffer->bytesPerRow(), c.stride0);
    EXPECT_EQ(buffer->bytesPerRowOfPlane(1), c.stride1);
    EXPECT_EQ(buffer->widthOfPlane(1), c.planeWidth1);
    EXPECT_EQ(buffer->heightOfPlane(1), c.planeHeight1);
    if (c.planes > 0) {
      // A new YUV buffer is black in its range, not green.
      const size_t last = c.planes - 1;
      EXPECT_EQ(buffer->baseAddressOfPlane(0)[0], c.format == PixelFormat::kYUV420BiPlanarFullRange ? 0 : 16);
      EXPECT_EQ(buffer->baseAddressOfPlane(last)[0], 128);
      // Plane 1 begins right behind the luma rows, padding included: in the 7x5 cases at 8 * 5 =
      // 40.
      EXPECT_EQ(buffer->baseAddressOfPlane(1), buffer->baseAddress() + buffer->bytesPerRowOfPlane(0) * c.height);
      // The last plane ends where the data ends. The biplanar 7x5 buffer has 40 + 8 * 3 = 64
      // bytes, the one with three planes 40 + 4 * 3 + 4 * 3, also 64.
      EXPECT_EQ(buffer->baseAddressOfPlane(last) + buffer->bytesPerRowOfPlane(last) * c.planeHeight1,
                buffer->baseAddress() + buffer->dataSize());
    }
  }
  // Creation reports bad sizes by returning null: zero, negative, or a side that is too large.
  EXPECT_FALSE(PixelBuffer::create(PixelFormat::kBGRA32, 0, 10));
  EXPECT_FALSE(PixelBuffer::create(PixelFormat::kBGRA32, 10, -1));
  EXPECT_FALSE(PixelBuffer::create(PixelFormat::kBGRA32, 100000, 10));
}

TEST(PixelBufferTest, WrappedBytesAreReleasedOnceAndPoolsRecycle) {
  int releases = 0;
  {
    auto* bytes = new uint8_t[4 * 4 * 3];
    // The buffer does not own foreign bytes; it runs this block when it is done with them. The
    // counter lies outside the scope so that it can be read after the buffer is gone.
    auto buffer = PixelBuffer::createWithBytes(4, 3, bytes, 16, [&releases, bytes] {
      ++releases;
      delete[] bytes;
    });
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer->baseAddress(), bytes);
    // A row of 4 BGRA pixels needs 16 bytes. The refused call must leave the bytes alone, since
    // the first buffer still uses them.
    EXPECT_FALSE(PixelBuffer::createWithBytes(4, 3, bytes, 15, nullptr));  // rows shorter than the width
  }
  EXPECT_EQ(releases, 1);

  // The last argument limits how many returned buffers the pool keeps for reuse, not how many may
  // be out at once: two are taken below.
  auto pool = PixelBufferPool::create(PixelFormat::kYUV420BiPlanarFullRange, 64, 48, 1);
  ASSERT_TRUE(pool);
  uint8_t* kept;
  {
    auto a = pool->createPixelBuffer();
    auto b = pool->createPixelBuffer();
    EXPECT_NE(a->baseAddress(), b->baseAddress());
    kept = b->baseAddress();  // b goes back first; a finds the pool full
    // Attachment and lock are left on the buffer on purpose, to show further down that a recycled
    // one comes back without them.
    b->setAttachment(kYCbCrMatrixAttachment, kYCbCrMatrixITU_R_709_2);
    b->lockBaseAddress();
  }
  EXPECT_EQ(pool->freeBufferCount(), 1u);
  auto again = pool->createPixelBuffer();
  // The same address proves that the memory was reused and not allocated anew.
  EXPECT_EQ(again->baseAddress(), kept);
  EXPECT_TRUE(again->attachments().empty());
  EXPECT_EQ(again->lockCount(), 0);
  pool.reset();
  again.reset();  // outliving the pool is fine
}

TEST(SampleBufferTest, AudioLayoutAndDuration) {
  AudioFormat planar{48000.0, 2, AudioSampleFormat::kFloat32, false};
  auto sample = SampleBuffer::createAudio(planar, 1024, MediaTime::make(5, 1));
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->isAudio());
  EXPECT_EQ(sample->bufferCount(), 2u);
  // Without interleaving each channel has a buffer of its own: 1024 frames of 4-byte floats.
  EXPECT_EQ(sample->bufferSize(1), 1024u * 4);
  EXPECT_EQ(sample->duration(), MediaTime::make(1024, 48000));
  EXPECT_EQ(sample->presentationTimeStamp(), MediaTime::make(5, 1));
  // Indexes 0 and 1 exist; one past the end gives null.
  EXPECT_EQ(sample->bufferData(2), nullptr);

  AudioFormat interleaved{44100.0, 2, AudioSampleFormat::kInt16, true};
  auto packed = SampleBuffer::createAudio(interleaved, 10, MediaTime::zero());
  EXPECT_EQ(packed->bufferCount(), 1u);
  // Interleaved channels share one buffer: 10 frames * 2 channels * 2 bytes are 40.
  EXPECT_EQ(packed->bufferSize(0), 40u);
  packed->invalidate();
  EXPECT_FALSE(packed->isValid());

  // A sample without frames or without a picture is not created at all.
  EXPECT_FALSE(SampleBuffer::createAudio(interleaved, 0, MediaTime::zero()));
  EXPECT_FALSE(SampleBuffer::createVideo(nullptr, MediaTime::zero()));
}

TEST(PixelConversionTest, YUVToBGRAMatchesTheColoursInBothRanges) {
  struct Rgb {
    int r, g, b;
  };
  const Rgb colours[] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}, {0, 0, 0}, {226, 176, 142}};
  for (bool full : {false, true}) {
    // Each colour fills a block of 2x2 pixels, because 4:2:0 keeps one Cb/Cr pair for such a
    // block. Six colours make a picture 12 pixels wide and 2 high, and no block mixes two colours.
    auto yuv = PixelBuffer::create(full ? PixelFormat::kYUV420BiPlanarFullRange : PixelFormat::kYUV420BiPlanarVideoRange,
                                   2 * static_cast<int>(std::size(colours)), 2);
    for (size_t i = 0; i < std::size(colours); ++i) {
      YCbCr c = rgbToYCbCr(colours[i].r, colours[i].g, colours[i].b, full);
      for (int y = 0; y < 2; ++y) {
        yuv->baseAddressOfPlane(0)[yuv->bytesPerRowOfPlane(0) * y + 2 * i] = c.y;
        yuv->baseAddressOfPlane(0)[yuv->bytesPerRowOfPlane(0) * y + 2 * i + 1] = c.y;
      }
      yuv->baseAddressOfPlane(1)[2 * i] = c.cb;
      yuv->baseAddressOfPlane(1)[2 * i + 1] = c.cr;
    }
    auto bgra = PixelBuffer::create(PixelFormat::kBGRA32, yuv->width(), 2);
    ASSERT_TRUE(convertYUVToBGRA(*yuv, *bgra));
    for (size_t i = 0; i < std::size(colours); ++i) {
      // Looks at the second row and the second pixel of the block: a colour takes 8 bytes a row,
      // and 4 more skip its first pixel. This is the pixel farthest from where the chroma pair is
      // stored first.
      const uint8_t* p = bgra->baseAddress() + bgra->bytesPerRow() + 8 * i + 4;
      // Both directions round to 8 bits, so the colours come back close but not exact.
      EXPECT_NEAR(p[2], colours[i].r, 3) << i << " full " << full;
      EXPECT_NEAR(p[1], colours[i].g, 3) << i << " full " << full;
      EXPECT_NEAR(p[0], colours[i].b, 3) << i << " full " << full;
      EXPECT_EQ(p[3], 255);
    }
  }
  auto small = PixelBuffer::create(PixelFormat::kBGRA32, 2, 2);
  auto yuv = PixelBuffer::create(PixelFormat::kYUV420BiPlanarFullRange, 4, 4);
  // The conversion does not scale: a 4x4 source and a 2x2 target are refused.
  EXPECT_FALSE(convertYUVToBGRA(*yuv, *small));
}

TEST(PixelConversionTest, ScalingKeepsFlatColourAndEdges) {
  auto source = PixelBuffer::create(PixelFormat::kBGRA32, 40, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = source->baseAddress() + source->bytesPerRow() * y + 4 * x;
      // Blue alone has an edge, at column 20; the other channels are flat and must come through
      // the scaling unchanged.
      p[0] = x < 20 ? 200 : 10;
      p[1] = 50;
      p[2] = 100;
      p[3] = 255;
    }
  }
  auto half = PixelBuffer::create(PixelFormat::kBGRA32, 20, 10);
  ASSERT_TRUE(scaleBGRA(*source, *half));
  // Columns 2 and 17 of the half-size picture stand for source columns around 4 and 34, far from
  // the edge at 20. The exact values therefore hold however the scaler blends neighbouring pixels.
  const uint8_t* left = half->baseAddress() + half->bytesPerRow() * 5 + 4 * 2;
  const uint8_t* right = half->baseAddress() + half->bytesPerRow() * 5 + 4 * 17;
  EXPECT_EQ(left[0], 200);
  EXPECT_EQ(right[0], 10);
  EXPECT_EQ(left[1], 50);
  EXPECT_EQ(right[2], 100);
}

}  // namespace
}  // namespace tessera::media
