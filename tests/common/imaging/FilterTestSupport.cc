/*
 * Puts known pixels in at one end of a filter chain and takes the resulting pixels out at the
 * other. A push uploads the image into a pooled framebuffer on the processing queue, hands size
 * and framebuffer to the targets, then announces the frame. The sink locks the framebuffer it is
 * handed and keeps it until the announcement, when it copies the pixels out and lets go.
 */
#include "tests/common/imaging/FilterTestSupport.h"

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "platform/gl/GLES.h"

namespace tessera::test {

std::shared_ptr<PixelSource> PixelSource::create(const ReferenceImage& image) {
  auto source = allocate<PixelSource>();
  source->image_ = image;
  return source;
}

void PixelSource::push(const media::MediaTime& time) {
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    const ui::Size size{static_cast<double>(image_.width), static_cast<double>(image_.height)};
    outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(size, true);
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image_.width, image_.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image_.rgba.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    // Two loops, so that every target has its size and framebuffer before the first one is told to
    // draw.
    for (size_t i = 0; i < targets_.size(); ++i) {
      targets_[i]->setInputSize(size, targetTextureIndices_[i]);
      targets_[i]->setInputFramebuffer(outputFramebuffer_, targetTextureIndices_[i]);
    }
    // PixelSink has taken its own lock in setInputFramebuffer by now, so the source gives up its
    // hold before the targets draw.
    outputFramebuffer_->unlock();
    outputFramebuffer_.reset();
    for (size_t i = 0; i < targets_.size(); ++i) targets_[i]->newFrameReadyAtTime(time, targetTextureIndices_[i]);
  });
}

void PixelSink::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& framebuffer, int64_t) {
  held_ = framebuffer;
  if (held_) held_->lock();
}

void PixelSink::newFrameReadyAtTime(const media::MediaTime&, int64_t) {
  ++frames;
  // A frame announced without a framebuffer is counted but leaves lastFrame as it was.
  if (!held_) return;
  const int width = static_cast<int>(held_->size().width);
  const int height = static_cast<int>(held_->size().height);
  const uint8_t* bgra = held_->byteBuffer();
  const size_t rowBytes = static_cast<size_t>(held_->bytesPerRow());
  lastFrame = ReferenceImage(width, height);
  // When there are no bytes to read, the loop is skipped and lastFrame stays all zero at the right
  // size.
  for (int y = 0; bgra != nullptr && y < height; ++y) {
    const uint8_t* row = bgra + static_cast<size_t>(y) * rowBytes;
    for (int x = 0; x < width; ++x) {
      uint8_t* out = lastFrame.at(x, y);
      // Swaps blue and red: the bytes 10, 20, 30, 255 become 30, 20, 10, 255.
      out[0] = row[x * 4 + 2], out[1] = row[x * 4 + 1], out[2] = row[x * 4], out[3] = row[x * 4 + 3];
    }
  }
  held_->unlock();
  held_.reset();
}

}  // namespace tessera::test
