// PXImageStillCamera: a video camera that can also take a full-resolution
// photo with the session's still-image output and run that one photo through
// the same filter graph as the live frames, handing back the result of a
// chosen filter as an image, as JPEG data or as PNG data. Live frames flow
// before and after; while the photo is in the graph the camera's frame gate
// holds them back.
//
// Thread-safety: the capture calls block their calling thread on the frame
// gate until the frame in flight is done, so they must not be called on the
// processing queue; the camera application calls them on the main thread.
// Completions run on the thread that delivers the photo (a global queue).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/ui/Image.h"

namespace tessera {

namespace media {
class CaptureStillImageOutput;
class PixelBuffer;
}  // namespace media

// A copy of a BGRA frame scaled to `finalSize` (sides truncated to whole
// pixels), wrapped in a new sample buffer stamped 1/30 s with a duration of
// 1/30 s; its memory is freed when the buffer goes. Returns false (and leaves
// *sampleBuffer alone) for a frame that is not BGRA or a size below one pixel.
bool makeResizedSampleBuffer(const std::shared_ptr<media::PixelBuffer>& cameraFrame, ui::Size finalSize,
                             std::shared_ptr<media::SampleBuffer>* sampleBuffer);

class PXImageStillCamera : public PXImageVideoCamera {
 public:
  using PXImageVideoCamera::PXImageVideoCamera;

  // Called once the photo has gone through the graph (error: none) or the
  // capture failed.
  using GPUHandler = std::function<void(const std::optional<foundation::Error>& error)>;
  // The image is the null image when there is an error.
  using ImageCompletion = std::function<void(const ui::Image& processedImage, const std::optional<foundation::Error>& error)>;
  // The data is empty when there is an error.
  using DataCompletion =
      std::function<void(const std::vector<uint8_t>& processedData, const std::optional<foundation::Error>& error)>;

  // The photo preset and the back camera.
  static std::shared_ptr<PXImageStillCamera> create();
  static std::shared_ptr<PXImageStillCamera> create(const std::string& sessionPreset, int64_t cameraPosition);

  // Takes the still-image output out of the session, then the rest.
  void removeInputsAndOutputs() override;

  // Takes a photo, pushes it through the graph like a live frame and calls
  // `block` once the frame has reached `finalFilterInChain`, which has been
  // armed to keep it. The frame gate stays held when `block` runs: the
  // handler must signal it (the completions below do) by calling
  // releaseFrameGate().
  void capturePhotoProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain, GPUHandler block);

  void capturePhotoAsImageProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                              ImageCompletion block);
  void capturePhotoAsImageProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                              ui::ImageOrientation orientation, ImageCompletion block);
  void capturePhotoAsJPEGProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                             DataCompletion block);
  void capturePhotoAsJPEGProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                             ui::ImageOrientation orientation, DataCompletion block);
  void capturePhotoAsPNGProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                            DataCompletion block);
  void capturePhotoAsPNGProcessedUpToFilter(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                                            ui::ImageOrientation orientation, DataCompletion block);
  // Not available while the still-image output delivers pixel buffers: logs
  // a notice and never calls back.
  void capturePhotoAsSampleBufferWithCompletionHandler(
      std::function<void(const std::shared_ptr<media::SampleBuffer>&, const std::optional<foundation::Error>&)> block);

  // Lets live frames through again after a GPU handler has run.
  void releaseFrameGate();

  double jpegCompressionQuality() const { return jpegCompressionQuality_; }
  void setJpegCompressionQuality(double quality) { jpegCompressionQuality_ = quality; }
  // The photo's metadata (a dictionary), present only while a capture's
  // completion runs; null otherwise.
  foundation::Value currentCaptureMetadata() const;
  const std::shared_ptr<media::CaptureStillImageOutput>& photoOutput() const { return photoOutput_; }
  bool requiresFrontCameraTextureCacheCorruptionWorkaround() const {
    return requiresFrontCameraTextureCacheCorruptionWorkaround_;
  }

 protected:
  bool initStillCamera(const std::string& sessionPreset, int64_t cameraPosition);

 private:
  // Runs the photo through the graph like a live frame, gate held.
  void pushPhoto(const std::shared_ptr<media::SampleBuffer>& photo);
  void captureAsImage(const std::shared_ptr<PXImageOutput>& finalFilterInChain,
                      std::optional<ui::ImageOrientation> orientation,
                      std::function<void(const ui::Image&, const std::optional<foundation::Error>&)> done);

  std::shared_ptr<media::CaptureStillImageOutput> photoOutput_;
  bool requiresFrontCameraTextureCacheCorruptionWorkaround_ = false;
  mutable base::Mutex metadataMutex_;
  foundation::Value currentCaptureMetadata_ GUARDED_BY(metadataMutex_);
  double jpegCompressionQuality_ = 0.8;
};

}  // namespace tessera
