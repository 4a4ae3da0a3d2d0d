/*
 * Keeps the newest input frame locked and turns it into readable bytes on demand. A source calls
 * setInputFramebuffer() and then newFrameReadyAtTime(), which marks the last read as stale and
 * runs the notice block. The next rawBytesForImage() draws through renderAtInternalSize(), waits
 * for the GPU and remembers the byte pointer, which colorAtLocation() also uses. The input, output
 * and retained framebuffers each carry a lock of their own, and each lock must be matched by one
 * unlock. Frame state is handled on the processing queue, while the notice block has its own
 * mutex.
 */
#include "imaging/pipeline/PXImageRawDataOutput.h"

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/gl/GLES.h"

namespace tessera {
namespace {

// A pixel index along a side of `count` pixels: the coordinate's whole part,
// held to the side's ends (NaN counts as the start).
int clampedIndex(double coordinate, int count) {
  // Written as a negated test because every comparison with NaN is false, so NaN lands here
  // together with zero and negative values.
  if (!(coordinate > 0.0)) return 0;
  // Checked before the cast, as a double too large for an int must not be converted. With a count
  // of 100, 42.7 gives 42 while 99.5 and 250 both give 99. The count must be at least 1, since 0
  // would give index -1.
  if (coordinate >= static_cast<double>(count - 1)) return count - 1;
  return static_cast<int>(coordinate);
}

}  // namespace

// Public so that make_shared can reach it; the private Key type steers callers to create(), which
// also sets up the shader program this constructor leaves empty.
PXImageRawDataOutput::PXImageRawDataOutput(Key, ui::Size imageSize, bool outputBGRA)
    : imageSize_(imageSize), outputBGRA_(outputBGRA) {}

std::shared_ptr<PXImageRawDataOutput> PXImageRawDataOutput::create(ui::Size newImageSize, bool resultsInBGRAFormat) {
  auto output = std::make_shared<PXImageRawDataOutput>(Key(), newImageSize, resultsInBGRAFormat);
  performSyncOnProcessingQueue([&] {
    PXImageContext::useImageProcessingContext();
    // Framebuffers read back as B, G, R, A here; red and blue are swapped in
    // the draw only when R, G, B, A bytes are wanted.
    const bool swapRedAndBlue = resultsInBGRAFormat != PXImageContext::supportsFastTextureUpload();
    // With fast texture upload, BGRA results use the plain copy and RGBA results the swizzling
    // shader; without it, the choice is the other way round.
    std::shared_ptr<GLProgram> program =
        linkedProgram(PXImageContext::sharedImageProcessingContext()->programForVertexShaderString(
                          defaultVertexShaderText,
                          swapRedAndBlue ? colorSwizzlingFragmentShaderText : passthroughFragmentShaderText),
                      addTexturedQuadAttributes);
    // Without a program the locations keep their defaults, and renderAtInternalSize() skips the
    // quad, leaving a cleared framebuffer.
    if (program) {
      output->dataPositionAttribute_ = static_cast<int32_t>(program->attributeIndex("position"));
      output->dataTextureCoordinateAttribute_ = static_cast<int32_t>(program->attributeIndex("inputTextureCoordinate"));
      output->dataInputTextureUniform_ = program->uniformIndex("inputImageTexture");
    }
    output->dataProgram_ = std::move(program);
  });
  return output;
}

PXImageRawDataOutput::~PXImageRawDataOutput() {
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  if (outputFramebuffer_) outputFramebuffer_->unlock();
  // A retained framebuffer carries two holds, one for reading and one ordinary, so both are
  // released.
  if (retainedFramebuffer_) {
    retainedFramebuffer_->unlockAfterReading();
    retainedFramebuffer_->unlock();
  }
}

// ---- Input side ----

void PXImageRawDataOutput::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                                               int64_t) {
  // A null framebuffer leaves the waiting frame in place.
  if (!newInputFramebuffer) return;
  // An unread frame is superseded: its framebuffer goes back to the pool
  // instead of staying locked for good.
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  firstInputFramebuffer_ = newInputFramebuffer;
  firstInputFramebuffer_->lock();
}

void PXImageRawDataOutput::setInputRotation(GPUTextureRotation newInputRotation, int64_t) {
  inputRotation_ = newInputRotation;
}

void PXImageRawDataOutput::newFrameReadyAtTime(const media::MediaTime&, int64_t) {
  // Cleared before the notice runs, so a block that calls rawBytesForImage() gets this frame and
  // not the previous bytes.
  hasReadFromTheCurrentFrame_ = false;
  // The block is a copy taken under the mutex and called after the mutex is released, so it may
  // itself call setNewFrameAvailableBlock().
  if (NewFrameAvailableBlock block = newFrameAvailableBlock()) block();
}

// ---- Drawing and reading ----

void PXImageRawDataOutput::renderAtInternalSize() {
  PXImageContext::setActiveShaderProgram(dataProgram_);
  // The previous read's framebuffer is given back first, so a steady stream
  // of frames keeps drawing into the same one.
  if (outputFramebuffer_) outputFramebuffer_->unlock();
  outputFramebuffer_ =
      PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(imageSize_, GPUTextureOptions{}, false);
  outputFramebuffer_->activateFramebuffer();
  // One lockFramebufferForReading() call retains one drawn framebuffer, after letting go of any
  // retained earlier. The extra lock keeps it out of the pool when the next draw releases
  // outputFramebuffer_, so later frames are drawn elsewhere and its bytes stay as they are.
  if (lockNextFramebuffer_) {
    if (retainedFramebuffer_) {
      retainedFramebuffer_->unlockAfterReading();
      retainedFramebuffer_->unlock();
    }
    retainedFramebuffer_ = outputFramebuffer_;
    retainedFramebuffer_->lock();
    retainedFramebuffer_->lockForReading();
    lockNextFramebuffer_ = false;
  }

  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  if (dataProgram_) {
    // The unit made active here and the value given to the sampler uniform must be the same
    // number, or the shader samples another texture.
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, firstInputFramebuffer_ ? firstInputFramebuffer_->texture() : 0);
    glUniform1i(dataInputTextureUniform_, 4);
    glVertexAttribPointer(static_cast<GLuint>(dataPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          PXImageFilter::fullScreenQuadVertices());
    glVertexAttribPointer(static_cast<GLuint>(dataTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                          PXImageFilter::textureCoordinatesForRotation(GPUTextureRotationNone));
    glEnableVertexAttribArray(static_cast<GLuint>(dataPositionAttribute_));
    glEnableVertexAttribArray(static_cast<GLuint>(dataTextureCoordinateAttribute_));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  // The input is given up once drawn, so a second draw of the same frame would have no texture to
  // sample. The flag in rawBytesForImage() prevents that by returning the remembered pointer.
  if (firstInputFramebuffer_) {
    firstInputFramebuffer_->unlock();
    firstInputFramebuffer_.reset();
  }
}

uint8_t* PXImageRawDataOutput::rawBytesForImage() {
  uint8_t* bytes = nullptr;
  performSyncOnProcessingQueue([&] {
    if (!hasReadFromTheCurrentFrame_) {
      PXImageContext::useImageProcessingContext();
      renderAtInternalSize();
      // Waits until the GPU has completed the draw; otherwise the bytes could be taken from a
      // partly drawn framebuffer.
      glFinish();
      rawBytesForImage_ = outputFramebuffer_->byteBuffer();
      hasReadFromTheCurrentFrame_ = true;
    }
    bytes = rawBytesForImage_;
  });
  return bytes;
}

GPUByteColorVector PXImageRawDataOutput::colorAtLocation(ui::Point locationInImage) {
  GPUByteColorVector color;
  performSyncOnProcessingQueue([&] {
    // Runs inside the same queue block as the size lookup below, so the bytes and
    // outputFramebuffer_ come from the same draw.
    const uint8_t* bytes = rawBytesForImage();
    if (bytes == nullptr || !outputFramebuffer_) return;
    // The size of the bytes just read, which a later setImageSize() does not change.
    const int width = static_cast<int>(outputFramebuffer_->size().width);
    const int height = static_cast<int>(outputFramebuffer_->size().height);
    // clampedIndex() needs a side of at least one pixel.
    if (width <= 0 || height <= 0) return;
    // Row 0 of the bytes is the top of the image, like the location's origin.
    const int column = clampedIndex(locationInImage.x, width);
    const int row = clampedIndex(locationInImage.y, height);
    // Rows are width x 4 bytes. For a width of 4 and the point (2.7, 1.2), column 2 and row 1 give
    // byte offset (1 x 4 + 2) x 4 = 24.
    const uint8_t* pixel = bytes + (static_cast<size_t>(row) * static_cast<size_t>(width) + column) * 4;
    // The result is in red, green, blue order whatever the byte order: BGRA bytes 10, 20, 30, 255
    // give red 30, green 20, blue 10.
    color.red = outputBGRA_ ? pixel[2] : pixel[0];
    color.green = pixel[1];
    color.blue = outputBGRA_ ? pixel[0] : pixel[2];
    color.alpha = pixel[3];
  });
  return color;
}

uint64_t PXImageRawDataOutput::bytesPerRowInOutput() {
  uint64_t bytesPerRow = 0;
  performSyncOnProcessingQueue([&] {
    if (retainedFramebuffer_) bytesPerRow = retainedFramebuffer_->bytesPerRow();
  });
  return bytesPerRow;
}

void PXImageRawDataOutput::lockFramebufferForReading() {
  // Only arms the next draw. A frame that has already been read is not retained, and nothing is
  // held until rawBytesForImage() draws again.
  performSyncOnProcessingQueue([&] { lockNextFramebuffer_ = true; });
}

void PXImageRawDataOutput::unlockFramebufferAfterReading() {
  performSyncOnProcessingQueue([&] {
    if (!retainedFramebuffer_) return;
    retainedFramebuffer_->unlockAfterReading();
    retainedFramebuffer_->unlock();
    // Dropping the pointer makes a repeated call harmless and sets bytesPerRowInOutput() back to
    // 0.
    retainedFramebuffer_.reset();
  });
}

ui::Size PXImageRawDataOutput::imageSize() const {
  ui::Size size;
  performSyncOnProcessingQueue([&] { size = imageSize_; });
  return size;
}

void PXImageRawDataOutput::setImageSize(ui::Size newImageSize) {
  // The read flag is left alone, so bytes already read keep their old size until another frame
  // arrives and is drawn.
  performSyncOnProcessingQueue([&] { imageSize_ = newImageSize; });
}

PXImageRawDataOutput::NewFrameAvailableBlock PXImageRawDataOutput::newFrameAvailableBlock() const {
  base::MutexLock lock(blockMutex_);
  return newFrameAvailableBlock_;
}

void PXImageRawDataOutput::setNewFrameAvailableBlock(NewFrameAvailableBlock block) {
  // A notice that has already copied the old block may still run it after this returns.
  base::MutexLock lock(blockMutex_);
  newFrameAvailableBlock_ = std::move(block);
}

}  // namespace tessera
