// PixelBuffer: one video frame's pixels in main memory, either packed BGRA
// (8 bits per channel, blue first), bi-planar YUV 4:2:0 (a full-size Y plane
// and a half-size interleaved CbCr plane, video range 16-235 or full range
// 0-255) or three-plane YUV 4:2:0 (Y, then Cb, then Cr, video range), the
// layout the H.264 encoder takes without a conversion.
//
// Cameras fill them, the GPU upload reads them, the movie writer encodes them.
// Shared between queues as std::shared_ptr<PixelBuffer>. The pixel memory itself
// is not synchronised: the producer writes it before handing the buffer on and
// consumers only read it afterwards. Attachments and the lock count are guarded
// internally and may be touched from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"

namespace tessera::media {

enum class PixelFormat : uint32_t {
  kBGRA32 = 0x42475241,                     // 'BGRA'
  kYUV420BiPlanarVideoRange = 0x34323076,   // '420v'
  kYUV420BiPlanarFullRange = 0x34323066,    // '420f'
  kYUV420PlanarVideoRange = 0x79343230,     // 'y420'
};

// "BGRA", "420v", "420f" or "y420".
std::string pixelFormatName(PixelFormat format);
bool isBiPlanarYUV(PixelFormat format);
// Planes of a three-plane buffer follow each other with no gap when the width
// is a multiple of 8 and the height even: one read of width * height * 3 / 2
// bytes fills the whole buffer.
bool isPlanarYUV(PixelFormat format);

// Attachment keys and values a buffer may carry. The YCbCr matrix tells the
// converter which colour matrix the camera used.
inline constexpr const char* kYCbCrMatrixAttachment = "YCbCrMatrix";
inline constexpr const char* kColorPrimariesAttachment = "ColorPrimaries";
inline constexpr const char* kTransferFunctionAttachment = "TransferFunction";
inline constexpr const char* kYCbCrMatrixITU_R_601_4 = "ITU_R_601_4";
inline constexpr const char* kYCbCrMatrixITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kColorPrimariesITU_R_709_2 = "ITU_R_709_2";
inline constexpr const char* kTransferFunctionITU_R_709_2 = "ITU_R_709_2";

class PixelBuffer {
 public:
  using ReleaseCallback = std::function<void()>;

  // A new zero-filled buffer (YUV planes: Y 16 / CbCr 128 for video range,
  // Y 0 / CbCr 128 for full range, i.e. black). Rows are padded to 4 bytes.
  // Returns nullptr when width or height is not positive or too large.
  static std::shared_ptr<PixelBuffer> create(PixelFormat format, int width, int height);

  // Wraps caller-owned BGRA bytes without copying; `release` runs once when the
  // buffer dies (it frees the bytes). Returns nullptr for a null pointer, a
  // non-positive size or bytesPerRow < width * 4.
  static std::shared_ptr<PixelBuffer> createWithBytes(int width, int height, uint8_t* bytes,
                                                      size_t bytesPerRow, ReleaseCallback release);

  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  PixelFormat pixelFormat() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // 0 for packed BGRA, 2 for bi-planar YUV, 3 for planar YUV.
  size_t planeCount() const;
  bool isPlanar() const { return planeCount() > 0; }

  // Packed view: the first byte and row stride of the whole image (plane 0 for
  // planar buffers).
  uint8_t* baseAddress() const;
  size_t bytesPerRow() const;
  size_t dataSize() const;

  // Plane views. REQUIRES: plane < planeCount(); otherwise nullptr / 0.
  uint8_t* baseAddressOfPlane(size_t plane) const;
  size_t bytesPerRowOfPlane(size_t plane) const;
  int widthOfPlane(size_t plane) const;
  int heightOfPlane(size_t plane) const;

  // Lock around CPU access. Memory is always mapped here, so the lock only
  // counts; unlocking more often than locking is ignored.
  enum LockFlags : uint32_t { kLockReadWrite = 0, kLockReadOnly = 1 };
  void lockBaseAddress(uint32_t flags = kLockReadWrite);
  void unlockBaseAddress(uint32_t flags = kLockReadWrite);
  int lockCount() const;

  // Attachments (string key -> string value), e.g. the YCbCr matrix.
  void setAttachment(const std::string& key, const std::string& value);
  void removeAttachment(const std::string& key);
  // Empty string when absent.
  std::string attachment(const std::string& key) const;
  std::map<std::string, std::string> attachments() const;

 private:
  friend class PixelBufferPool;
  struct Plane {
    size_t offset = 0;
    size_t bytesPerRow = 0;
    int width = 0;
    int height = 0;
  };
  PixelBuffer() = default;
  static bool layout(PixelFormat format, int width, int height, std::vector<Plane>* planes, size_t* size);

  PixelFormat format_ = PixelFormat::kBGRA32;
  int width_ = 0;
  int height_ = 0;
  std::vector<Plane> planes_;  // always at least one (the packed image for BGRA)
  uint8_t* bytes_ = nullptr;
  size_t size_ = 0;
  std::unique_ptr<uint8_t[]> owned_;
  ReleaseCallback release_;
  mutable base::Mutex mutex_;
  int locks_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::string> attachments_ GUARDED_BY(mutex_);
};

// A pool of equally shaped buffers: a buffer handed out returns to the pool
// when its last reference goes, so a steady stream of frames allocates nothing.
// Safe to use from any thread; buffers may outlive the pool.
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  // Returns nullptr for a shape PixelBuffer::create would refuse. At most
  // `maximumFreeBuffers` idle buffers are kept.
  static std::shared_ptr<PixelBufferPool> create(PixelFormat format, int width, int height,
                                                 size_t maximumFreeBuffers = 4);
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  PixelFormat pixelFormat() const { return format_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // A buffer of the pool's shape; its contents are whatever the last user left
  // (not cleared), its attachments are empty. Never nullptr.
  std::shared_ptr<PixelBuffer> createPixelBuffer();
  size_t freeBufferCount() const;

 private:
  PixelBufferPool(PixelFormat format, int width, int height, size_t maximumFreeBuffers);
  void recycle(PixelBuffer* buffer);

  PixelFormat format_;
  int width_;
  int height_;
  size_t maximumFree_;
  mutable base::Mutex mutex_;
  std::vector<std::unique_ptr<PixelBuffer>> free_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
