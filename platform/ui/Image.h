// Image: an immutable bitmap with a scale and an orientation, the form in
// which rendered frames leave the image pipeline (captured frames, filtered
// pictures), in which pictures enter it, and which tests compare.
//
// Pixels are RGBA, 8 bits per channel, rows from the top, width x 4 bytes
// per row. Alpha is either straight (colour channels independent of alpha;
// what decoded files give) or premultiplied (colour channels already
// multiplied by alpha; what the GPU renders). alpha() says which.
//
// Image is a value: copies share the same pixels, which are freed (or handed
// back to whoever lent them, see fromSharedRGBA) when the last copy goes.
// Safe to copy, read and release from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"

namespace tessera::ui {

// How the pixels are to be turned for display. Values 0-7 in this order.
enum class ImageOrientation : int32_t {
  Up = 0,
  Down = 1,           // 180 degrees
  Left = 2,           // 90 degrees counter-clockwise
  Right = 3,          // 90 degrees clockwise
  UpMirrored = 4,     // flipped horizontally
  DownMirrored = 5,   // flipped vertically
  LeftMirrored = 6,   // flipped horizontally, then turned counter-clockwise
  RightMirrored = 7,  // flipped horizontally, then turned clockwise
};

enum class ImageAlpha { Straight, Premultiplied };

class Image {
 public:
  // The null image (no pixels): what failed decodes and captures give.
  Image() = default;

  // An image of the given pixels (width x height x 4 bytes, rows from the
  // top). Returns the null image when a side is not positive or the byte
  // count does not match.
  static Image fromRGBA(int width, int height, std::vector<uint8_t> pixels, ImageAlpha alpha = ImageAlpha::Straight,
                        double scale = 1.0, ImageOrientation orientation = ImageOrientation::Up);
  // The same from pixels whose rows run from the bottom, as GL reads them
  // back: the rows are turned in place, so no second buffer is made.
  static Image fromBottomUpRGBA(int width, int height, std::vector<uint8_t> pixels,
                                ImageAlpha alpha = ImageAlpha::Straight, double scale = 1.0);
  // An image over pixels owned elsewhere, not copied: `pixels` (at least
  // width x height x 4 bytes) is held until the last copy of the image is
  // gone, and only then is its deleter run, so a lender can learn when its
  // memory is free again. Null pixels or a non-positive side give the null
  // image.
  static Image fromSharedRGBA(int width, int height, std::shared_ptr<const uint8_t> pixels, ImageAlpha alpha,
                              double scale = 1.0, ImageOrientation orientation = ImageOrientation::Up);

  // Decodes PNG or JPEG bytes (told apart by their signature). Anything
  // else, damaged data or a picture too large to hold gives the null image
  // and, when `error` is given, the reason.
  static Image decode(const void* bytes, size_t length, std::string* error = nullptr);
  static Image decode(const std::vector<uint8_t>& bytes, std::string* error = nullptr) {
    return decode(bytes.data(), bytes.size(), error);
  }
  // Reads and decodes a PNG or JPEG file; the null image when it cannot.
  static Image load(const std::string& path, std::string* error = nullptr);

  // The same pixels with another scale and orientation.
  Image withScaleAndOrientation(double scale, ImageOrientation orientation) const;

  bool isNull() const { return pixels_ == nullptr; }
  explicit operator bool() const { return !isNull(); }

  int pixelWidth() const { return width_; }
  int pixelHeight() const { return height_; }
  double scale() const { return scale_; }
  ImageOrientation orientation() const { return orientation_; }
  ImageAlpha alpha() const { return alpha_; }
  // The size in points: pixels divided by scale, width and height swapped
  // for the four left and right orientations. Zero for the null image.
  Size size() const;

  // RGBA bytes, rows from the top; null for the null image.
  const uint8_t* pixels() const { return pixels_.get(); }
  size_t bytesPerRow() const { return static_cast<size_t>(width_) * 4; }
  // The RGBA bytes of pixel (x, y), (0, 0) being the top left.
  // REQUIRES: not null, 0 <= x < pixelWidth(), 0 <= y < pixelHeight().
  std::array<uint8_t, 4> pixelAt(int x, int y) const;

  // PNG bytes (straight alpha: premultiplied pixels are divided back out);
  // empty on failure or for the null image.
  std::vector<uint8_t> pngData(std::string* error = nullptr) const;
  // JPEG bytes at `quality` (0.0 worst .. 1.0 best). JPEG has no alpha: the
  // image is laid over black first. Empty on failure or for the null image.
  std::vector<uint8_t> jpegData(double quality, std::string* error = nullptr) const;
  // Write pngData() / jpegData() to a file; false (with the reason) on failure.
  bool writePNG(const std::string& path, std::string* error = nullptr) const;
  bool writeJPEG(const std::string& path, double quality, std::string* error = nullptr) const;

 private:
  std::shared_ptr<const uint8_t> pixels_;
  int width_ = 0;
  int height_ = 0;
  double scale_ = 1.0;
  ImageOrientation orientation_ = ImageOrientation::Up;
  ImageAlpha alpha_ = ImageAlpha::Straight;
};

}  // namespace tessera::ui
