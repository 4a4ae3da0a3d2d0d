// The still camera: a full-size photo through the same graph as the live
// frames, handed back as an image or encoded, with the live frames held back
// only while the photo is in the graph.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageStillCamera.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/MediaError.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "tests/imaging/pipeline/CameraTestSupport.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

using test::camera::RecordingTarget;

// Waits for one completion and keeps what it was given.
template <typename Result>
class Completion {
 public:
  void set(Result result, std::optional<foundation::Error> error, foundation::Value metadata) {
    std::lock_guard<std::mutex> lock(mutex_);
    result_ = std::move(result);
    error_ = std::move(error);
    metadata_ = std::move(metadata);
    done_ = true;
    changed_.notify_all();
  }
  bool wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, test::kWaitDeadline, [this] { return done_; });
  }
  Result result_{};
  std::optional<foundation::Error> error_;
  foundation::Value metadata_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
};

struct StillRig {
  std::shared_ptr<PXImageStillCamera> camera = PXImageStillCamera::create();
  std::shared_ptr<PXImageFilter> filter = PXImageFilter::create();
  std::shared_ptr<RecordingTarget> target = std::make_shared<RecordingTarget>();
  StillRig() {
    target->setKeepPixels(false);
    camera->addTarget(filter);
    filter->addTarget(target);
  }
  ~StillRig() { camera->stopCameraCapture(); }
};

TEST(PXImageStillCameraTest, PhotoAtFullSizeThenLiveFramesResume) {
  StillRig rig;
  ASSERT_TRUE(rig.camera);
  EXPECT_FALSE(rig.camera->requiresFrontCameraTextureCacheCorruptionWorkaround());
  EXPECT_DOUBLE_EQ(rig.camera->jpegCompressionQuality(), 0.8);
  rig.camera->startCameraCapture();
  ASSERT_TRUE(rig.target->waitForFrames(2));

  Completion<ui::Image> done;
  auto camera = rig.camera;
  rig.camera->capturePhotoAsImageProcessedUpToFilter(
      rig.filter, [&done, camera](const ui::Image& image, const std::optional<foundation::Error>& error) {
        done.set(image, error, camera->currentCaptureMetadata());
      });
  ASSERT_TRUE(done.wait());
  EXPECT_FALSE(done.error_);
  ASSERT_FALSE(done.result_.isNull());
  EXPECT_EQ(done.result_.pixelWidth(), 2592);
  EXPECT_EQ(done.result_.pixelHeight(), 1944);
  // The photo shows the scene in colour, not a blank frame.
  int coloured = 0;
  for (int y = 0; y < 1944; y += 37) {
    for (int x = 0; x < 2592; x += 41) {
      auto p = done.result_.pixelAt(x, y);
      coloured += std::max({p[0], p[1], p[2]}) - std::min({p[0], p[1], p[2]}) > 60;
    }
  }
  EXPECT_GT(coloured, 200);
  // Metadata exists only while the completion runs.
  EXPECT_EQ(done.metadata_["PixelWidth"].asString(), "2592");
  // (It goes once the completion has returned, a moment after it woke us.)
  EXPECT_TRUE(test::waitUntil([&] { return rig.camera->currentCaptureMetadata().isNull(); }))
      << "the photo's metadata outlived its completion";

  // Live frames are back, at the preview size; the photo went through once.
  const size_t seen = rig.target->frameCount();
  ASSERT_TRUE(rig.target->waitForFrames(seen + 2));
  auto frames = rig.target->frames();
  int photos = 0;
  for (const auto& f : frames) photos += f.size == ui::Size{2592, 1944};
  EXPECT_EQ(photos, 1);
  EXPECT_EQ(frames.back().size, (ui::Size{1280, 960}));
}

TEST(PXImageStillCameraTest, EncodedPhotosDecodeAtFullSize) {
  StillRig rig;
  ASSERT_TRUE(rig.camera);
  rig.camera->startCameraCapture();
  ASSERT_TRUE(rig.target->waitForFrames(1));
  using Capture = void (PXImageStillCamera::*)(const std::shared_ptr<PXImageOutput>&, PXImageStillCamera::DataCompletion);
  const Capture captures[] = {&PXImageStillCamera::capturePhotoAsJPEGProcessedUpToFilter,
                              &PXImageStillCamera::capturePhotoAsPNGProcessedUpToFilter};
  for (Capture capture : captures) {
    Completion<std::vector<uint8_t>> done;
    (rig.camera.get()->*capture)(rig.filter, [&done](const std::vector<uint8_t>& data,
                                                     const std::optional<foundation::Error>& error) {
      done.set(data, error, {});
    });
    ASSERT_TRUE(done.wait());
    EXPECT_FALSE(done.error_);
    ui::Image decoded = ui::Image::decode(done.result_);
    ASSERT_FALSE(decoded.isNull());
    EXPECT_EQ(decoded.pixelWidth(), 2592);
    EXPECT_EQ(decoded.pixelHeight(), 1944);
  }

  // With an orientation: the image carries it.
  Completion<ui::Image> oriented;
  rig.camera->capturePhotoAsImageProcessedUpToFilter(
      rig.filter, ui::ImageOrientation::Right,
      [&oriented](const ui::Image& image, const std::optional<foundation::Error>& error) { oriented.set(image, error, {}); });
  ASSERT_TRUE(oriented.wait());
  EXPECT_EQ(oriented.result_.orientation(), ui::ImageOrientation::Right);
}

TEST(PXImageStillCameraTest, AFailedCaptureReportsAndLetsFramesThrough) {
  StillRig rig;
  ASSERT_TRUE(rig.camera);
  // Not running: the capture fails, and the completion frees the gate.
  Completion<ui::Image> failed;
  rig.camera->capturePhotoAsImageProcessedUpToFilter(
      rig.filter, [&failed](const ui::Image& image, const std::optional<foundation::Error>& error) { failed.set(image, error, {}); });
  ASSERT_TRUE(failed.wait());
  EXPECT_TRUE(failed.result_.isNull());
  ASSERT_TRUE(failed.error_);
  EXPECT_EQ(failed.error_->code(), media::kMediaErrorSessionNotRunning);
  rig.camera->startCameraCapture();
  EXPECT_TRUE(rig.target->waitForFrames(2));

  // This form of capture is not offered: it never calls back.
  bool called = false;
  rig.camera->capturePhotoAsSampleBufferWithCompletionHandler(
      [&called](const std::shared_ptr<media::SampleBuffer>&, const std::optional<foundation::Error>&) { called = true; });
  EXPECT_FALSE(called);
}

TEST(PXImageStillCameraTest, OversizedPhotosAreScaledToFit) {
  // A BGRA photo: left half blue, right half red.
  auto photo = media::PixelBuffer::create(media::PixelFormat::kBGRA32, 400, 100);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 400; ++x) {
      uint8_t* p = photo->baseAddress() + photo->bytesPerRow() * y + 4 * x;
      p[0] = x < 200 ? 255 : 0;
      p[2] = x < 200 ? 0 : 255;
      p[3] = 255;
    }
  }
  std::shared_ptr<media::SampleBuffer> resized;
  ASSERT_TRUE(makeResizedSampleBuffer(photo, ui::Size{200.7, 50.2}, &resized));
  auto image = resized->imageBuffer();
  EXPECT_EQ(image->width(), 200);
  EXPECT_EQ(image->height(), 50);
  EXPECT_EQ(resized->presentationTimeStamp(), media::MediaTime::make(1, 30));
  EXPECT_EQ(image->baseAddress()[image->bytesPerRow() * 25 + 4 * 10 + 0], 255);
  EXPECT_EQ(image->baseAddress()[image->bytesPerRow() * 25 + 4 * 190 + 2], 255);
  EXPECT_EQ(photo->lockCount(), 0);

  auto yuv = media::PixelBuffer::create(media::PixelFormat::kYUV420BiPlanarFullRange, 8, 8);
  EXPECT_FALSE(makeResizedSampleBuffer(yuv, ui::Size{4, 4}, &resized));
  EXPECT_FALSE(makeResizedSampleBuffer(photo, ui::Size{0.5, 10}, &resized));

  // The texture limit decides which photos need it.
  const double limit = PXImageContext::maximumTextureSizeForThisDevice();
  EXPECT_EQ(PXImageContext::sizeThatFitsWithinATextureForSize(ui::Size{2592, 1944}), (ui::Size{2592, 1944}));
  EXPECT_EQ(PXImageContext::sizeThatFitsWithinATextureForSize(ui::Size{limit * 2, limit}), (ui::Size{limit, limit / 2}));
}

}  // namespace
}  // namespace tessera
