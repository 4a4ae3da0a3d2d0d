// The palette group on the real GL context with the bundle's palette image:
// colours that fall exactly on entries of the lookup image come out as those
// entries, alpha passes through, and frames of any size keep their size.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include "app/OlivetoneFilter.h"
#include "tests/common/imaging/FilterTestSupport.h"
#include "tests/common/imaging/ReferenceImage.h"
#include "imaging/pipeline/PXImagePicture.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Image.h"

namespace tessera {
namespace {

using test::ReferenceImage;

// The four 8-bit levels that are exact multiples of 1/63 (0, 21, 42 and 63
// of 63): a channel at one of them addresses one row, column or tile of the
// lookup image exactly, with nothing to interpolate.
constexpr uint8_t kExactLevels[4] = {0, 85, 170, 255};
constexpr int kExactSteps[4] = {0, 21, 42, 63};

TEST(OlivetoneFilterTest, ColorsOnLookupEntriesBecomeThosePaletteEntries) {
  const std::string path = system::Bundle::main()->pathForResource("lookup_olivetone", "png");
  ASSERT_FALSE(path.empty()) << "lookup_olivetone.png is not in the bundle";
  const ui::Image palette = ui::Image::load(path);
  ASSERT_EQ(palette.pixelWidth(), 512);
  ASSERT_EQ(palette.pixelHeight(), 512);

  // One opaque pixel for each of the 64 colours.
  ReferenceImage input(8, 8);
  for (int n = 0; n < 64; ++n) {
    uint8_t* p = input.at(n % 8, n / 8);
    p[0] = kExactLevels[n % 4], p[1] = kExactLevels[(n / 4) % 4], p[2] = kExactLevels[n / 16];
    p[3] = 255;
  }

  auto filter = OlivetoneFilter::create();
  ASSERT_NE(filter->lookupImageSource(), nullptr);
  EXPECT_EQ(filter->lookupImageSource()->outputImageSize().width, 512);
  const ReferenceImage output = test::renderThrough(filter, input);
  ASSERT_EQ(output.width, 8);
  ASSERT_EQ(output.height, 8);

  for (int n = 0; n < 64; ++n) {
    const int red = kExactSteps[n % 4], green = kExactSteps[(n / 4) % 4], tile = kExactSteps[n / 16];
    // Tile n lies in tile row n / 8 and column n % 8; red runs across it,
    // green down it.
    const auto entry = palette.pixelAt((tile % 8) * 64 + red, (tile / 8) * 64 + green);
    const uint8_t* got = output.at(n % 8, n / 8);
    for (int c = 0; c < 3; ++c) {
      EXPECT_LE(std::abs(got[c] - entry[c]), 2)
          << "colour " << n << " (r " << red << ", g " << green << ", tile " << tile << ") channel " << c;
    }
    EXPECT_EQ(got[3], 255);
  }
}

TEST(OlivetoneFilterTest, FramesOfAnySizeKeepTheirSizeAndAlpha) {
  auto filter = OlivetoneFilter::create();
  auto source = test::PixelSource::create(test::noiseImage(37, 23, 3));
  auto sink = std::make_shared<test::PixelSink>();
  source->addTarget(filter);
  filter->addTarget(sink);
  // The palette was handed over once, at creation; later frames, of other
  // sizes, are recoloured with it all the same.
  for (const auto& [w, h] : {std::pair{37, 23}, std::pair{64, 5}, std::pair{3, 90}}) {
    const ReferenceImage frame = test::noiseImage(w, h, static_cast<uint32_t>(w * h));
    source->setImage(frame);
    source->push();
    ASSERT_EQ(sink->lastFrame.width, w);
    ASSERT_EQ(sink->lastFrame.height, h);
    int alphaChanged = 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) alphaChanged += std::abs(sink->lastFrame.at(x, y)[3] - frame.at(x, y)[3]) > 1;
    }
    EXPECT_EQ(alphaChanged, 0) << "alpha comes from the input";
  }
  EXPECT_EQ(sink->frames, 3);
}

}  // namespace
}  // namespace tessera
