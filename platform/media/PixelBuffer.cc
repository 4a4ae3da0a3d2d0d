/*
 * Lays out, fills and recycles the memory of video frames. A single layout computation turns a
 * format and size into plane offsets, strides and a total; buffer creation allocates from it, and
 * pool creation runs it to refuse a bad shape early. A pooled buffer goes from the free list into
 * a shared pointer, whose deleter sends it back, or deletes it when the pool is gone. The pool's
 * mutex guards the free list, each buffer's own mutex its lock count and attachments.
 */
#include "platform/media/PixelBuffer.h"

#include <malloc.h>

#include <cstring>
#include <mutex>

namespace tessera::media {
namespace {

// Keeps the size arithmetic small: the largest BGRA buffer, 16384 x 16384 x 4 bytes, is exactly 1
// GiB.
constexpr int kMaximumDimension = 16384;
// Blocks from this size up are mapped on their own and unmapped when freed.
constexpr int kOwnMappingBytes = 1 << 20;

// Frame-sized blocks (pixel buffers, the encoders' frames) are made and freed
// on many queues' threads. The C library raises its mapping threshold each
// time such a mapped block is freed; from then on every frame-sized block
// comes from the allocating thread's heap, and freed ones stay there as free
// space that never goes back to the system: the process grew by megabytes
// with every recording. A fixed threshold (which ends that adjustment) keeps
// them mapped on their own. Pools reuse their buffers, so mapping costs
// nothing per frame.
void keepFrameSizedBlocksMappedOnTheirOwn() {
  static std::once_flag once;
  std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes); });
}

// Rounds up to a multiple of 4: 5 becomes 8, while 8 stays 8.
size_t alignRow(size_t bytes) { return (bytes + 3) & ~size_t{3}; }

}  // namespace

std::string pixelFormatName(PixelFormat format) {
  switch (format) {
    case PixelFormat::kBGRA32: return "BGRA";
    case PixelFormat::kYUV420BiPlanarVideoRange: return "420v";
    case PixelFormat::kYUV420BiPlanarFullRange: return "420f";
    case PixelFormat::kYUV420PlanarVideoRange: return "y420";
  }
  return "????";
}

bool isBiPlanarYUV(PixelFormat format) {
  return format == PixelFormat::kYUV420BiPlanarVideoRange || format == PixelFormat::kYUV420BiPlanarFullRange;
}

bool isPlanarYUV(PixelFormat format) { return format == PixelFormat::kYUV420PlanarVideoRange; }

bool PixelBuffer::layout(PixelFormat format, int width, int height, std::vector<Plane>* planes, size_t* size) {
  if (width <= 0 || height <= 0 || width > kMaximumDimension || height > kMaximumDimension) return false;
  planes->clear();
  if (format == PixelFormat::kBGRA32) {
    Plane p{0, static_cast<size_t>(width) * 4, width, height};
    planes->push_back(p);
    *size = p.bytesPerRow * static_cast<size_t>(height);
    return true;
  }
  Plane y{0, alignRow(static_cast<size_t>(width)), width, height};
  // Rounds up so that an odd last column or row still has chroma: 5 x 3 pixels get 3 x 2 samples.
  int cw = (width + 1) / 2, ch = (height + 1) / 2;
  if (isPlanarYUV(format)) {
    size_t chromaRow = alignRow(static_cast<size_t>(cw));
    // For 6 x 4 pixels the Y rows take 8 bytes and the chroma rows 4, so Cb starts at 32, Cr at 40
    // and the total is 48.
    Plane cb{y.bytesPerRow * static_cast<size_t>(height), chromaRow, cw, ch};
    Plane cr{cb.offset + chromaRow * static_cast<size_t>(ch), chromaRow, cw, ch};
    planes->assign({y, cb, cr});
    *size = cr.offset + chromaRow * static_cast<size_t>(ch);
    return true;
  }
  if (!isBiPlanarYUV(format)) return false;
  // A chroma sample is a pair of Cb and Cr bytes. For 5 x 3 pixels Y takes 3 rows of 8 bytes, so
  // chroma starts at 24, and its 2 rows of 6 bytes, padded to 8, end at 40.
  Plane c{y.bytesPerRow * static_cast<size_t>(height), alignRow(static_cast<size_t>(cw) * 2), cw, ch};
  planes->push_back(y);
  planes->push_back(c);
  *size = c.offset + c.bytesPerRow * static_cast<size_t>(ch);
  return true;
}

std::shared_ptr<PixelBuffer> PixelBuffer::create(PixelFormat format, int width, int height) {
  // Must come before the allocation below for the threshold to apply to this buffer's block.
  keepFrameSizedBlocksMappedOnTheirOwn();
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
  if (!layout(format, width, height, &buffer->planes_, &buffer->size_)) return nullptr;
  buffer->format_ = format;
  buffer->width_ = width;
  buffer->height_ = height;
  buffer->owned_.reset(new uint8_t[buffer->size_]);
  buffer->bytes_ = buffer->owned_.get();
  if (format == PixelFormat::kBGRA32) {
    std::memset(buffer->bytes_, 0, buffer->size_);
  } else {
    // The offset of plane 1 is the end of Y with its padding, so two fills cover the whole block;
    // in a three-plane buffer the second one sets Cb and Cr together.
    const Plane& c = buffer->planes_[1];
    std::memset(buffer->bytes_, format == PixelFormat::kYUV420BiPlanarFullRange ? 0 : 16, c.offset);
    std::memset(buffer->bytes_ + c.offset, 128, buffer->size_ - c.offset);
  }
  return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::createWithBytes(int width, int height, uint8_t* bytes,
                                                          size_t bytesPerRow, ReleaseCallback release) {
  // A refusal returns without running release, so the caller still owns the bytes.
  if (bytes == nullptr || width <= 0 || height <= 0 || width > kMaximumDimension ||
      height > kMaximumDimension || bytesPerRow < static_cast<size_t>(width) * 4) {
    return nullptr;
  }
  std::shared_ptr<PixelBuffer> buffer(new PixelBuffer());
  buffer->format_ = PixelFormat::kBGRA32;
  buffer->width_ = width;
  buffer->height_ = height;
  buffer->planes_.push_back(Plane{0, bytesPerRow, width, height});
  buffer->size_ = bytesPerRow * static_cast<size_t>(height);
  // owned_ stays empty here, so the destructor frees nothing itself and leaves the bytes to
  // release_.
  buffer->bytes_ = bytes;
  buffer->release_ = std::move(release);
  return buffer;
}

PixelBuffer::~PixelBuffer() {
  if (release_) release_();
}

// BGRA keeps one internal plane entry but reports 0, which makes the plane accessors below answer
// nullptr or 0 for it.
size_t PixelBuffer::planeCount() const { return format_ == PixelFormat::kBGRA32 ? 0 : planes_.size(); }

uint8_t* PixelBuffer::baseAddress() const { return bytes_; }
size_t PixelBuffer::bytesPerRow() const { return planes_.empty() ? 0 : planes_[0].bytesPerRow; }
size_t PixelBuffer::dataSize() const { return size_; }

uint8_t* PixelBuffer::baseAddressOfPlane(size_t plane) const {
  return plane < planeCount() ? bytes_ + planes_[plane].offset : nullptr;
}
size_t PixelBuffer::bytesPerRowOfPlane(size_t plane) const {
  return plane < planeCount() ? planes_[plane].bytesPerRow : 0;
}
int PixelBuffer::widthOfPlane(size_t plane) const { return plane < planeCount() ? planes_[plane].width : 0; }
int PixelBuffer::heightOfPlane(size_t plane) const { return plane < planeCount() ? planes_[plane].height : 0; }

void PixelBuffer::lockBaseAddress(uint32_t) {
  base::MutexLock lock(mutex_);
  ++locks_;
}

void PixelBuffer::unlockBaseAddress(uint32_t) {
  base::MutexLock lock(mutex_);
  if (locks_ > 0) --locks_;
}

int PixelBuffer::lockCount() const {
  base::MutexLock lock(mutex_);
  return locks_;
}

void PixelBuffer::setAttachment(const std::string& key, const std::string& value) {
  base::MutexLock lock(mutex_);
  attachments_[key] = value;
}

void PixelBuffer::removeAttachment(const std::string& key) {
  base::MutexLock lock(mutex_);
  attachments_.erase(key);
}

std::string PixelBuffer::attachment(const std::string& key) const {
  base::MutexLock lock(mutex_);
  auto it = attachments_.find(key);
  return it == attachments_.end() ? std::string() : it->second;
}

std::map<std::string, std::string> PixelBuffer::attachments() const {
  base::MutexLock lock(mutex_);
  return attachments_;
}

// ---- pool ----

std::shared_ptr<PixelBufferPool> PixelBufferPool::create(PixelFormat format, int width, int height,
                                                         size_t maximumFreeBuffers) {
  std::vector<PixelBuffer::Plane> planes;
  size_t size = 0;
  // Only the verdict matters here; the computed planes are dropped. It lets createPixelBuffer()
  // rely on PixelBuffer::create accepting the shape.
  if (!PixelBuffer::layout(format, width, height, &planes, &size)) return nullptr;
  return std::shared_ptr<PixelBufferPool>(new PixelBufferPool(format, width, height, maximumFreeBuffers));
}

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, size_t maximumFreeBuffers)
    : format_(format), width_(width), height_(height), maximumFree_(maximumFreeBuffers) {}

std::shared_ptr<PixelBuffer> PixelBufferPool::createPixelBuffer() {
  std::unique_ptr<PixelBuffer> buffer;
  {
    base::MutexLock lock(mutex_);
    if (!free_.empty()) {
      buffer = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!buffer) {
    std::shared_ptr<PixelBuffer> fresh = PixelBuffer::create(format_, width_, height_);
    // create() has no custom deleter; move its state into a buffer we own outright.
    buffer.reset(new PixelBuffer());
    buffer->format_ = fresh->format_;
    buffer->width_ = fresh->width_;
    buffer->height_ = fresh->height_;
    buffer->planes_ = fresh->planes_;
    buffer->size_ = fresh->size_;
    // The array changes owner without moving, and fresh, left with no array and no callback, dies
    // without freeing it.
    buffer->owned_ = std::move(fresh->owned_);
    buffer->bytes_ = buffer->owned_.get();
  }
  // A weak pointer keeps a buffer in use from holding the pool alive; locking it in the deleter
  // keeps the pool alive through recycle().
  std::weak_ptr<PixelBufferPool> weakPool = weak_from_this();
  return std::shared_ptr<PixelBuffer>(buffer.release(), [weakPool](PixelBuffer* b) {
    if (auto pool = weakPool.lock()) {
      pool->recycle(b);
    } else {
      delete b;
    }
  });
}

void PixelBufferPool::recycle(PixelBuffer* buffer) {
  // Takes ownership at once, so a buffer the full list has no room for is deleted. Being declared
  // before the pool lock, it is destroyed after that lock is released, and the freeing does not
  // hold up other threads.
  std::unique_ptr<PixelBuffer> owned(buffer);
  {
    // Must be done before the buffer joins the free list, where another thread can take it at
    // once.
    base::MutexLock lock(buffer->mutex_);
    buffer->locks_ = 0;
    buffer->attachments_.clear();
  }
  base::MutexLock lock(mutex_);
  if (free_.size() < maximumFree_) free_.push_back(std::move(owned));
}

size_t PixelBufferPool::freeBufferCount() const {
  base::MutexLock lock(mutex_);
  return free_.size();
}

}  // namespace tessera::media
