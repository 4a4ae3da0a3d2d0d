// PXImageRawDataInput: a source that uploads pixel bytes supplied by the
// caller into a texture and pushes that texture to its targets. The
// histogram-equalisation filter feeds its lookup row through one.
//
// The bytes are tightly packed rows, the first row being the top of the
// image, in the input's pixel format and type (BGRA bytes unless told
// otherwise). The texture stays with the input until the next upload
// replaces it, so the same picture can be pushed again and again; at most
// one push is pending at a time, and a push asked for while one is pending
// is dropped.
//
// Thread-safety: creation and uploads may be called from any thread (the
// upload runs synchronously on the processing queue); pushes are queued
// asynchronously on the processing queue; the format setters apply to the
// next upload.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "imaging/pipeline/PXImageOutput.h"

namespace tessera {

namespace dispatch {
class Semaphore;
}

class PXImageRawDataInput : public PXImageOutput {
 public:
  using PXImageOutput::PXImageOutput;

  // BGRA bytes of `imageSize` pixels.
  static std::shared_ptr<PXImageRawDataInput> create(const uint8_t* bytesToUpload, ui::Size imageSize);
  // Bytes in a GL pixel format (GL_BGRA_EXT, GL_RGBA, GL_RGB, GL_LUMINANCE,
  // ...) of unsigned bytes.
  static std::shared_ptr<PXImageRawDataInput> create(const uint8_t* bytesToUpload, ui::Size imageSize,
                                                     uint32_t pixelFormat);
  // Bytes in a GL pixel format and type. REQUIRES: bytesToUpload holds a
  // whole image of that size, format and type.
  static std::shared_ptr<PXImageRawDataInput> create(const uint8_t* bytesToUpload, ui::Size imageSize,
                                                     uint32_t pixelFormat, uint32_t pixelType);
  ~PXImageRawDataInput() override;

  // Uploads a new image of uploadedImageSize() into a new texture (the
  // texture's storage takes the pixel format, as OpenGL ES requires).
  void uploadBytes(const uint8_t* bytesToUpload);
  // Uploads an image of another size.
  void updateDataFromBytes(const uint8_t* bytesToUpload, ui::Size imageSize);

  // Pushes the current texture to every target with the invalid time (or
  // the given one); dropped when an earlier push is still pending.
  void processData();
  void processDataForTimestamp(const media::MediaTime& frameTime);

  ui::Size outputImageSize() const { return uploadedImageSize_; }
  uint32_t pixelFormat() const { return pixelFormat_.load(); }
  void setPixelFormat(uint32_t pixelFormat) { pixelFormat_ = pixelFormat; }
  uint32_t pixelType() const { return pixelType_.load(); }
  void setPixelType(uint32_t pixelType) { pixelType_ = pixelType; }

 private:
  void pushFrame(const media::MediaTime& frameTime);

  ui::Size uploadedImageSize_;
  std::unique_ptr<dispatch::Semaphore> dataUpdateSemaphore_;
  std::atomic<uint32_t> pixelFormat_{0};
  std::atomic<uint32_t> pixelType_{0};
};

}  // namespace tessera
