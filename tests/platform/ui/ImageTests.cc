/*
 * Checks images through round trips: pixels are built in memory, encoded as PNG or JPEG, decoded
 * again and compared, exactly for PNG and within a tolerance for JPEG. Other tests cover size and
 * orientation, input that must give the null image, and how long borrowed pixels stay alive. Files
 * go into the test home folder, and decoding failures must also leave an error text.
 */
#include "platform/ui/Image.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/TestHome.h"

namespace tessera::ui {
namespace {

// A 3 x 2 picture whose pixels all differ, with some transparency.
Image sampleImage(ImageAlpha alpha = ImageAlpha::Straight) {
  std::vector<uint8_t> pixels = {
      255, 0,   0,   255, /**/ 0,   255, 0,  255, /**/ 0,  0,   255, 255,  // top row
      10,  20,  30,  255, /**/ 200, 100, 50, 128, /**/ 0,  0,   0,   0,    // bottom row
  };
  return Image::fromRGBA(3, 2, pixels, alpha);
}

// Appends the most significant byte first, as PNG stores its numbers: 13 becomes 0, 0, 0, 13.
void putBigEndian(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// A PNG made of its signature and a well-formed header chunk only.
std::vector<uint8_t> pngHeaderOnly(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // The length counts the chunk's data only: 4 bytes of width, 4 of height and the 5 below, not
  // the type or the checksum.
  putBigEndian(bytes, 13);
  size_t chunkStart = bytes.size();
  bytes.insert(bytes.end(), {'I', 'H', 'D', 'R'});
  putBigEndian(bytes, width);
  putBigEndian(bytes, height);
  bytes.insert(bytes.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, no interlace
  // The checksum covers type and data, 4 + 13 = 17 bytes, which is why chunkStart is taken after
  // the length. With a correct checksum the header is not refused as damaged before its dimensions
  // matter.
  putBigEndian(bytes, static_cast<uint32_t>(crc32(0, bytes.data() + chunkStart, 17)));
  return bytes;
}

TEST(ImageTest, PngRoundTripKeepsEveryPixel) {
  Image original = sampleImage();
  std::string path = test::homePath() + "/sample.png";
  std::string error;
  ASSERT_TRUE(original.writePNG(path, &error)) << error;

  Image loaded = Image::load(path, &error);
  ASSERT_FALSE(loaded.isNull()) << error;
  EXPECT_EQ(loaded.pixelWidth(), 3);
  EXPECT_EQ(loaded.pixelHeight(), 2);
  EXPECT_EQ(loaded.alpha(), ImageAlpha::Straight);
  // 3 x 2 pixels of 4 bytes are 24 bytes. The comparison includes the colour of partly transparent
  // pixels, which a detour through premultiplied values could round.
  EXPECT_EQ(std::vector<uint8_t>(loaded.pixels(), loaded.pixels() + 24),
            std::vector<uint8_t>(original.pixels(), original.pixels() + 24));
  EXPECT_EQ(loaded.pixelAt(1, 1), (std::array<uint8_t, 4>{200, 100, 50, 128}));
}

TEST(ImageTest, PremultipliedPixelsAreWrittenWithStraightAlpha) {
  // Half-transparent orange as the GPU leaves it: colour already times alpha.
  Image premultiplied = Image::fromRGBA(1, 1, {100, 50, 0, 128}, ImageAlpha::Premultiplied);
  // PNG stores straight alpha, so colours are divided by alpha on the way out: 100 * 255 / 128 =
  // 199.2 gives 199, and 50 * 255 / 128 = 99.6 gives 100.
  Image loaded = Image::decode(premultiplied.pngData());
  ASSERT_FALSE(loaded.isNull());
  EXPECT_EQ(loaded.pixelAt(0, 0), (std::array<uint8_t, 4>{199, 100, 0, 128}));
}

TEST(ImageTest, JpegRoundTripIsCloseAndQualityTradesSize) {
  // Smooth gradients with a little noise, so quality changes the size.
  const int width = 32, height = 32;
  std::vector<uint8_t> pixels;
  // A fixed seed gives the same noise on each run with the same C library, so the sizes compared
  // at the end do not vary.
  srand(7);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixels.insert(pixels.end(), {static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 8),
                                   static_cast<uint8_t>(128 + rand() % 16), 255});
    }
  }
  Image image = Image::fromRGBA(width, height, pixels);
  std::string path = test::homePath() + "/photo.jpg";
  ASSERT_TRUE(image.writeJPEG(path, 1.0));
  Image best = Image::load(path);
  ASSERT_FALSE(best.isNull());
  ASSERT_EQ(best.pixelWidth(), width);
  // Every seventh pixel is sampled each way. JPEG is lossy even at full quality, hence the
  // tolerance of 12, and it stores no alpha, so decoded pixels must be opaque.
  for (int y = 0; y < height; y += 7) {
    for (int x = 0; x < width; x += 7) {
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(best.pixelAt(x, y)[c], image.pixelAt(x, y)[c], 12) << x << "," << y;
      EXPECT_EQ(best.pixelAt(x, y)[3], 255);
    }
  }
  EXPECT_LT(image.jpegData(0.1).size(), image.jpegData(1.0).size());
}

TEST(ImageTest, JpegLaysTransparentPixelsOverBlack) {
  Image straight = Image::fromRGBA(8, 8, std::vector<uint8_t>(8 * 8 * 4, 0));  // fully transparent
  std::vector<uint8_t> pixels;
  for (int i = 0; i < 64; ++i) pixels.insert(pixels.end(), {255, 255, 255, 0});
  // White with alpha 0 is the telling case: laid over black it gives 0, while an encoder that
  // merely dropped the alpha would give 255. The limit of 2 leaves room for JPEG rounding.
  Image whiteButClear = Image::fromRGBA(8, 8, pixels);
  for (const Image& image : {straight, whiteButClear}) {
    Image decoded = Image::decode(image.jpegData(0.9));
    ASSERT_FALSE(decoded.isNull());
    EXPECT_LE(decoded.pixelAt(4, 4)[0], 2);
  }
}

TEST(ImageTest, SizeIsInPointsAndTurnsWithTheOrientation) {
  Image pixels = Image::fromRGBA(40, 20, std::vector<uint8_t>(40 * 20 * 4, 255));
  struct Case {
    ImageOrientation orientation;
    double width, height;
  } cases[] = {
      {ImageOrientation::Up, 20, 10},           {ImageOrientation::Down, 20, 10},
      {ImageOrientation::Left, 10, 20},         {ImageOrientation::Right, 10, 20},
      {ImageOrientation::UpMirrored, 20, 10},   {ImageOrientation::DownMirrored, 20, 10},
      {ImageOrientation::LeftMirrored, 10, 20}, {ImageOrientation::RightMirrored, 10, 20},
  };
  for (const Case& c : cases) {
    // At two pixels per point, 40 x 20 pixels measure 20 x 10 points, and the quarter turns swap
    // the two sides.
    Image turned = pixels.withScaleAndOrientation(2.0, c.orientation);
    EXPECT_EQ(turned.size(), (Size{c.width, c.height})) << static_cast<int>(c.orientation);
    // Compares the two addresses, not the bytes behind them.
    EXPECT_EQ(turned.pixels(), pixels.pixels());  // the pixels are shared, not copied
  }
  // Pins the number behind the enumerator, so inserting or reordering values before it fails here.
  EXPECT_EQ(static_cast<int>(ImageOrientation::RightMirrored), 7);
  EXPECT_EQ(Image().size(), Size{});
}

TEST(ImageTest, DamagedOrForeignDataGivesTheNullImage) {
  // The cuts are counted from real encodings. Twenty bytes of PNG hold the signature (8), the
  // length and type (4 + 4) and the width, but no height. Dropping the last 20 removes the 12-byte
  // end chunk and 8 bytes before it. The ten-gigapixel header would need 40 GB at 4 bytes a pixel.
  std::vector<uint8_t> png = sampleImage().pngData();
  std::vector<uint8_t> jpeg = sampleImage().jpegData(0.8);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8)},
      {"png cut in the header", std::vector<uint8_t>(png.begin(), png.begin() + 20)},
      {"png cut in the data", std::vector<uint8_t>(png.begin(), png.end() - 20)},
      {"png claiming ten gigapixels", pngHeaderOnly(100000, 100000)},
      {"png claiming zero width", pngHeaderOnly(0, 10)},
      {"jpeg start only", {0xFF, 0xD8, 0xFF}},
      {"jpeg cut in the header", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 30)},
  };
  for (const Case& c : cases) {
    std::string error;
    Image image = Image::decode(c.bytes, &error);
    EXPECT_TRUE(image.isNull()) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  std::string error;
  EXPECT_TRUE(Image::load(test::homePath() + "/missing.png", &error).isNull());
  EXPECT_FALSE(error.empty());
  // The null image has nothing to encode: PNG data comes back empty and writing a JPEG reports
  // failure.
  EXPECT_TRUE(Image().pngData().empty());
  EXPECT_FALSE(Image().writeJPEG(test::homePath() + "/null.jpg", 0.5));
}

TEST(ImageTest, MismatchedPixelsGiveTheNullImage) {
  // 2 x 2 pixels need 16 bytes, so 15 is one short. In the next line the empty buffer does match a
  // width of 0, yet the result must still be null.
  EXPECT_TRUE(Image::fromRGBA(2, 2, std::vector<uint8_t>(15)).isNull());
  EXPECT_TRUE(Image::fromRGBA(0, 2, {}).isNull());
  EXPECT_TRUE(Image::fromSharedRGBA(1, 1, nullptr, ImageAlpha::Straight).isNull());
}

TEST(ImageTest, LentPixelsAreHandedBackWhenTheLastCopyGoes) {
  // Declared outside the block because the deleter writes to it as the last copy is destroyed at
  // the block's end.
  bool handedBack = false;
  auto* bytes = new uint8_t[4]{1, 2, 3, 4};
  {
    std::shared_ptr<const uint8_t> lent(bytes, [&](const uint8_t* p) {
      handedBack = true;
      delete[] p;
    });
    // Moving the pointer in leaves the images as its only holders. Were lent to keep a share, the
    // check after image is cleared would pass even if copy held nothing.
    Image image = Image::fromSharedRGBA(1, 1, std::move(lent), ImageAlpha::Premultiplied);
    Image copy = image.withScaleAndOrientation(2.0, ImageOrientation::Down);
    image = Image();
    EXPECT_FALSE(handedBack);
    EXPECT_EQ(copy.pixelAt(0, 0), (std::array<uint8_t, 4>{1, 2, 3, 4}));
  }
  EXPECT_TRUE(handedBack);
}

}  // namespace
}  // namespace tessera::ui
