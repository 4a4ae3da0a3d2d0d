/*
 * Turns PNG and JPEG bytes into RGBA bitmaps and back. decode() picks a decoder by the leading
 * bytes. The decoder checks the claimed size before it allocates, then hands its buffer to
 * fromRGBA(), which passes it on to fromSharedRGBA(), where the fields are filled in. Pixels are
 * not changed after that, so copies can share one buffer. Encoding first brings the colours to the
 * alpha form the file format needs, then the write methods store the bytes atomically. Failures
 * give a null image, an empty vector or false, with the reason in `error` when the caller passed
 * one.
 */
#include "platform/ui/Image.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/foundation/FileManager.h"

namespace tessera::ui {
namespace {

// Beyond this a picture is refused rather than allocated: a few header bytes
// can claim gigapixels, and no source of ours comes near it (512 MiB of RGBA).
constexpr uint64_t kMaxPixels = uint64_t{1} << 27;

// `error` is optional throughout, so the null test lives here and callers can report without
// checking.
void setError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

bool sizeAcceptable(uint64_t width, uint64_t height, std::string* error) {
  if (width == 0 || height == 0) {
    setError(error, "image has no pixels");
    return false;
  }
  // Each side is tested against INT32_MAX first, so the product stays below 2^62 and cannot wrap,
  // and later casts to int keep their value. 16384 x 8192 is exactly 2^27 pixels and still passes;
  // one more row is refused.
  if (width > INT32_MAX || height > INT32_MAX || width * height > kMaxPixels) {
    setError(error, "image too large: " + std::to_string(width) + "x" + std::to_string(height));
    return false;
  }
  return true;
}

// Moves the vector to the heap without copying its bytes. The returned pointer aims at the bytes
// but shares ownership of the vector, so the vector is freed with the last image that uses it.
std::shared_ptr<const uint8_t> adopt(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  return std::shared_ptr<const uint8_t>(owner, owner->data());
}

Image decodePNG(const void* bytes, size_t length, std::string* error) {
  png_image image;
  // libpng's simplified API requires a zeroed structure with the version set before the first
  // call.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes, length)) {
    setError(error, std::string("PNG: ") + image.message);
    return Image();
  }
  // Only the header has been read at this point, so an oversized picture is refused before any
  // pixel memory is allocated. Leaving early means freeing libpng's read state by hand.
  if (!sizeAcceptable(image.width, image.height, error)) {
    png_image_free(&image);
    return Image();
  }
  // Asks libpng to convert whatever the file stores to 8-bit RGBA. It must be set before
  // PNG_IMAGE_SIZE, which computes the buffer size from the format.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows from the top, the layout fromRGBA() expects.
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    setError(error, std::string("PNG: ") + image.message);
    png_image_free(&image);
    return Image();
  }
  return Image::fromRGBA(static_cast<int>(image.width), static_cast<int>(image.height), std::move(pixels));
}

// Owns a TurboJPEG handle so that each early return destroys it. Copying is deleted because two
// owners would destroy the same handle twice.
struct TurboHandle {
  tjhandle handle;
  explicit TurboHandle(tjhandle h) : handle(h) {}
  ~TurboHandle() {
    if (handle != nullptr) tjDestroy(handle);
  }
  TurboHandle(const TurboHandle&) = delete;
  TurboHandle& operator=(const TurboHandle&) = delete;
};

Image decodeJPEG(const void* bytes, size_t length, std::string* error) {
  TurboHandle decoder(tjInitDecompress());
  if (decoder.handle == nullptr) {
    setError(error, "JPEG: no decoder");
    return Image();
  }
  // The library takes the length as unsigned long, which is 32 bits on some platforms where size_t
  // is 64. Without this test the cast could silently shorten the data.
  if (length > ULONG_MAX) {
    setError(error, "JPEG: data too long");
    return Image();
  }
  auto* source = static_cast<const unsigned char*>(bytes);
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder.handle, source, static_cast<unsigned long>(length), &width, &height, &subsampling,
                          &colourspace) != 0) {
    setError(error, std::string("JPEG: ") + tjGetErrorStr2(decoder.handle));
    return Image();
  }
  // The signs are tested before the casts, since a negative int would turn into a huge unsigned
  // value.
  if (width < 0 || height < 0 ||
      !sizeAcceptable(static_cast<uint64_t>(width), static_cast<uint64_t>(height), error)) {
    return Image();
  }
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  // The error code is consulted only after a non-zero return. The row pitch width * 4 fits an int
  // because sizeAcceptable() limits the width to 2^27, giving at most 2^29.
  if (tjDecompress2(decoder.handle, source, static_cast<unsigned long>(length), pixels.data(), width, width * 4, height,
                    TJPF_RGBA, 0) != 0 &&
      tjGetErrorCode(decoder.handle) != TJERR_WARNING) {
    // A warning (say, data cut short) still leaves a usable picture, as the
    // platform's decoder also shows; only a hard error refuses it.
    setError(error, std::string("JPEG: ") + tjGetErrorStr2(decoder.handle));
    return Image();
  }
  return Image::fromRGBA(width, height, std::move(pixels));
}

// Written whole and renamed into place: whatever stood at the path (a
// FIFO no one reads, a link) is replaced, never opened and written through.
bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes, std::string* error) {
  if (!foundation::FileManager::defaultManager()->writeFileAtomically(path, bytes.data(), bytes.size())) {
    setError(error, "cannot write " + path);
    return false;
  }
  return true;
}

}  // namespace

Image Image::fromRGBA(int width, int height, std::vector<uint8_t> pixels, ImageAlpha alpha, double scale,
                      ImageOrientation orientation) {
  // The sides are checked before the casts to size_t, so a negative one never enters the product.
  // The exact byte count matters because pixelAt() and the encoders index by width and height
  // without further bounds checks.
  if (width <= 0 || height <= 0 ||
      pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    return Image();
  }
  return fromSharedRGBA(width, height, adopt(std::move(pixels)), alpha, scale, orientation);
}

Image Image::fromBottomUpRGBA(int width, int height, std::vector<uint8_t> pixels, ImageAlpha alpha, double scale) {
  if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    return Image();
  }
  const size_t rowBytes = static_cast<size_t>(width) * 4;
  std::vector<uint8_t> row(rowBytes);
  // Swaps rows from the outside in, through one spare row. With height 5, rows 0 and 4 then 1 and
  // 3 change places and row 2 stays; with height 1 nothing moves. height - 1 cannot wrap because
  // zero was refused above.
  for (size_t top = 0, bottom = static_cast<size_t>(height) - 1; top < bottom; ++top, --bottom) {
    std::copy_n(pixels.data() + top * rowBytes, rowBytes, row.data());
    std::copy_n(pixels.data() + bottom * rowBytes, rowBytes, pixels.data() + top * rowBytes);
    std::copy_n(row.data(), rowBytes, pixels.data() + bottom * rowBytes);
  }
  return fromRGBA(width, height, std::move(pixels), alpha, scale);
}

Image Image::fromSharedRGBA(int width, int height, std::shared_ptr<const uint8_t> pixels, ImageAlpha alpha,
                            double scale, ImageOrientation orientation) {
  Image image;
  // The length behind a bare pointer cannot be checked here, so the caller answers for it. On
  // refusal `pixels` is simply released, and its deleter may run as the call finishes.
  if (width <= 0 || height <= 0 || pixels == nullptr) return image;
  image.pixels_ = std::move(pixels);
  image.width_ = width;
  image.height_ = height;
  image.scale_ = scale;
  image.orientation_ = orientation;
  image.alpha_ = alpha;
  return image;
}

Image Image::decode(const void* bytes, size_t length, std::string* error) {
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto* data = static_cast<const uint8_t*>(bytes);
  // The length is tested before the bytes are compared, so short or empty input falls through to
  // the error at the end.
  if (data != nullptr && length >= sizeof kPngSignature && std::memcmp(data, kPngSignature, sizeof kPngSignature) == 0) {
    return decodePNG(bytes, length, error);
  }
  if (data != nullptr && length >= 3 && data[0] == 0xFF && data[1] == 0xD8 && data[2] == 0xFF) {
    return decodeJPEG(bytes, length, error);
  }
  setError(error, "not a PNG or JPEG image");
  return Image();
}

Image Image::load(const std::string& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    setError(error, "cannot read " + path);
    return Image();
  }
  // An empty file gives an empty vector, which decode() then reports as not being a PNG or JPEG
  // image.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    setError(error, "cannot read " + path);
    return Image();
  }
  return decode(bytes, error);
}

Image Image::withScaleAndOrientation(double scale, ImageOrientation orientation) const {
  // Copies only the fields; both images share the same pixel buffer.
  Image image = *this;
  image.scale_ = scale;
  image.orientation_ = orientation;
  return image;
}

Size Image::size() const {
  // A scale of zero or less gives a zero size rather than a division by zero or negative points.
  if (isNull() || scale_ <= 0.0) return Size{};
  Size points{width_ / scale_, height_ / scale_};
  // A quarter turn exchanges the sides: 400 x 200 pixels at scale 2 are 200 x 100 points, reported
  // as 100 x 200 for Right.
  switch (orientation_) {
    case ImageOrientation::Left:
    case ImageOrientation::Right:
    case ImageOrientation::LeftMirrored:
    case ImageOrientation::RightMirrored:
      return Size{points.height, points.width};
    default:
      return points;
  }
}

std::array<uint8_t, 4> Image::pixelAt(int x, int y) const {
  // Computed in size_t so large images do not overflow an int. For width 10, pixel (3, 2) starts
  // at byte 2 * 40 + 3 * 4 = 92.
  const uint8_t* p = pixels_.get() + static_cast<size_t>(y) * bytesPerRow() + static_cast<size_t>(x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::vector<uint8_t> Image::pngData(std::string* error) const {
  if (isNull()) {
    setError(error, "null image");
    return {};
  }
  const uint8_t* source = pixels_.get();
  std::vector<uint8_t> straight;
  // The shared pixels must stay as they are, so the division works on a private copy; straight
  // pixels are encoded from the original buffer.
  if (alpha_ == ImageAlpha::Premultiplied) {
    size_t count = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    straight.assign(source, source + count * 4);
    for (size_t i = 0; i < count; ++i) {
      uint8_t* p = &straight[i * 4];
      // Alpha 0 would divide by zero, and at 255 both forms are equal.
      if (p[3] == 0 || p[3] == 255) continue;
      // Adding half the divisor rounds to nearest: colour 100 at alpha 128 gives (25500 + 64) /
      // 128 = 199. The minimum catches a colour larger than its alpha, which would otherwise
      // exceed 255 and wrap in the cast.
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::min(255, (p[c] * 255 + p[3] / 2) / p[3]));
    }
    source = straight.data();
  }
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width_);
  image.height = static_cast<png_uint_32>(height_);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t length = 0;
  // With a null buffer this call only works out the length needed; the second call writes into a
  // buffer of that size and sets `length` to the bytes used.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, source, 0, nullptr)) {
    setError(error, std::string("PNG: ") + image.message);
    return {};
  }
  std::vector<uint8_t> bytes(length);
  if (!png_image_write_to_memory(&image, bytes.data(), &length, 0, source, 0, nullptr)) {
    setError(error, std::string("PNG: ") + image.message);
    return {};
  }
  bytes.resize(length);
  return bytes;
}

std::vector<uint8_t> Image::jpegData(double quality, std::string* error) const {
  if (isNull()) {
    setError(error, "null image");
    return {};
  }
  size_t count = static_cast<size_t>(width_) * static_cast<size_t>(height_);
  std::vector<uint8_t> rgb(count * 3);
  const uint8_t* source = pixels_.get();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = source + i * 4;
    for (int c = 0; c < 3; ++c) {
      // Premultiplied colours already equal the picture over black. Straight ones are multiplied
      // by alpha here, rounded: 200 at alpha 128 gives (25600 + 127) / 255 = 100.
      rgb[i * 3 + c] = alpha_ == ImageAlpha::Premultiplied ? p[c] : static_cast<uint8_t>((p[c] * p[3] + 127) / 255);
    }
  }
  TurboHandle encoder(tjInitCompress());
  if (encoder.handle == nullptr) {
    setError(error, "JPEG: no encoder");
    return {};
  }
  // NaN is replaced before the clamp, which would let it through to lround(). Quality 0.85 becomes
  // 85, and a result of 0 is raised to 1 below, the lowest level the library accepts.
  int level = static_cast<int>(std::lround(std::clamp(std::isnan(quality) ? 0.0 : quality, 0.0, 1.0) * 100.0));
  unsigned char* encoded = nullptr;
  unsigned long length = 0;
  // Starting from a null buffer lets the library allocate the output, which must go back through
  // tjFree() on both paths.
  if (tjCompress2(encoder.handle, rgb.data(), width_, width_ * 3, height_, TJPF_RGB, &encoded, &length, TJSAMP_420,
                  std::max(level, 1), 0) != 0) {
    setError(error, std::string("JPEG: ") + tjGetErrorStr2(encoder.handle));
    tjFree(encoded);
    return {};
  }
  std::vector<uint8_t> bytes(encoded, encoded + length);
  tjFree(encoded);
  return bytes;
}

bool Image::writePNG(const std::string& path, std::string* error) const {
  std::vector<uint8_t> bytes = pngData(error);
  // Empty bytes mean encoding failed and `error` is already set; nothing is written, so a file
  // already at the path stays untouched.
  return !bytes.empty() && writeFile(path, bytes, error);
}

bool Image::writeJPEG(const std::string& path, double quality, std::string* error) const {
  std::vector<uint8_t> bytes = jpegData(quality, error);
  return !bytes.empty() && writeFile(path, bytes, error);
}

}  // namespace tessera::ui
