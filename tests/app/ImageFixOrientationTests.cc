// normalizedImage against the picture each orientation must give, written
// out pixel by pixel for a 3 x 2 image whose pixels are numbered 1-6:
//   1 2 3
//   4 5 6
#include "app/ImageFixOrientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera {
namespace {

ui::Image numbered(ui::ImageOrientation orientation, ui::ImageAlpha alpha = ui::ImageAlpha::Straight) {
  std::vector<uint8_t> pixels;
  for (uint8_t n = 1; n <= 6; ++n) pixels.insert(pixels.end(), {n, static_cast<uint8_t>(10 * n), 0, 255});
  return ui::Image::fromRGBA(3, 2, pixels, alpha, 2.0, orientation);
}

// The numbers of the image's pixels, row by row ("12/34/56").
std::string layout(const ui::Image& image) {
  std::string text;
  for (int y = 0; y < image.pixelHeight(); ++y) {
    if (y) text += '/';
    for (int x = 0; x < image.pixelWidth(); ++x) text += static_cast<char>('0' + image.pixelAt(x, y)[0]);
  }
  return text;
}

TEST(NormalizedImageTest, EachOrientationIsTurnedUpright) {
  struct Case {
    ui::ImageOrientation orientation;
    const char* upright;
  };
  const Case cases[] = {
      {ui::ImageOrientation::Up, "123/456"},
      {ui::ImageOrientation::Down, "654/321"},
      // A quarter turn counter-clockwise: the right column becomes the top row.
      {ui::ImageOrientation::Left, "36/25/14"},
      // A quarter turn clockwise: the left column, read upwards, on top.
      {ui::ImageOrientation::Right, "41/52/63"},
      {ui::ImageOrientation::UpMirrored, "321/654"},
      {ui::ImageOrientation::DownMirrored, "456/123"},
      // Mirrored, then turned counter-clockwise.
      {ui::ImageOrientation::LeftMirrored, "14/25/36"},
      // Mirrored, then turned clockwise.
      {ui::ImageOrientation::RightMirrored, "63/52/41"},
  };
  for (const Case& c : cases) {
    const ui::Image image = normalizedImage(numbered(c.orientation));
    SCOPED_TRACE(static_cast<int>(c.orientation));
    EXPECT_EQ(layout(image), c.upright);
    EXPECT_EQ(image.orientation(), ui::ImageOrientation::Up);
    EXPECT_EQ(image.scale(), 2.0);
    // The size in points stays what the oriented image said.
    EXPECT_EQ(image.size(), numbered(c.orientation).size());
    EXPECT_EQ(image.pixelAt(0, 0)[1], 10 * image.pixelAt(0, 0)[0]) << "channels travel together";
  }
  // Alpha kind is kept; nothing is made of the null image.
  EXPECT_EQ(normalizedImage(numbered(ui::ImageOrientation::Left, ui::ImageAlpha::Premultiplied)).alpha(),
            ui::ImageAlpha::Premultiplied);
  EXPECT_FALSE(normalizedImage(ui::Image()));
}

}  // namespace
}  // namespace tessera
