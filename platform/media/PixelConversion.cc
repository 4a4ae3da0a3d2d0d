/*
 * Converts and scales pixels on the CPU. YUV to BGRA sums table entries in fixed point, a single
 * colour is computed in floating point, and both scaling functions hand their planes to one
 * bilinear routine. The functions that return bool check their inputs before writing, so false
 * leaves the destination untouched. The only shared state is two sets of lookup tables, built on
 * first use and then only read.
 */
#include "platform/media/PixelConversion.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "platform/media/PixelBuffer.h"

namespace tessera::media {
namespace {

uint8_t clamp255(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Fixed-point (16 fractional bits) BT.601 terms, one table per input byte.
struct YUVTables {
  std::array<int32_t, 256> y, crToR, cbToG, crToG, cbToB;
  explicit YUVTables(bool fullRange) {
    // Video range puts luma in 219 steps from 16 and chroma in 224 steps around 128; these factors
    // stretch both to 255. Luma byte 235 gives (235 - 16) * 255 / 219 = 255.
    const double ys = fullRange ? 1.0 : 255.0 / 219.0;
    const double cs = fullRange ? 1.0 : 255.0 / 224.0;
    for (int i = 0; i < 256; ++i) {
      double luma = fullRange ? i : (i - 16);
      double chroma = (i - 128) * cs;
      y[i] = static_cast<int32_t>(std::lround(luma * ys * 65536.0));
      crToR[i] = static_cast<int32_t>(std::lround(1.402 * chroma * 65536.0));
      cbToG[i] = static_cast<int32_t>(std::lround(-0.344136 * chroma * 65536.0));
      crToG[i] = static_cast<int32_t>(std::lround(-0.714136 * chroma * 65536.0));
      cbToB[i] = static_cast<int32_t>(std::lround(1.772 * chroma * 65536.0));
    }
  }
};

const YUVTables& tables(bool fullRange) {
  static const YUVTables video(false);
  static const YUVTables full(true);
  return fullRange ? full : video;
}

}  // namespace

YCbCr rgbToYCbCr(int r, int g, int b, bool fullRange) {
  double y = 0.299 * r + 0.587 * g + 0.114 * b;
  // The weights of each chroma line sum to zero, so any grey gives 0 and ends at 128.
  double cb = -0.168736 * r - 0.331264 * g + 0.5 * b;
  double cr = 0.5 * r - 0.418688 * g - 0.081312 * b;
  // The scaling comes before 128 is added, so chroma shrinks around its neutral value. White
  // becomes Y 235, Cb 128, Cr 128.
  if (!fullRange) {
    y = 16.0 + y * 219.0 / 255.0;
    cb = cb * 224.0 / 255.0;
    cr = cr * 224.0 / 255.0;
  }
  // Full-range pure red gives Cr 127.5 + 128 = 255.5, which rounds to 256 and needs the clamp.
  return YCbCr{clamp255(static_cast<int>(std::lround(y))), clamp255(static_cast<int>(std::lround(cb + 128.0))),
               clamp255(static_cast<int>(std::lround(cr + 128.0)))};
}

bool convertYUVToBGRA(const PixelBuffer& source, PixelBuffer& destination) {
  if (!isBiPlanarYUV(source.pixelFormat()) || destination.pixelFormat() != PixelFormat::kBGRA32 ||
      source.width() != destination.width() || source.height() != destination.height()) {
    return false;
  }
  const YUVTables& t = tables(source.pixelFormat() == PixelFormat::kYUV420BiPlanarFullRange);
  const int w = source.width(), h = source.height();
  const uint8_t* yPlane = source.baseAddressOfPlane(0);
  const uint8_t* cPlane = source.baseAddressOfPlane(1);
  const size_t yStride = source.bytesPerRowOfPlane(0), cStride = source.bytesPerRowOfPlane(1);
  uint8_t* out = destination.baseAddress();
  const size_t outStride = destination.bytesPerRow();
  // Half of one unit in 16-bit fixed point, added once to luma so that the shift rounds all three
  // channels instead of cutting off.
  constexpr int32_t kHalf = 1 << 15;
  for (int row = 0; row < h; ++row) {
    const uint8_t* yRow = yPlane + yStride * row;
    const uint8_t* cRow = cPlane + cStride * (row / 2);
    uint8_t* o = out + outStride * row;
    for (int x = 0; x < w; ++x) {
      const int32_t luma = t.y[yRow[x]] + kHalf;
      // Each pair of columns shares one chroma pair: x 4 and 5 both read bytes 4 and 5.
      const uint8_t cb = cRow[(x / 2) * 2], cr = cRow[(x / 2) * 2 + 1];
      o[4 * x + 0] = clamp255((luma + t.cbToB[cb]) >> 16);
      o[4 * x + 1] = clamp255((luma + t.cbToG[cb] + t.crToG[cr]) >> 16);
      o[4 * x + 2] = clamp255((luma + t.crToR[cr]) >> 16);
      o[4 * x + 3] = 255;
    }
  }
  return true;
}

bool copyI420ToBiPlanar(const uint8_t* i420, size_t length, int width, int height, PixelBuffer& destination) {
  // The match with an existing buffer also proves width and height positive, so the size_t casts
  // below cannot wrap.
  if (!isBiPlanarYUV(destination.pixelFormat()) || destination.width() != width || destination.height() != height) {
    return false;
  }
  const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Chroma dimensions are rounded up here too: 5 x 3 pixels need 15 + 2 * 3 * 2 = 27 bytes.
  if (i420 == nullptr || length < w * h + 2 * cw * ch) return false;
  uint8_t* yPlane = destination.baseAddressOfPlane(0);
  const size_t yStride = destination.bytesPerRowOfPlane(0);
  for (size_t row = 0; row < h; ++row) std::memcpy(yPlane + yStride * row, i420 + w * row, w);
  const uint8_t* u = i420 + w * h;
  const uint8_t* v = u + cw * ch;
  uint8_t* cPlane = destination.baseAddressOfPlane(1);
  const size_t cStride = destination.bytesPerRowOfPlane(1);
  for (size_t row = 0; row < ch; ++row) {
    uint8_t* o = cPlane + cStride * row;
    for (size_t x = 0; x < cw; ++x) {
      o[2 * x] = u[cw * row + x];
      o[2 * x + 1] = v[cw * row + x];
    }
  }
  return true;
}

namespace {

// Bilinear scaling of one plane of `channels` interleaved bytes per sample.
void scalePlane(const uint8_t* in, size_t inStride, int sw, int sh, uint8_t* out, size_t outStride, int dw, int dh,
                int channels) {
  for (int y = 0; y < dh; ++y) {
    // Maps pixel centres. Going from 4 rows to 2, y 0 lands at 0.5, midway between rows 0 and 1.
    // Enlarging 2 to 4, y 0 lands at -0.25 and is held at 0, while y 3 gives 1.25, where y0 and y1
    // are both the last row.
    double fy = std::max(0.0, (y + 0.5) * sh / dh - 0.5);
    int y0 = std::min(static_cast<int>(fy), sh - 1), y1 = std::min(y0 + 1, sh - 1);
    double wy = fy - y0;
    for (int x = 0; x < dw; ++x) {
      double fx = std::max(0.0, (x + 0.5) * sw / dw - 0.5);
      int x0 = std::min(static_cast<int>(fx), sw - 1), x1 = std::min(x0 + 1, sw - 1);
      double wx = fx - x0;
      for (int c = 0; c < channels; ++c) {
        double a = in[inStride * y0 + channels * x0 + c] * (1 - wx) + in[inStride * y0 + channels * x1 + c] * wx;
        double b = in[inStride * y1 + channels * x0 + c] * (1 - wx) + in[inStride * y1 + channels * x1 + c] * wx;
        out[outStride * y + channels * x + c] = clamp255(static_cast<int>(std::lround(a * (1 - wy) + b * wy)));
      }
    }
  }
}

}  // namespace

bool scaleBGRA(const PixelBuffer& source, PixelBuffer& destination) {
  if (source.pixelFormat() != PixelFormat::kBGRA32 || destination.pixelFormat() != PixelFormat::kBGRA32) return false;
  scalePlane(source.baseAddress(), source.bytesPerRow(), source.width(), source.height(), destination.baseAddress(),
             destination.bytesPerRow(), destination.width(), destination.height(), 4);
  return true;
}

bool scaleBiPlanar(const PixelBuffer& source, PixelBuffer& destination) {
  // Sample values are carried over without range conversion, so the ranges must be equal.
  if (!isBiPlanarYUV(source.pixelFormat()) || source.pixelFormat() != destination.pixelFormat()) return false;
  for (size_t plane = 0; plane < 2; ++plane) {
    // Each plane is scaled by its own dimensions; treating chroma as two channels keeps Cb from
    // blending into Cr.
    scalePlane(source.baseAddressOfPlane(plane), source.bytesPerRowOfPlane(plane), source.widthOfPlane(plane),
               source.heightOfPlane(plane), destination.baseAddressOfPlane(plane),
               destination.bytesPerRowOfPlane(plane), destination.widthOfPlane(plane),
               destination.heightOfPlane(plane), plane == 0 ? 1 : 2);
  }
  return true;
}

}  // namespace tessera::media
