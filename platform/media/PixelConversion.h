// CPU pixel conversions between the buffer formats the capture side produces:
// bi-planar YUV 4:2:0 (NV12 layout) and packed BGRA, with the BT.601 matrix.
//
// Used where a device delivers one format and an output asks for another, and
// by the still-photo scaler. Plain functions over caller-owned buffers: safe
// from any thread as long as the buffers are not shared.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tessera::media {

class PixelBuffer;

// One colour in Y, Cb, Cr (0-255 each) for the given range, from 8-bit RGB,
// using the BT.601 luma weights.
struct YCbCr {
  uint8_t y, cb, cr;
};
YCbCr rgbToYCbCr(int r, int g, int b, bool fullRange);

// Converts a bi-planar YUV buffer into a BGRA buffer of the same size (alpha
// 255), using BT.601 for the source's range. Returns false when the formats or
// sizes do not match.
bool convertYUVToBGRA(const PixelBuffer& source, PixelBuffer& destination);

// Copies planar I420 (Y, then U, then V, tightly packed) into a bi-planar buffer
// of the same size. Returns false when the destination is not bi-planar YUV of
// that size or `length` is too short.
bool copyI420ToBiPlanar(const uint8_t* i420, size_t length, int width, int height, PixelBuffer& destination);

// Scales a BGRA buffer into another BGRA buffer of any size (bilinear). Returns
// false unless both are BGRA.
bool scaleBGRA(const PixelBuffer& source, PixelBuffer& destination);

// Scales a bi-planar YUV buffer into another of any size (bilinear, plane by
// plane). Returns false unless both are bi-planar YUV of the same range.
bool scaleBiPlanar(const PixelBuffer& source, PixelBuffer& destination);

}  // namespace tessera::media
