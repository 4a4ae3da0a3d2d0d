/*
 * Copies pixels supplied by the caller into a pooled texture and sends that texture to the
 * attached targets. Uploading and pushing are separate steps, so new pixels reach the targets only
 * when a process call follows the upload. Every create() overload ends in uploadBytes(), which
 * swaps the texture synchronously on the processing queue. Both process calls go through
 * pushFrame(), which queues one pass over the targets and uses a one-permit semaphore to refuse
 * overlapping requests.
 */
#include "imaging/pipeline/PXImageRawDataInput.h"

#include <climits>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageInput.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// Converting a double outside the range of an int is undefined, so zero, negative, NaN and huge
// sides become 0 before the cast. A fraction is cut off: 640.9 gives 640.
GLsizei uploadSide(double side) { return side > 0.0 && side < INT_MAX ? static_cast<GLsizei>(side) : 0; }

}  // namespace

std::shared_ptr<PXImageRawDataInput> PXImageRawDataInput::create(const uint8_t* bytesToUpload, ui::Size imageSize) {
  return create(bytesToUpload, imageSize, GL_BGRA_EXT, GL_UNSIGNED_BYTE);
}

std::shared_ptr<PXImageRawDataInput> PXImageRawDataInput::create(const uint8_t* bytesToUpload, ui::Size imageSize,
                                                                 uint32_t pixelFormat) {
  return create(bytesToUpload, imageSize, pixelFormat, GL_UNSIGNED_BYTE);
}

std::shared_ptr<PXImageRawDataInput> PXImageRawDataInput::create(const uint8_t* bytesToUpload, ui::Size imageSize,
                                                                 uint32_t pixelFormat, uint32_t pixelType) {
  // uploadBytes() takes the size, format and type from the members, so all three are set before it
  // is called.
  auto input = allocate<PXImageRawDataInput>();
  input->dataUpdateSemaphore_ = std::make_unique<dispatch::Semaphore>(1);
  input->uploadedImageSize_ = imageSize;
  input->pixelFormat_ = pixelFormat;
  input->pixelType_ = pixelType;
  input->uploadBytes(bytesToUpload);
  return input;
}

PXImageRawDataInput::~PXImageRawDataInput() {
  // The input's own hold on its texture; targets still drawing from it keep theirs.
  if (outputFramebuffer_) outputFramebuffer_->unlock();
}

void PXImageRawDataInput::uploadBytes(const uint8_t* bytesToUpload) {
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    // The texture being replaced goes back to the pool once no target holds it.
    if (outputFramebuffer_) outputFramebuffer_->unlock();
    outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(
        uploadedImageSize_, outputTextureOptions_, true);
    // Read once, so that the storage format and the format of the bytes agree even if
    // setPixelFormat() runs on another thread meanwhile.
    const GLenum format = pixelFormat_.load();
    glBindTexture(GL_TEXTURE_2D, outputFramebuffer_->texture());
    // Rows arrive tightly packed, whatever their length; OpenGL ES takes a
    // texture's storage format from the bytes' format (BGRA included).
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(format), uploadSide(uploadedImageSize_.width),
                 uploadSide(uploadedImageSize_.height), 0, format, pixelType_.load(), bytesToUpload);
    // Puts back the OpenGL ES default for later uploads in this context. Under it, rows of three
    // GL_RGB pixels (9 bytes) would be read 12 bytes apart.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, 0);
  });
}

void PXImageRawDataInput::updateDataFromBytes(const uint8_t* bytesToUpload, ui::Size imageSize) {
  // The size changes on the queue where pushes read it, and before uploadBytes(), which sizes the
  // new texture from it.
  performSyncOnProcessingQueue([&] { uploadedImageSize_ = imageSize; });
  uploadBytes(bytesToUpload);
}

void PXImageRawDataInput::processData() { pushFrame(media::MediaTime::invalid()); }

void PXImageRawDataInput::processDataForTimestamp(const media::MediaTime& frameTime) { pushFrame(frameTime); }

void PXImageRawDataInput::pushFrame(const media::MediaTime& frameTime) {
  // The permit is taken on the caller's thread without waiting, and given back only after the last
  // target has its frame. A target that asks for another push while handling this one is therefore
  // refused too.
  if (!dataUpdateSemaphore_->tryWait()) return;
  // The queued block holds a strong reference, so the input outlives a push its owner no longer
  // waits for.
  auto self = std::static_pointer_cast<PXImageRawDataInput>(shared_from_this());
  performAsyncOnProcessingQueue([self, frameTime] {
    for (size_t i = 0; i < self->targets_.size(); ++i) {
      std::shared_ptr<PXImageInput> target = self->targets_[i];
      const int64_t textureIndex = self->targetTextureIndices_[i];
      // Size and framebuffer go first, because a target may draw as soon as it is told that the
      // frame is ready.
      target->setInputSize(self->outputImageSize(), textureIndex);
      target->setInputFramebuffer(self->outputFramebuffer_, textureIndex);
      target->newFrameReadyAtTime(frameTime, textureIndex);
    }
    self->dataUpdateSemaphore_->signal();
  });
}

}  // namespace tessera
