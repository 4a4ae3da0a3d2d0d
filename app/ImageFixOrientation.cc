/*
 * Rebuilds a picture's pixels in upright order by walking the output and fetching the stored pixel
 * for each place, so every output pixel is written exactly once.
 */
#include "app/ImageFixOrientation.h"

#include <cstring>
#include <vector>

namespace tessera {

ui::Image normalizedImage(const ui::Image& image) {
  if (!image || image.orientation() == ui::ImageOrientation::Up) return image;
  const int w = image.pixelWidth(), h = image.pixelHeight();
  const ui::ImageOrientation o = image.orientation();
  const bool quarterTurn = o == ui::ImageOrientation::Left || o == ui::ImageOrientation::Right ||
                           o == ui::ImageOrientation::LeftMirrored || o == ui::ImageOrientation::RightMirrored;
  // A quarter turn swaps the sides: 4 x 3 stored becomes 3 x 4.
  const int outW = quarterTurn ? h : w, outH = quarterTurn ? w : h;
  std::vector<uint8_t> out(static_cast<size_t>(outW) * outH * 4);
  const uint8_t* in = image.pixels();
  // For each pixel (x, y) of the upright picture, the stored pixel it shows;
  // the same corners the window system uses when it draws an oriented image.
  for (int y = 0; y < outH; ++y) {
    uint8_t* row = out.data() + static_cast<size_t>(y) * outW * 4;
    for (int x = 0; x < outW; ++x) {
      int sx = x, sy = y;
      switch (o) {
        case ui::ImageOrientation::Up: break;
        case ui::ImageOrientation::Down: sx = w - 1 - x; sy = h - 1 - y; break;
        case ui::ImageOrientation::UpMirrored: sx = w - 1 - x; break;
        case ui::ImageOrientation::DownMirrored: sy = h - 1 - y; break;
        case ui::ImageOrientation::Left: sx = w - 1 - y; sy = x; break;
        // With 4 x 3 stored, output (0, 0) reads stored (0, 2) and output (2, 3) reads (3, 0). As
        // x stays below h and y below w here, both indexes stay in range.
        case ui::ImageOrientation::Right: sx = y; sy = h - 1 - x; break;
        case ui::ImageOrientation::LeftMirrored: sx = y; sy = x; break;
        case ui::ImageOrientation::RightMirrored: sx = w - 1 - y; sy = h - 1 - x; break;
      }
      // Four bytes per pixel, rows without padding: stored (0, 2) at width 4 starts at byte 32.
      std::memcpy(row + static_cast<size_t>(x) * 4, in + (static_cast<size_t>(sy) * w + sx) * 4, 4);
    }
  }
  // Tagged Up because the turn is now in the pixels; keeping the old tag would turn the picture
  // twice.
  return ui::Image::fromRGBA(outW, outH, std::move(out), image.alpha(), image.scale(), ui::ImageOrientation::Up);
}

}  // namespace tessera
