/*
 * Brings a still capture into the live filter graph and reads the result back. The image, JPEG and
 * PNG calls funnel into captureAsImage(), which wraps capturePhotoProcessedUpToFilter(): that
 * takes the frame gate, starts the asynchronous capture, arms the filter, fits the photo to the
 * texture limit and hands it to pushPhoto(). The gate, frameRenderingSemaphore_, is taken before
 * anything can fail, so a handler has to give it back on errors too. The photo's metadata is
 * published under its own mutex while the handler runs.
 */
#include "imaging/pipeline/PXImageStillCamera.h"

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageLog.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureOutput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/MediaError.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PixelConversion.h"
#include "platform/media/SampleBuffer.h"
#include "platform/system/Device.h"

namespace tessera {
namespace {

// "12" against "6.0": component by component, numerically.
bool versionIsBelow(const std::string& version, const std::string& reference) {
  // A component that is missing counts as 0, so "6" and "6.0" are equal and the result is false.
  // "5.1.1" is below "6.0" because 5 < 6 settles it at the first component, while "10.0" is not,
  // although a plain string comparison would say so.
  std::istringstream a(version), b(reference);
  std::string x, y;
  for (;;) {
    bool moreA = static_cast<bool>(std::getline(a, x, '.'));
    bool moreB = static_cast<bool>(std::getline(b, y, '.'));
    if (!moreA && !moreB) return false;
    long p = moreA ? std::strtol(x.c_str(), nullptr, 10) : 0;
    long q = moreB ? std::strtol(y.c_str(), nullptr, 10) : 0;
    if (p != q) return p < q;
  }
}

}  // namespace

bool makeResizedSampleBuffer(const std::shared_ptr<media::PixelBuffer>& cameraFrame, ui::Size finalSize,
                             std::shared_ptr<media::SampleBuffer>* sampleBuffer) {
  const int width = static_cast<int>(finalSize.width), height = static_cast<int>(finalSize.height);
  // The sides are tested after truncation, so a width of 0.9 has already become 0 and is refused
  // here.
  if (!cameraFrame || cameraFrame->pixelFormat() != media::PixelFormat::kBGRA32 || width < 1 || height < 1) {
    return false;
  }
  // The cast comes first so that the whole product is computed in size_t rather than int. A 1920
  // by 1080 frame takes 1920 * 1080 * 4 = 8294400 bytes, in rows of 7680.
  const size_t length = static_cast<size_t>(width) * height * 4;
  auto* bytes = static_cast<uint8_t*>(std::calloc(length, 1));
  if (!bytes) return false;
  // The release callback hands ownership of the bytes to the pixel buffer. When no buffer comes
  // back, they are still this function's to free, which the branch below does.
  auto resized = media::PixelBuffer::createWithBytes(width, height, bytes, static_cast<size_t>(width) * 4,
                                                     [bytes] { std::free(bytes); });
  if (!resized) {
    std::free(bytes);
    return false;
  }
  // The pixels are read by the CPU, so the camera frame has to stay locked for the whole scaling.
  // Lock and unlock must be given the same read-only flag.
  cameraFrame->lockBaseAddress(media::PixelBuffer::kLockReadOnly);
  media::scaleBGRA(*cameraFrame, *resized);
  cameraFrame->unlockBaseAddress(media::PixelBuffer::kLockReadOnly);
  *sampleBuffer = media::SampleBuffer::createVideo(resized, media::MediaTime::make(1, 30), media::MediaTime::make(1, 30));
  return true;
}

std::shared_ptr<PXImageStillCamera> PXImageStillCamera::create() {
  return create(media::kCaptureSessionPresetPhoto, media::kCaptureDevicePositionBack);
}

// Construction and set-up are separate steps because set-up can fail: the caller then gets null
// and the half-made camera is dropped with its last reference.
std::shared_ptr<PXImageStillCamera> PXImageStillCamera::create(const std::string& sessionPreset,
                                                               int64_t cameraPosition) {
  auto camera = allocate<PXImageStillCamera>();
  if (!camera->initStillCamera(sessionPreset, cameraPosition)) return nullptr;
  return camera;
}

// The base set-up has to succeed first, as the code below works on captureSession_ and
// videoOutput_. The still-image output is then configured and added within one begin/commit pair,
// so the session takes the changes together.
bool PXImageStillCamera::initStillCamera(const std::string& sessionPreset, int64_t cameraPosition) {
  if (!initWithSessionPreset(sessionPreset, cameraPosition)) return false;
  requiresFrontCameraTextureCacheCorruptionWorkaround_ = versionIsBelow(system::systemVersion(), "6.0");

  captureSession_->beginConfiguration();
  photoOutput_ = media::CaptureStillImageOutput::create();
  // YUV needs both the request and a device with red textures. Otherwise captureAsYUV_ is cleared
  // and the video output is switched to BGRA along with the photo output, so that live frames and
  // photos reach the graph in the same format.
  if (captureAsYUV_ && PXImageContext::deviceSupportsRedTextures()) {
    bool supportsFullYUVRange = false;
    for (media::PixelFormat format : photoOutput_->availableImageDataPixelFormatTypes()) {
      if (format == media::PixelFormat::kYUV420BiPlanarFullRange) supportsFullYUVRange = true;
    }
    // Full range is preferred when the output lists it; video range is the fallback.
    photoOutput_->setOutputPixelFormat(supportsFullYUVRange ? media::PixelFormat::kYUV420BiPlanarFullRange
                                                            : media::PixelFormat::kYUV420BiPlanarVideoRange);
  } else {
    captureAsYUV_ = false;
    photoOutput_->setOutputPixelFormat(media::PixelFormat::kBGRA32);
    videoOutput_->setVideoPixelFormat(media::PixelFormat::kBGRA32);
  }
  captureSession_->addOutput(photoOutput_);
  captureSession_->commitConfiguration();
  jpegCompressionQuality_ = 0.8;
  return true;
}

void PXImageStillCamera::removeInputsAndOutputs() {
  // photoOutput_ is null until initStillCamera() has made it, so tearing down a camera without one
  // goes straight to the base class.
  if (photoOutput_) captureSession_->removeOutput(photoOutput_);
  PXImageVideoCamera::removeInputsAndOutputs();
}

// One call balances one wait in capturePhotoProcessedUpToFilter(). A second call for the same
// capture would raise the count and admit a frame too many.
void PXImageStillCamera::releaseFrameGate() { frameRenderingSemaphore_->signal(); }

// Returns by value under the lock, because the capture completion writes the field on its own
// thread while other threads may be reading it.
foundation::Value PXImageStillCamera::currentCaptureMetadata() const {
  base::MutexLock lock(metadataMutex_);
  return currentCaptureMetadata_;
}

// Blocks until the processing queue has run the photo, so a caller can read the armed filter's
// framebuffer right afterwards. The delegate sees the photo before the graph does.
void PXImageStillCamera::pushPhoto(const std::shared_ptr<media::SampleBuffer>& photo) {
  // The gate stays with us while the photo is drawn: were it let go first,
  // a live frame could take it in between and the photo would be dropped,
  // leaving the armed filter to capture a preview frame instead.
  auto self = std::static_pointer_cast<PXImageStillCamera>(shared_from_this());
  performSyncOnProcessingQueue([self, photo] {
    // Tested on the queue, just before drawing, since the session may have been stopped while the
    // photo was being taken.
    if (!self->captureSession_->isRunning()) return;
    if (auto delegate = self->delegate()) delegate->willOutputSampleBuffer(photo);
    self->processVideoSampleBuffer(photo);
  });
}

void PXImageStillCamera::capturePhotoProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                                         GPUHandler block) {
  // Waits for the frame in flight and then keeps the gate across the asynchronous capture, until
  // the handler calls releaseFrameGate().
  frameRenderingSemaphore_->wait(dispatch::kForever);
  // The gate is already held when this error is reported, so the handler has to release it here
  // just as after a finished photo.
  if (photoOutput_->isCapturingStillImage()) {
    if (block) block(foundation::Error(media::kMediaErrorDomain, media::kMediaErrorStillImageCaptureInProgress));
    return;
  }
  auto self = std::static_pointer_cast<PXImageStillCamera>(shared_from_this());
  auto connections = photoOutput_->connections();
  // Calling front() on an empty list would be undefined, so a missing connection becomes null.
  auto connection = connections.empty() ? nullptr : connections.front();
  photoOutput_->captureStillImageAsynchronouslyFromConnection(
      connection, [self, finalFilterInChain, block](const std::shared_ptr<media::SampleBuffer>& photo,
                                                    const std::optional<foundation::Error>& error) {
        // A sample buffer without an image counts as a failure even when no error came with it. A
        // general capture error is then put in, so the handler can rely on an error being present
        // whenever the photo is missing.
        if (!photo || !photo->imageBuffer()) {
          if (block) {
            block(error ? error
                        : std::optional<foundation::Error>(foundation::Error(media::kMediaErrorDomain,
                                                                             media::kMediaErrorCaptureFailed)));
          }
          return;
        }
        std::shared_ptr<media::PixelBuffer> image = photo->imageBuffer();
        const ui::Size size{static_cast<double>(image->width()), static_cast<double>(image->height())};
        // An unchanged size means that the photo fits in one texture and can go in as it is.
        // Otherwise the scaling depends on the layout: single-plane photos go through
        // makeResizedSampleBuffer(), planar ones through scaleBiPlanar().
        const ui::Size fitting = PXImageContext::sizeThatFitsWithinATextureForSize(size);
        // Arming must come before the push, because the filter keeps the next frame it draws;
        // afterwards the photo would already have passed.
        if (finalFilterInChain) finalFilterInChain->useNextFrameForImageCapture();
        if (fitting == size) {
          self->pushPhoto(photo);
        } else if (!image->isPlanar()) {
          std::shared_ptr<media::SampleBuffer> resized;
          if (makeResizedSampleBuffer(image, fitting, &resized)) self->pushPhoto(resized);
        } else {
          // A YUV photo beyond the texture limit is scaled plane by plane, so
          // it still reaches the graph instead of being drawn in pieces.
          auto scaled = media::PixelBuffer::create(image->pixelFormat(), static_cast<int>(fitting.width),
                                                   static_cast<int>(fitting.height));
          if (scaled && media::scaleBiPlanar(*image, *scaled)) {
            // The scaled buffer is a new one, so what the camera attached to the original pixels
            // is carried over by hand. The photo's own time stamp and duration are kept too,
            // unlike in the BGRA branch.
            for (const auto& [key, value] : image->attachments()) scaled->setAttachment(key, value);
            self->pushPhoto(media::SampleBuffer::createVideo(scaled, photo->presentationTimeStamp(), photo->duration()));
          }
        }
        foundation::Value::Dictionary metadata;
        for (const auto& [key, value] : photo->attachments()) metadata[key] = foundation::Value(value);
        {
          // The dictionary is built before locking and the lock ends with this scope, before the
          // handler runs. The handler may call currentCaptureMetadata(), which takes the same
          // mutex and would otherwise wait on its own thread.
          base::MutexLock lock(self->metadataMutex_);
          self->currentCaptureMetadata_ = foundation::Value(std::move(metadata));
        }
        if (block) block(std::nullopt);
        // Cleared once the handler has returned, so a handler that needs the metadata later must
        // keep its own copy.
        base::MutexLock lock(self->metadataMutex_);
        self->currentCaptureMetadata_ = foundation::Value();
      });
}

// Common path of the image, JPEG and PNG calls. The filter is required here, as the finished image
// is read from it.
void PXImageStillCamera::captureAsImage(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                        std::optional<ui::ImageOrientation> orientation,
                                        std::function<void(const ui::Image&, const std::optional<foundation::Error>&)> done) {
  auto self = std::static_pointer_cast<PXImageStillCamera>(shared_from_this());
  capturePhotoProcessedUpToFilter(
      finalFilterInChain, [self, finalFilterInChain, orientation, done](const std::optional<foundation::Error>& error) {
        if (error) {
          self->releaseFrameGate();
          if (done) done(ui::Image(), error);
          return;
        }
        // The image must be read while the gate is held: once live frames flow again, they may
        // draw over the filter's result. Calling `done` after the release keeps slow work in it,
        // such as encoding, from holding up the preview.
        ui::Image image = orientation ? finalFilterInChain->imageFromCurrentFramebufferWithOrientation(*orientation)
                                      : finalFilterInChain->imageFromCurrentFramebuffer();
        self->releaseFrameGate();
        if (done) done(image, std::nullopt);
      });
}

// Without an orientation, captureAsImage() leaves the choice to the filter's plain
// imageFromCurrentFramebuffer().
void PXImageStillCamera::capturePhotoAsImageProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                                                ImageCompletion block) {
  captureAsImage(finalFilterInChain, std::nullopt, std::move(block));
}

void PXImageStillCamera::capturePhotoAsImageProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                                                ui::ImageOrientation orientation,
                                                                ImageCompletion block) {
  captureAsImage(finalFilterInChain, orientation, std::move(block));
}

namespace {

// Adapts a data completion to the image completion that captureAsImage() expects. Encoding is
// skipped when nobody wants the data or the capture failed; the gate needs no care here, as it has
// been released before this runs.
PXImageStillCamera::ImageCompletion encoded(PXImageStillCamera::DataCompletion block,
                                            std::function<std::vector<uint8_t>(const ui::Image&)> encode) {
  return [block, encode](const ui::Image& image, const std::optional<foundation::Error>& error) {
    if (!block) return;
    if (error) {
      block({}, error);
      return;
    }
    block(encode(image), std::nullopt);
  };
}

}  // namespace

void PXImageStillCamera::capturePhotoAsJPEGProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                                               DataCompletion block) {
  // The quality is copied when the call is made, so changing it during the capture affects later
  // photos and not this one.
  const double quality = jpegCompressionQuality_;
  captureAsImage(finalFilterInChain, std::nullopt,
                 encoded(std::move(block), [quality](const ui::Image& image) { return image.jpegData(quality); }));
}

void PXImageStillCamera::capturePhotoAsJPEGProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                                               ui::ImageOrientation orientation, DataCompletion block) {
  // Read on the calling thread for the same reason as in the overload without an orientation.
  const double quality = jpegCompressionQuality_;
  captureAsImage(finalFilterInChain, orientation,
                 encoded(std::move(block), [quality](const ui::Image& image) { return image.jpegData(quality); }));
}

// PNG is lossless, so no quality setting is captured.
void PXImageStillCamera::capturePhotoAsPNGProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                                              DataCompletion block) {
  captureAsImage(finalFilterInChain, std::nullopt,
                 encoded(std::move(block), [](const ui::Image& image) { return image.pngData(); }));
}

void PXImageStillCamera::capturePhotoAsPNGProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                                              ui::ImageOrientation orientation, DataCompletion block) {
  captureAsImage(finalFilterInChain, orientation,
                 encoded(std::move(block), [](const ui::Image& image) { return image.pngData(); }));
}

// The gate is not taken on this path, so live frames carry on and the caller has nothing to
// release.
void PXImageStillCamera::capturePhotoAsSampleBufferWithCompletionHandler(
    std::function<void(const std::shared_ptr<media::SampleBuffer>&, const std::optional<foundation::Error>&)>) {
  // Photos come as pixel buffers for the GPU; there is no encoded sample
  // buffer to hand back, so the request is only noted.
  pxImageLog("Capturing a photo as a sample buffer is not available while the still image output delivers pixel "
             "buffers; use one of the capture calls that take a filter");
}

}  // namespace tessera
