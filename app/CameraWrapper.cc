#include "app/CameraWrapper.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <utility>

#include "app/ImageFixOrientation.h"
#include "app/PXImageToonCellsFilter.h"
#include "app/UnsavedClips.h"
#include "app/UserSettings.h"
#include "imaging/filters/stylize/PXImageSmoothToonFilter.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/base/Log.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StateFile.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/Sandbox.h"
#include "platform/ui/Device.h"

namespace tessera {
namespace {

constexpr double kRecordingStartDelaySeconds = 0.5;
constexpr ui::Size kMovieSize{720, 1280};
constexpr double kRecordingWorkDrainSeconds = 5.0;

foundation::Error nothingRecordedError() {
  return foundation::Error::withDescription(media::kAssetWriterErrorDomain, media::kAssetWriterInvalidStateError,
                                            "No picture was recorded: the recording was stopped before it started.");
}

}  // namespace

struct CameraWrapper::RecordingFailure {
  base::Mutex mutex;
  std::optional<foundation::Error> error GUARDED_BY(mutex);
};

CameraWrapper::CameraWrapper(Key) {}

CameraWrapper::~CameraWrapper() {
  // A start or stop already handed to the recording queue ends first (a
  // stop's movie is then finishing on the writer's own queues); a wedged
  // one does not hold the quit.
  if (recordingQueue_) dispatch::waitForEarlierBlocks(*recordingQueue_, kRecordingWorkDrainSeconds);
  // The chain goes with the wrapper; the camera stops as it is released.
  if (videoCamera_) videoCamera_->stopCameraCapture();
}

std::shared_ptr<CameraWrapper> CameraWrapper::create() {
  auto wrapper = std::make_shared<CameraWrapper>(Key{});
  wrapper->recordingQueue_ = dispatch::Queue::createSerial("zoz.harrowfield.recording");
  wrapper->videoCamera_ = makeCamera(media::kCaptureDevicePositionFront);
  wrapper->pixellate_ = PXImageToonCellsFilter::create();
  wrapper->smoothToonFilter_ = PXImageSmoothToonFilter::create();
  wrapper->setToon(6.0, 20.0);
  wrapper->smoothToonFilter_->setThreshold(1.0);
  wrapper->pixellate_->setThreshold(1.0);
  // The cell-shape filter draws the smooth toon look itself, at the cells'
  // sample points only: the camera feeds it directly.
  if (wrapper->videoCamera_) wrapper->videoCamera_->addTarget(wrapper->pixellate_);
  if (wrapper->videoCamera_) wrapper->videoCamera_->startCameraCapture();
  return wrapper;
}

std::shared_ptr<PXImageVideoCamera> CameraWrapper::makeCamera(int64_t position) {
  auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset1280x720, position);
  if (!camera) return nullptr;
  camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
  camera->setHorizontallyMirrorFrontFacingCamera(true);
  camera->setHorizontallyMirrorRearFacingCamera(false);
  return camera;
}

uint64_t CameraWrapper::cameraCount() {
  return media::CaptureDevice::devicesWithMediaType(media::MediaType::kVideo).size();
}

void CameraWrapper::flipCamera() {
  std::vector<std::shared_ptr<PXImageInput>> targets;
  if (videoCamera_) {
    targets = videoCamera_->targets();
    videoCamera_->stopCameraCapture();
    videoCamera_->removeAllTargets();
  }
  const int64_t position = cameraPosition() == media::kCaptureDevicePositionBack ? media::kCaptureDevicePositionFront
                                                                                  : media::kCaptureDevicePositionBack;
  videoCamera_ = makeCamera(position);
  if (videoCamera_) {
    videoCamera_->startCameraCapture();
    for (const auto& target : targets) videoCamera_->addTarget(target);
  }
  UserSettings::setCameraMode(cameraPosition() == media::kCaptureDevicePositionBack ? 2 : 1);
}

std::shared_ptr<PXImageTrianglesFilter> CameraWrapper::output() const { return pixellate_; }

std::shared_ptr<PXImageOutput> CameraWrapper::filteredOutput() const {
  if (filteredOutput_) return filteredOutput_;
  return pixellate_;
}

void CameraWrapper::setFilteredOutput(std::shared_ptr<PXImageOutput> stage) { filteredOutput_ = std::move(stage); }

int64_t CameraWrapper::cameraPosition() const {
  return videoCamera_ ? videoCamera_->cameraPosition() : media::kCaptureDevicePositionUnspecified;
}

float CameraWrapper::pixelSizeFactor() const { return static_cast<float>(pixellate_->fractionalWidthOfAPixel()); }

void CameraWrapper::setPixelSizeFactor(float factor) {
  if (factor < UserSettings::kMinimumPixelSize) factor = UserSettings::kMinimumPixelSize;
  if (factor > UserSettings::kMaximumPixelSize) factor = UserSettings::kMaximumPixelSize;
  // A NaN passes both comparisons; it would reach the shader and the store.
  if (std::isnan(factor)) factor = UserSettings::kMinimumPixelSize;
  pixellate_->setFractionalWidthOfAPixel(static_cast<double>(factor));
  UserSettings::setPixelSize(factor);
}

int64_t CameraWrapper::pixelShape() const { return pixellate_->shapeMode(); }

void CameraWrapper::setPixelShape(int64_t shape) {
  // Taken as unsigned, every negative value is above 2 as well.
  if (static_cast<uint64_t>(shape) > 2) shape = 0;
  pixellate_->setShapeMode(shape);
  UserSettings::setPixelShape(shape);
}

float CameraWrapper::colorPrecision() const { return precisionValue_; }

void CameraWrapper::setColorPrecision(float precision) {
  precision = std::min(std::max(precision, 0.0f), 1.0f);
  if (std::isnan(precision)) precision = 0.0f;
  precisionValue_ = precision;
  const double p = precision;
  setToon(p * 7.0 + 0.5, (1.0 - p) * 20.0 + 0.5);
  UserSettings::setColorPrecision(precision);
}

void CameraWrapper::setToon(double blurRadius, double quantizationLevels) {
  smoothToonFilter_->setQuantizationLevels(quantizationLevels);
  smoothToonFilter_->setBlurRadiusInPixels(blurRadius);
  pixellate_->setQuantizationLevels(quantizationLevels);
  pixellate_->setBlurRadiusInPixels(blurRadius);
}

void CameraWrapper::capturePhotoWithCompletionBlock(PhotoCompletionBlock completion) {
  ui::ImageOrientation orientation = getCurrentUIImageOrientation();
  // The pipeline's frame is already turned for portrait; sideways mirrored
  // pictures need the opposite quarter turn of the unmirrored ones.
  if (orientation == ui::ImageOrientation::LeftMirrored) {
    orientation = ui::ImageOrientation::RightMirrored;
  } else if (orientation == ui::ImageOrientation::RightMirrored) {
    orientation = ui::ImageOrientation::LeftMirrored;
  }
  auto stage = filteredOutput();
  stage->useNextFrameForImageCapture();
  const ui::Image image = normalizedImage(stage->imageFromCurrentFramebufferWithOrientation(orientation));
  if (!image) {
    if (completion) completion(ui::Image(), std::nullopt);
    return;
  }
  photos::PhotoLibrary().writeImageToSavedPhotosAlbum(
      image, ui::ImageOrientation::Up,
      [completion](const std::optional<foundation::Url>& assetURL, const std::optional<foundation::Error>& error) {
        // The write's error is what tells the user why (a read-only or full
        // disk); the look-up of no address could only say "not found".
        if (!assetURL) {
          if (completion) completion(ui::Image(), error);
          return;
        }
        photos::PhotoLibrary().assetForURL(
            *assetURL,
            [completion](const std::shared_ptr<photos::Asset>& asset) {
              // An asset that is gone or has no bitmap is a failed save too;
              // the caller hears of it rather than waiting forever.
              ui::Image saved = asset ? asset->defaultRepresentation().fullResolutionImage() : ui::Image();
              if (completion) completion(saved, std::nullopt);
            },
            [completion](const foundation::Error& lookUpError) {
              if (completion) completion(ui::Image(), lookUpError);
            });
      });
}

void CameraWrapper::startVideo() {
  const std::string path = foundation::appendingPathComponent(system::documentsDirectory(), "Movie.m4v");
  // The movie left from the last recording is not removed first: the writer
  // puts the new one in its place only once it is complete, so a recording
  // that fails leaves the last one as it was. Anything but a file there (a
  // folder would refuse every recording) is put out of the way first.
  foundation::clearFilePlace(path, "The movie file", "the recording is written there anew");
  movieURL_ = foundation::Url::fileUrlWithPath(path);
  movieWriter_ = PXImageMovieWriter::create(*movieURL_, kMovieSize);
  // Just before the finished movie takes "Movie.m4v": the clip there goes
  // only when the library holds it or it has a name of its own (it is set
  // aside now otherwise), and the new movie has its second name first, so a
  // kill between the two leaves it under a name of its own. A recording
  // that fails leaves the last movie as it was.
  auto secondName = std::make_shared<SecondName>();
  secondName->path = newKeptPathFor(path);
  if (const auto& assetWriter = movieWriter_->assetWriter()) {
    assetWriter->setBeforeFinalName([secondName, path](const std::string& temporaryPath) {
      setAsideUnlessSaved(path);
      secondName->made = keepUnderSecondName(temporaryPath, secondName->path);
      return secondName->made.load();
    });
  }
  secondName_ = secondName;
  auto failure = std::make_shared<RecordingFailure>();
  movieWriter_->setFailureBlock([failure](const foundation::Error& error) {
    base::MutexLock lock(failure->mutex);
    if (!failure->error) failure->error = error;
  });
  recordingFailure_ = failure;
  recordingSource_ = filteredOutput();
  recordingSource_->addTarget(movieWriter_);
  recordingWanted_ = true;

  std::weak_ptr<CameraWrapper> weakSelf = weak_from_this();
  auto writer = movieWriter_;
  dispatch::Queue::main()->after(kRecordingStartDelaySeconds, [weakSelf, writer] {
    if (auto self = weakSelf.lock()) self->beginRecording(writer);
  });
}

void CameraWrapper::beginRecording(const std::shared_ptr<PXImageMovieWriter>& writer) {
  // A stop (or a newer recording) came first: this writer is finished and
  // must not start again.
  if (!recordingWanted_ || writer != movieWriter_) return;
  // Adding the microphone and opening the encoder take their time (long on
  // a busy machine): they run on the recording queue, never on the thread
  // that draws the preview. A stop queues its work behind this.
  const media::AffineTransform transform = getTransformForUIImageOrientation(getCurrentUIImageOrientation());
  recordingQueue_->async([camera = videoCamera_, writer, transform] {
    if (camera) camera->setAudioEncodingTarget(writer);
    writer->startRecordingInOrientation(transform);
  });
}

void CameraWrapper::stopVideoWithCompletionBlock(VideoCompletionBlock completion) {
  auto save = std::make_shared<LibrarySave>();
  auto deliver = [completion, save](const std::optional<foundation::Url>& assetURL,
                                    const std::optional<foundation::Error>& error) {
    save->answered = true;
    if (completion) completion(error ? std::nullopt : assetURL, error);
  };
  recordingWanted_ = false;
  auto writer = movieWriter_;
  if (!writer || !movieURL_) {
    // Nothing was recorded: the save has no file to take.
    dispatch::Queue::main()->async([deliver] { deliver(std::nullopt, nothingRecordedError()); });
    return;
  }
  // Detached from the stage it was attached to, which the colour mode may
  // have changed since; otherwise it would stay a target there for good.
  // That, and finishing (which waits for the frames still on the writer's
  // queue), run on the recording queue after the start's work, so the
  // preview goes on meanwhile.
  auto source = std::move(recordingSource_);
  recordingSource_.reset();
  const foundation::Url url = *movieURL_;
  auto failure = recordingFailure_;
  librarySave_ = save;
  auto handled = std::make_shared<std::atomic<bool>>(false);
  movieDone_ = [writer, failure, url, deliver, save, handled, secondName = secondName_] {
    if (handled->exchange(true)) return;
    // Only a movie the writer completed goes to the library: the file at the
    // path may be the last recording's, which is not this one.
    std::optional<foundation::Error> error;
    std::optional<std::string> kept;
    // The finished movie, as it is now at its path (a later recording may
    // replace it before this one's save lands).
    std::optional<foundation::FileAttributes> movie;
    const auto& assetWriter = writer->assetWriter();
    if (!assetWriter || assetWriter->status() != media::AssetWriterStatus::Completed) {
      if (failure) {
        base::MutexLock lock(failure->mutex);
        error = failure->error;
      }
      if (!error && assetWriter) error = assetWriter->error();
      if (!error) error = nothingRecordedError();
    } else {
      // The writer builds the movie for the user's eyes only; complete, it
      // is the user's movie in Documents, with the mode of the library's
      // copy (and of any file the user saves).
      foundation::FileManager::defaultManager()->setPermissions(url.path(), photos::PhotoLibrary::fileMode());
      // The next recording replaces the movie: the clip was kept apart as
      // it was finished, until the library has it.
      if (secondName && secondName->made) kept = secondName->path;
      movie = foundation::FileManager::defaultManager()->attributesOfItem(url.path());
    }
    // The library works from the main queue.
    dispatch::Queue::main()->async([writer, url, deliver, error, save, kept, movie] {
      if (error) {
        // Whatever the writer reserved in Documents goes now, not with the
        // next recording.
        writer->cancelRecording();
        deliver(std::nullopt, error);
        return;
      }
      // Where the clip waits until the library has it.
      save->waitsAt = kept ? *kept : url.path();
      if (save->abandoned) {
        // The quit went on without it: the complete movie stays in
        // Documents, as after any recording, and the next launch saves it.
        deliver(std::nullopt,
                foundation::Error::withDescription(
                    media::kAssetWriterErrorDomain, media::kAssetWriterFileWriteError,
                    "The quit went on before the movie was saved: it is kept in " + *save->waitsAt +
                        ", and the next launch saves it."));
        return;
      }
      save->begun = true;
      // The copy is made from the kept name: the clip's own file, which no
      // recording replaces.
      const foundation::Url source = kept ? foundation::Url::fileUrlWithPath(*kept) : url;
      photos::PhotoLibrary().writeVideoAtPathToSavedPhotosAlbum(
          source, [deliver, kept, save, movie](const std::optional<foundation::Url>& assetURL,
                                               const std::optional<foundation::Error>& saveError) {
            if (assetURL) {
              // The next recording may replace this movie: the library has it.
              if (movie) noteMovieInLibrary(*movie);
              if (kept) forgetSaved(*kept);
              save->waitsAt.reset();
            }
            // Not in the library: the clip waits at its second name (or in
            // the movie itself, which the next recording sets aside first)
            // until a launch saves it.
            deliver(assetURL, saveError);
          });
    });
  };
  recordingQueue_->async([source, camera = videoCamera_, writer, movieDone = movieDone_] {
    if (source) source->removeTarget(writer);
    if (camera) camera->setAudioEncodingTarget(nullptr);
    // A stop before the delayed start (queued ahead of this when it came)
    // leaves a writer that never wrote: nothing to finish, and the stop
    // alone says so.
    const auto& assetWriter = writer->assetWriter();
    if (assetWriter && assetWriter->status() == media::AssetWriterStatus::Unknown) return movieDone();
    writer->finishRecordingWithCompletionHandler(movieDone);
  });
}

std::optional<std::string> CameraWrapper::lastClipWaitsAt() const {
  if (!librarySave_) return std::nullopt;
  return librarySave_->waitsAt;
}

bool CameraWrapper::lastSaveAnswered() const { return !librarySave_ || librarySave_->answered; }

bool CameraWrapper::abandonLibrarySave() {
  if (!librarySave_) return false;
  librarySave_->abandoned = true;
  return librarySave_->begun;
}

void CameraWrapper::cutRecordingShort() {
  if (movieWriter_) movieWriter_->cutRecordingShort(movieDone_);
}

ui::ImageOrientation CameraWrapper::getCurrentUIImageOrientation() const {
  const bool back = cameraPosition() == media::kCaptureDevicePositionBack;
  switch (ui::Device::currentDevice()->orientation()) {
    case ui::DeviceOrientation::Portrait:
      return back ? ui::ImageOrientation::Up : ui::ImageOrientation::UpMirrored;
    case ui::DeviceOrientation::PortraitUpsideDown:
      return back ? ui::ImageOrientation::Down : ui::ImageOrientation::DownMirrored;
    case ui::DeviceOrientation::LandscapeLeft:
      return back ? ui::ImageOrientation::Left : ui::ImageOrientation::LeftMirrored;
    case ui::DeviceOrientation::LandscapeRight:
      return back ? ui::ImageOrientation::Right : ui::ImageOrientation::RightMirrored;
    default:
      return ui::ImageOrientation::Up;
  }
}

media::AffineTransform CameraWrapper::getTransformForUIImageOrientation(ui::ImageOrientation orientation) {
  constexpr double pi = std::numbers::pi;
  switch (orientation) {
    case ui::ImageOrientation::Up: return media::AffineTransform::makeRotation(0);
    case ui::ImageOrientation::Down: return media::AffineTransform::makeRotation(pi);
    case ui::ImageOrientation::Left: return media::AffineTransform::makeRotation(-pi / 2);
    case ui::ImageOrientation::Right: return media::AffineTransform::makeRotation(pi / 2);
    case ui::ImageOrientation::UpMirrored: return media::AffineTransform::makeRotation(0).scaledBy(-1, 1);
    case ui::ImageOrientation::DownMirrored: return media::AffineTransform::makeRotation(pi).scaledBy(-1, 1);
    case ui::ImageOrientation::LeftMirrored: return media::AffineTransform::makeRotation(-pi / 2).scaledBy(1, -1);
    case ui::ImageOrientation::RightMirrored: return media::AffineTransform::makeRotation(pi / 2).scaledBy(1, -1);
  }
  return media::AffineTransform::identity();
}

}  // namespace tessera
