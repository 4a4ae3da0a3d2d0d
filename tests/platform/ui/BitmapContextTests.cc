// The off-screen bitmap context: images placed top row first and turned by
// their orientation, rounded and outlined rectangles, clipping, and the
// flipped coordinates a layer is rendered in.
#include "platform/ui/BitmapContext.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "platform/ui/Image.h"

namespace tessera::ui {
namespace {

using Bgra = std::array<uint8_t, 4>;

// Memory of `width` x `height` pixels, drawn in view coordinates (origin
// at the top left, `scale` pixels per point) as a layer is rendered.
struct Canvas {
  int width, height;
  std::vector<uint8_t> bytes;
  BitmapContext context;
  Canvas(int w, int h, double scale = 1.0)
      : width(w), height(h), bytes(static_cast<size_t>(w) * h * 4, 0), context(bytes.data(), w, h, w * 4) {
    context.translateCTM(0, h);
    context.scaleCTM(scale, -scale);
  }
  Bgra at(int x, int y) const {
    const uint8_t* p = bytes.data() + (static_cast<size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
  }
};

TEST(BitmapContextTest, ImagesArePlacedTopRowFirstTurnedByTheirOrientationAndPremultiplied) {
  // Top row red, green; bottom row blue, half-transparent white.
  const std::vector<uint8_t> rgba = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
  const Bgra red{0, 0, 255, 255}, green{0, 255, 0, 255}, blue{255, 0, 0, 255}, halfWhite{128, 128, 128, 128};
  struct Case {
    ImageOrientation orientation;
    std::array<Bgra, 4> expected;  // top left, top right, bottom left, bottom right
  };
  const Case cases[] = {
      {ImageOrientation::Up, {red, green, blue, halfWhite}},
      {ImageOrientation::Down, {halfWhite, blue, green, red}},
      {ImageOrientation::UpMirrored, {green, red, halfWhite, blue}},
      {ImageOrientation::Right, {blue, red, halfWhite, green}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.orientation));
    Image image = Image::fromRGBA(2, 2, rgba, ImageAlpha::Straight, 1.0, c.orientation);
    Canvas canvas(4, 4, 2.0);  // each image pixel covers 2 x 2 bitmap pixels
    canvas.context.drawImage(image, Rect{Point{0, 0}, Size{2, 2}}, 1.0);
    EXPECT_EQ(canvas.at(0, 0), c.expected[0]);
    EXPECT_EQ(canvas.at(3, 0), c.expected[1]);
    EXPECT_EQ(canvas.at(0, 3), c.expected[2]);
    EXPECT_EQ(canvas.at(3, 3), c.expected[3]);
  }
}

TEST(BitmapContextTest, RoundedOutlinedAndClippedRectangles) {
  const Color opaqueGreen{0, 1, 0, 1};
  {
    Canvas canvas(10, 10);
    canvas.context.fillRect(Rect{Point{0, 0}, Size{10, 10}}, opaqueGreen, 5.0, 0.0);  // a disc
    EXPECT_EQ(canvas.at(5, 5), (Bgra{0, 255, 0, 255}));
    EXPECT_EQ(canvas.at(0, 0), (Bgra{0, 0, 0, 0}));
    EXPECT_EQ(canvas.at(9, 9), (Bgra{0, 0, 0, 0}));
  }
  {
    Canvas canvas(10, 10);
    canvas.context.fillRect(Rect{Point{0, 0}, Size{10, 10}}, opaqueGreen, 0.0, 2.0);  // a 2-pixel frame
    EXPECT_EQ(canvas.at(0, 5), (Bgra{0, 255, 0, 255}));
    EXPECT_EQ(canvas.at(1, 5), (Bgra{0, 255, 0, 255}));
    EXPECT_EQ(canvas.at(2, 5), (Bgra{0, 0, 0, 0}));
    EXPECT_EQ(canvas.at(5, 5), (Bgra{0, 0, 0, 0}));
  }
  {
    Canvas canvas(10, 10);
    canvas.context.setClip(true, Rect{Point{0, 0}, Size{5, 10}});
    canvas.context.fillRect(Rect{Point{0, 0}, Size{10, 10}}, Color{0.5, 0, 0, 0.5}, 0.0, 0.0);
    EXPECT_EQ(canvas.at(4, 9), (Bgra{0, 0, 128, 128}));
    EXPECT_EQ(canvas.at(5, 0), (Bgra{0, 0, 0, 0}));
  }
}

}  // namespace
}  // namespace tessera::ui
