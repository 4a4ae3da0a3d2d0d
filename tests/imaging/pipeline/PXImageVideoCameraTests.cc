// The video camera source: colour conversion on the GPU against the matrices
// computed on the CPU, rotation for every camera position and orientation,
// the one-frame gate, and live frames from the built-in camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <string>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureInput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/MediaClock.h"
#include "platform/media/PixelConversion.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/imaging/pipeline/CameraTestSupport.h"

namespace tessera {
namespace {

using media::PixelFormat;
using test::camera::flatYUVFrame;
using test::camera::pixelAt;
using test::camera::RecordingTarget;
using test::camera::sampleOf;

// Opens the camera's insides to the tests: the range of the conversion
// program, and the frame path without the session.
class CameraUnderTest : public PXImageVideoCamera {
 public:
  using PXImageVideoCamera::PXImageVideoCamera;
  // Construction has two steps: allocate, then initWithSessionPreset. When the second step fails
  // the caller gets null instead of a half-made camera, so the tests assert the pointer before
  // using it.
  static std::shared_ptr<CameraUnderTest> make(int64_t position = media::kCaptureDevicePositionBack,
                                               const std::string& preset = media::kCaptureSessionPreset640x480) {
    auto camera = allocate<CameraUnderTest>();
    return camera->initWithSessionPreset(preset, position) ? camera : nullptr;
  }
  // Sets the flag directly and recomputes nothing, so a test calls it before it sets the
  // orientation or pushes a frame.
  void useBGRA() { captureAsYUV_ = false; }
  void useRange(bool fullRange) {
    // Flag and program change in one block on the processing queue, so a frame handled there can't
    // meet the new range with the old program.
    performSyncOnProcessingQueue([&] {
      isFullYUVRange_ = fullRange;
      prepareConversionProgram();
    });
  }
  // Runs the frame to its end before returning, so a test can read the target on the next line. It
  // enters below captureOutput, so the camera doesn't have to be running.
  void push(const std::shared_ptr<media::SampleBuffer>& sample) {
    performSyncOnProcessingQueue([&] { processVideoSampleBuffer(sample); });
  }
  // A running session that delivers nothing by itself: the tests feed it.
  void runWithoutCamera() {
    // The inputs go before the start. A live frame arriving in between would add to the call and
    // frame counts that the gate test checks.
    for (auto& input : captureSession()->inputs()) captureSession()->removeInput(input);
    startCameraCapture();
  }
  // captureOutput takes the output a sample came from; with this one, a hand-made sample arrives
  // as if from the camera's own video output.
  std::shared_ptr<media::CaptureOutput> videoDataOutput() const { return videoOutput_; }
};

// RGB from Y, Cb, Cr bytes the way the conversion shader defines it.
std::array<int, 3> referenceRGB(uint8_t y, uint8_t cb, uint8_t cr, bool videoRangeShader, const float* m) {
  // Video-range luma starts at 16: Y 16 becomes 0 and Y 235 becomes 219/255, about 0.859. Nothing
  // here stretches that to 1, so the scaling has to be part of the matrix.
  const float luma = y / 255.0f - (videoRangeShader ? 16.0f / 255.0f : 0.0f);
  // Neutral chroma is byte 128, which gives 128/255 - 0.5, about 0.002 and not exactly 0. The
  // reference keeps this small offset instead of rounding it away.
  const float u = cb / 255.0f - 0.5f, v = cr / 255.0f - 0.5f;
  std::array<int, 3> rgb;
  for (int c = 0; c < 3; ++c) {
    // The matrix is stored by columns: m[0..2] weigh luma, m[3..5] Cb and m[6..8] Cr. Blue (c = 2)
    // therefore uses m[2], m[5] and m[8].
    float value = m[c] * luma + m[3 + c] * u + m[6 + c] * v;
    // Saturated colours can leave 0 to 1 after the matrix. Clamping comes before the conversion to
    // a byte value, so an overshoot of 1.02 ends at 255 and not at 260.
    rgb[c] = static_cast<int>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
  }
  return rgb;
}

TEST(PXImageVideoCameraTest, ConvertsYUVOnTheGPULikeTheMatrixSays) {
  struct Case {
    PixelFormat format;
    const char* tag;  // nullptr: untagged
    int width;
    const float* matrix;
  };
  const Case cases[] = {
      {PixelFormat::kYUV420BiPlanarVideoRange, nullptr, 64, colorConversionMatrix601},
      {PixelFormat::kYUV420BiPlanarVideoRange, media::kYCbCrMatrixITU_R_601_4, 64, colorConversionMatrix601},
      {PixelFormat::kYUV420BiPlanarFullRange, nullptr, 64, colorConversionMatrix601FullRange},
      // BT.709 wins even on full range; the odd width also exercises padded rows.
      {PixelFormat::kYUV420BiPlanarFullRange, media::kYCbCrMatrixITU_R_709_2, 62, colorConversionMatrix709},
  };
  // Each colour fills a column 8 pixels wide, so eight of them span 64 pixels. At width 62 the
  // last column is cut to 6 pixels, x = 56 to 61.
  const int colours[8][3] = {{230, 20, 30}, {20, 200, 40}, {30, 40, 220}, {255, 255, 255},
                             {0, 0, 0},     {226, 176, 142}, {240, 210, 40}, {128, 128, 128}};

  auto camera = CameraUnderTest::make();
  ASSERT_TRUE(camera);
  auto target = std::make_shared<RecordingTarget>();
  camera->addTarget(target);
  for (const Case& c : cases) {
    const bool video = c.format == PixelFormat::kYUV420BiPlanarVideoRange;
    // The range has to be set before the push, because the conversion program is prepared for one
    // range and the camera is reused for all the cases.
    camera->useRange(!video);
    auto frame = media::PixelBuffer::create(c.format, c.width, 16);
    for (int k = 0; k < 8; ++k) {
      media::YCbCr ycc = media::rgbToYCbCr(colours[k][0], colours[k][1], colours[k][2], !video);
      for (int y = 0; y < 16; ++y) {
        // Rows are addressed through bytesPerRowOfPlane, since a row in memory may be longer than
        // the picture is wide. The min stops the last column at the picture's edge instead of
        // writing into the padding.
        for (int x = 8 * k; x < std::min(c.width, 8 * k + 8); ++x) frame->baseAddressOfPlane(0)[frame->bytesPerRowOfPlane(0) * y + x] = ycc.y;
      }
      for (int y = 0; y < 8; ++y) {
        // The chroma plane has half the size both ways, so a colour takes 4 samples across and the
        // plane has 8 rows. Cb and Cr alternate, which makes sample x start at byte 2 * x.
        for (int x = 4 * k; x < std::min(frame->widthOfPlane(1), 4 * k + 4); ++x) {
          frame->baseAddressOfPlane(1)[frame->bytesPerRowOfPlane(1) * y + 2 * x] = ycc.cb;
          frame->baseAddressOfPlane(1)[frame->bytesPerRowOfPlane(1) * y + 2 * x + 1] = ycc.cr;
        }
      }
    }
    // Without a tag the camera has to pick the matrix from the range alone; the untagged cases
    // check that choice.
    if (c.tag) frame->setAttachment(media::kYCbCrMatrixAttachment, c.tag);
    // The target is shared by the cases, so earlier frames must go or the count below would be 2
    // in the second case.
    target->clear();
    camera->push(sampleOf(frame, 1));
    ASSERT_EQ(target->frameCount(), 1u);
    // This compares addresses, not numbers: the camera must point at the very array named in the
    // case, and a copy with equal values would fail.
    EXPECT_EQ(camera->preferredConversion(), c.matrix);
    const auto received = target->frames()[0];
    ASSERT_EQ(received.framebufferSize.width, c.width);
    for (int k = 0; k < 8; ++k) {
      media::YCbCr ycc = media::rgbToYCbCr(colours[k][0], colours[k][1], colours[k][2], !video);
      // The expected colour is worked out from the encoded bytes, not from the RGB they were made
      // of. Losses in the encoding, or a matrix that differs from the encoder's, therefore don't
      // count as errors of the shader.
      auto want = referenceRGB(ycc.y, ycc.cb, ycc.cr, video, c.matrix);
      // The probe sits two pixels into the column, so blending with neighbouring chroma samples
      // can't bring in the next colour. For k = 7 it is x = 58, still inside the narrow 62-pixel
      // frame.
      const uint8_t* got = pixelAt(received, 8 * k + 2, 9);
      // Pixels are stored as B, G, R, A while the reference is R, G, B, hence the crossed indices.
      // One step of tolerance allows for different rounding on the GPU and the CPU.
      EXPECT_NEAR(got[2], want[0], 1) << "colour " << k << " width " << c.width;
      EXPECT_NEAR(got[1], want[1], 1) << "colour " << k << " width " << c.width;
      EXPECT_NEAR(got[0], want[2], 1) << "colour " << k << " width " << c.width;
      EXPECT_EQ(got[3], 255);
    }
  }
}

TEST(PXImageVideoCameraTest, BGRAFramesAreUploadedAsTheyAre) {
  auto camera = CameraUnderTest::make();
  ASSERT_TRUE(camera);
  camera->useBGRA();
  auto target = std::make_shared<RecordingTarget>();
  camera->addTarget(target);
  // Without the conversion pass, the targets are told the rotation instead.
  camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
  EXPECT_EQ(camera->outputRotation(), GPUTextureRotationRight);
  EXPECT_EQ(target->lastRotation(), GPUTextureRotationRight);

  auto frame = media::PixelBuffer::create(PixelFormat::kBGRA32, 40, 20);
  for (int y = 0; y < 20; ++y) {
    for (int x = 0; x < 40; ++x) {
      uint8_t* p = frame->baseAddress() + frame->bytesPerRow() * y + 4 * x;
      // Both ramps stay within a byte: 6 * 39 = 234 and 12 * 19 = 228. As they run along different
      // axes, a swapped, mirrored or shifted upload shows up in the values.
      p[0] = static_cast<uint8_t>(6 * x);  // blue grows to the right
      p[1] = static_cast<uint8_t>(12 * y);  // green grows downwards
      p[2] = 200;
      p[3] = 255;
    }
  }
  camera->push(sampleOf(frame, 1));
  ASSERT_EQ(target->frameCount(), 1u);
  const auto received = target->frames()[0];
  // The size stays 40 x 20 although a quarter turn is announced: the pixels are not turned here,
  // and the target has to apply the rotation.
  EXPECT_EQ(received.size, (ui::Size{40, 20}));
  EXPECT_EQ(received.rotation, GPUTextureRotationRight);
  // The corners catch a flip: mirrored left to right, pixel (0, 0) would have blue 234 instead of
  // 0. No colour maths is involved, so the comparison is exact.
  for (auto [x, y] : {std::pair{0, 0}, std::pair{39, 0}, std::pair{17, 11}, std::pair{39, 19}}) {
    const uint8_t* p = pixelAt(received, x, y);
    EXPECT_EQ(p[0], 6 * x);
    EXPECT_EQ(p[1], 12 * y);
    EXPECT_EQ(p[2], 200);
  }
}

TEST(PXImageVideoCameraTest, RotationForEveryPositionMirroringAndOrientation) {
  struct Row {
    int64_t position;
    bool mirrored;
    GPUTextureRotation byOrientation[6];  // orientations 0 (unknown) to 5 (out of range)
  };
  const Row rows[] = {
      {media::kCaptureDevicePositionBack, false,
       {GPUTextureRotationNone, GPUTextureRotationRight, GPUTextureRotationLeft, GPUTextureRotationNone,
        GPUTextureRotation180, GPUTextureRotationNone}},
      {media::kCaptureDevicePositionBack, true,
       {GPUTextureRotationNone, GPUTextureRotationRightFlipVertical, GPUTextureRotation180,
        GPUTextureRotationFlipVertical, GPUTextureRotationFlipHorizontal, GPUTextureRotationNone}},
      {media::kCaptureDevicePositionFront, false,
       {GPUTextureRotationNone, GPUTextureRotationRight, GPUTextureRotationLeft, GPUTextureRotation180,
        GPUTextureRotationNone, GPUTextureRotationNone}},
      {media::kCaptureDevicePositionFront, true,
       {GPUTextureRotationNone, GPUTextureRotationRightFlipVertical, GPUTextureRotationRightFlipHorizontal,
        GPUTextureRotationFlipVertical, GPUTextureRotationFlipHorizontal, GPUTextureRotationNone}},
  };
  for (const Row& row : rows) {
    // A new camera for each row keeps the mirror flags and orientation of one row from leaking
    // into the next.
    auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset640x480, row.position);
    ASSERT_TRUE(camera);
    auto target = std::make_shared<RecordingTarget>();
    camera->addTarget(target);
    // The other camera's mirror flag must not matter.
    camera->setHorizontallyMirrorFrontFacingCamera(row.position == media::kCaptureDevicePositionFront ? row.mirrored
                                                                                                      : !row.mirrored);
    camera->setHorizontallyMirrorRearFacingCamera(row.position == media::kCaptureDevicePositionBack ? row.mirrored
                                                                                                    : !row.mirrored);
    for (int64_t orientation = 0; orientation < 6; ++orientation) {
      // The same camera goes through the orientations in order, so each value must replace the
      // last one. In the first row orientation 4 gives 180 degrees and 5 gives none, which shows
      // that an out-of-range value resets the rotation instead of keeping the old one.
      camera->setOutputImageOrientation(orientation);
      EXPECT_EQ(camera->internalRotation(), row.byOrientation[orientation])
          << "position " << row.position << " mirrored " << row.mirrored << " orientation " << orientation;
      // The conversion turns the picture, so the targets are told no rotation.
      EXPECT_EQ(camera->outputRotation(), GPUTextureRotationNone);
      EXPECT_EQ(target->lastRotation(), GPUTextureRotationNone);
    }
  }
}

TEST(PXImageVideoCameraTest, PortraitFramesAreTurnedInTheConversionPass) {
  // A 1280x720 camera frame, black, with a white block at its top left and a
  // grey one at its top right, seen in portrait.
  auto frame = flatYUVFrame(PixelFormat::kYUV420BiPlanarFullRange, 1280, 720, 0, 128, 128);
  // The blocks are 64 wide and 32 high; the right one starts at 1280 - 64 = 1216. Only luma is
  // written, and chroma stays neutral, so they come out grey or white without a tint.
  for (int y = 0; y < 32; ++y) {
    std::fill_n(frame->baseAddressOfPlane(0) + frame->bytesPerRowOfPlane(0) * y, 64, 255);
    std::fill_n(frame->baseAddressOfPlane(0) + frame->bytesPerRowOfPlane(0) * y + 1216, 64, 128);
  }
  struct Case {
    int64_t position;
    bool mirrored;
    GPUTextureRotation rotation;
    int whiteX, greyX, blackX;  // columns of the output where the blocks land (rows 30 and 1250)
  };
  // A clockwise quarter turn moves source (x, y) to (719 - y, x). The white block then covers
  // columns 688 to 719 of rows 0 to 63, and (700, 30) hits it; the grey one lands in rows 1216 to
  // 1279. With the mirroring the column is y itself, so the blocks lie in columns 0 to 31.
  const Case cases[] = {
      {media::kCaptureDevicePositionBack, false, GPUTextureRotationRight, 700, 700, 10},
      {media::kCaptureDevicePositionFront, true, GPUTextureRotationRightFlipVertical, 15, 15, 700},
  };
  for (const Case& c : cases) {
    auto camera = CameraUnderTest::make(c.position);
    ASSERT_TRUE(camera);
    auto target = std::make_shared<RecordingTarget>();
    camera->addTarget(target);
    camera->setHorizontallyMirrorFrontFacingCamera(c.mirrored);
    camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
    ASSERT_EQ(camera->internalRotation(), c.rotation);
    camera->push(sampleOf(frame, 1));
    ASSERT_EQ(target->frameCount(), 1u);
    const auto received = target->frames()[0];
    // The quarter turn is already in the pixels, so both sizes are swapped and the target is told
    // no rotation; a rotation here would turn the picture twice.
    EXPECT_EQ(received.size, (ui::Size{720, 1280}));
    EXPECT_EQ(received.framebufferSize, (ui::Size{720, 1280}));
    EXPECT_EQ(received.rotation, GPUTextureRotationNone);
    // With neutral chroma the three colour channels agree, so looking at green is enough. The
    // black probe in the same row shows that the block has moved to the right side and doesn't
    // fill the row.
    EXPECT_GT(pixelAt(received, c.whiteX, 30)[1], 240) << "position " << c.position;
    EXPECT_NEAR(pixelAt(received, c.greyX, 1250)[1], 128, 3) << "position " << c.position;
    EXPECT_LT(pixelAt(received, c.blackX, 30)[1], 10) << "position " << c.position;
  }
}

// Holds the first frame on the processing queue until released.
class GateDelegate : public PXImageVideoCameraDelegate {
 public:
  // The wait gives up the mutex, so the test thread can still read the count and call release
  // while the processing queue is held here. It has no deadline: a test that lets a frame in must
  // also call release.
  void willOutputSampleBuffer(const std::shared_ptr<media::SampleBuffer>&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the wait, so waitForCalls(1) returns while the first frame is still held.
    ++calls_;
    changed_.notify_all();
    if (calls_ == 1) changed_.wait(lock, [this] { return released_; });
  }
  void waitForCalls(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A timeout is not reported here; the count checks that follow in the test reveal it.
    changed_.wait_for(lock, test::kWaitDeadline, [&] { return calls_ >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set, so a release that comes before the first frame isn't lost: the wait then
    // returns at once.
    released_ = true;
    changed_.notify_all();
  }
  int calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  bool released_ = false;
};

TEST(PXImageVideoCameraTest, OneFrameInFlightLaterOnesAreDropped) {
  auto camera = CameraUnderTest::make();
  ASSERT_TRUE(camera);
  auto target = std::make_shared<RecordingTarget>();
  camera->addTarget(target);
  auto delegate = std::make_shared<GateDelegate>();
  camera->setDelegate(delegate);
  auto output = camera->videoDataOutput();
  // Unlike push, this takes the camera's capture callback, with its running check and its gate.
  // The number n marks the frame: its time is n/30 s, which later tells which frames got through.
  auto deliver = [&](int width, int height, int64_t n) {
    camera->captureOutput(output, sampleOf(flatYUVFrame(PixelFormat::kYUV420BiPlanarFullRange, width, height, 100, 128, 128), n),
                          nullptr);
  };
  // An empty block run synchronously serves as a barrier: when it returns, the frame work queued
  // before it is done.
  auto drain = [] { performSyncOnProcessingQueue([] {}); };

  // Not running: the callback ignores frames.
  deliver(64, 48, 0);
  drain();
  EXPECT_EQ(delegate->calls(), 0);

  camera->runWithoutCamera();
  deliver(64, 48, 1);
  // Frame 1 must be known to sit in the delegate before 2 and 3 are delivered, otherwise they
  // might not meet a frame in flight.
  delegate->waitForCalls(1);
  deliver(64, 48, 2);  // the first is still in flight: both dropped at once
  deliver(64, 48, 3);
  delegate->release();
  ASSERT_TRUE(target->waitForFrames(1));
  // The target receives the frame before its block on the queue has ended. Without this drain
  // frame 4 could still find the gate taken and be dropped.
  drain();
  EXPECT_EQ(delegate->calls(), 1);

  // Once the first is done the next passes, and a new size follows through.
  deliver(32, 32, 4);
  drain();
  ASSERT_EQ(target->frameCount(), 2u);
  EXPECT_EQ(delegate->calls(), 2);
  auto frames = target->frames();
  EXPECT_EQ(frames[0].time, media::MediaTime::make(1, 30));
  // Time 4/30 in second place shows that frames 2 and 3 were dropped, not kept back and drawn
  // late.
  EXPECT_EQ(frames[1].time, media::MediaTime::make(4, 30));
  EXPECT_EQ(frames[1].size, (ui::Size{32, 32}));
  EXPECT_EQ(frames[1].framebufferSize, (ui::Size{32, 32}));

  // Paused: the frame takes the gate and gives it back without drawing.
  camera->pauseCameraCapture();
  deliver(32, 32, 5);
  drain();
  // The delegate still sees a frame during the pause, so its count goes up while the target's
  // stays at 2.
  EXPECT_EQ(delegate->calls(), 3);
  EXPECT_EQ(target->frameCount(), 2u);
  camera->resumeCameraCapture();
  // If the paused frame had kept the gate, this one would be dropped and the count would stay at
  // 2.
  deliver(32, 32, 6);
  drain();
  EXPECT_EQ(target->frameCount(), 3u);
  camera->stopCameraCapture();
}

TEST(PXImageVideoCameraTest, BenchmarkAveragesFramesAfterTheFifth) {
  auto camera = CameraUnderTest::make();
  ASSERT_TRUE(camera);
  test::LogCapture log;
  camera->setRunBenchmark(true);
  auto frame = flatYUVFrame(PixelFormat::kYUV420BiPlanarFullRange, 64, 48, 100, 128, 128);
  // The first five frames, 0 to 4, are left out of the average, so it is still exactly 0 after
  // them and nothing has been logged.
  for (int i = 0; i < 5; ++i) camera->push(sampleOf(frame, i));
  EXPECT_EQ(camera->averageFrameDurationDuringCapture(), 0.0);
  EXPECT_FALSE(log.contains("Average frame time"));
  // Frames 5 to 7 are the first ones measured. The checks ask just for a positive average, since
  // the real duration depends on the machine.
  for (int i = 5; i < 8; ++i) camera->push(sampleOf(frame, i));
  EXPECT_GT(camera->averageFrameDurationDuringCapture(), 0.0);
  EXPECT_TRUE(log.contains("Average frame time : "));
  EXPECT_TRUE(log.contains("Current frame time : "));
  camera->resetBenchmarkAverage();
  EXPECT_EQ(camera->averageFrameDurationDuringCapture(), 0.0);
}

TEST(PXImageVideoCameraTest, LiveFramesFromTheBuiltInCameraMoveAndHaveColour) {
  auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset640x480, media::kCaptureDevicePositionBack);
  ASSERT_TRUE(camera);
  EXPECT_TRUE(camera->isFullYUVRange());
  EXPECT_EQ(camera->cameraPosition(), media::kCaptureDevicePositionBack);
  auto target = std::make_shared<RecordingTarget>();
  camera->addTarget(target);
  camera->startCameraCapture();
  ASSERT_TRUE(target->waitForFrames(3));
  camera->stopCameraCapture();
  // The clock is read after the stop. Read before it, a frame taken between the two calls would be
  // later than stoppedAt and fail the last check.
  const media::MediaTime stoppedAt = media::captureTimeNow();
  auto frames = target->frames();
  const auto& a = frames[0];
  const auto& b = frames.back();
  ASSERT_EQ(a.framebufferSize, (ui::Size{640, 480}));
  EXPECT_GT(b.time, a.time);
  size_t differing = 0, red = 0, green = 0, blue = 0;
  for (size_t i = 0; i + 3 < a.bgra.size(); i += 4) {
    // Comparisons add 0 or 1, so these sums count pixels. Movement is judged by the green channel
    // of the first and last frame, the colours by the first frame alone.
    differing += a.bgra[i + 1] != b.bgra[i + 1];
    red += a.bgra[i + 2] > 180 && a.bgra[i + 1] < 80 && a.bgra[i] < 80;
    green += a.bgra[i + 1] > 150 && a.bgra[i + 2] < 90 && a.bgra[i] < 100;
    blue += a.bgra[i] > 180 && a.bgra[i + 2] < 90 && a.bgra[i + 1] < 110;
  }
  // At four bytes a pixel 640 x 480 gives 307200 pixels, and a fiftieth of them is 6144: more than
  // 2 % of the picture must have changed.
  EXPECT_GT(differing, a.bgra.size() / 4 / 50);
  EXPECT_GT(red, 500u);
  EXPECT_GT(green, 500u);
  EXPECT_GT(blue, 500u);

  // Stopped: nothing taken after the stop arrives. A frame taken before it
  // may still be on its way; each holds the camera until it has reached the
  // target, so once the camera is gone every frame has arrived.
  std::weak_ptr<PXImageVideoCamera> gone = camera;
  camera.reset();
  ASSERT_TRUE(test::waitUntil([&] { return gone.expired(); })) << "a frame held the camera";
  // The frames are fetched again, because the list taken right after the stop would miss those
  // that arrived late.
  for (const auto& frame : target->frames()) EXPECT_LE(frame.time, stoppedAt);
}

TEST(PXImageVideoCameraTest, FlippingPresetsFrameRatesAndMissingCameras) {
  {
    test::LogCapture log;
    EXPECT_FALSE(PXImageVideoCamera::create(media::kCaptureSessionPreset640x480, 7));
    EXPECT_TRUE(log.contains("No camera at position 7"));
    EXPECT_FALSE(PXImageVideoCamera::create("NoSuchPreset", media::kCaptureDevicePositionBack));
    EXPECT_TRUE(log.contains("NoSuchPreset"));
  }
  EXPECT_TRUE(PXImageVideoCamera::isBackFacingCameraPresent());
  EXPECT_TRUE(PXImageVideoCamera::isFrontFacingCameraPresent());

  auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset640x480, media::kCaptureDevicePositionBack);
  ASSERT_TRUE(camera);
  auto target = std::make_shared<RecordingTarget>();
  // Only counts and sizes matter in this test, so the pixels of the live frames needn't be kept.
  target->setKeepPixels(false);
  camera->addTarget(target);
  // Set while the back camera is in use, the flag changes nothing yet, as the plain right rotation
  // below shows. It takes effect after the flip.
  camera->setHorizontallyMirrorFrontFacingCamera(true);
  camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
  EXPECT_EQ(camera->internalRotation(), GPUTextureRotationRight);
  camera->startCameraCapture();
  ASSERT_TRUE(target->waitForFrames(1));

  // Flip: the front camera, mirrored, and frames keep coming.
  camera->rotateCamera();
  EXPECT_EQ(camera->cameraPosition(), media::kCaptureDevicePositionFront);
  EXPECT_EQ(camera->inputCamera()->position(), media::kCaptureDevicePositionFront);
  EXPECT_EQ(camera->internalRotation(), GPUTextureRotationRightFlipVertical);
  // Cleared so that frames from before the flip can't satisfy the wait.
  target->clear();
  ASSERT_TRUE(target->waitForFrames(2));
  camera->rotateCamera();
  EXPECT_EQ(camera->cameraPosition(), media::kCaptureDevicePositionBack);

  // A new preset changes the frames from then on; an unknown one is refused.
  camera->setCaptureSessionPreset(media::kCaptureSessionPreset1280x720);
  {
    test::LogCapture log;
    camera->setCaptureSessionPreset("NoSuchPreset");
    EXPECT_TRUE(log.contains("NoSuchPreset"));
  }
  EXPECT_EQ(camera->captureSessionPreset(), media::kCaptureSessionPreset1280x720);
  target->clear();
  ASSERT_TRUE(target->waitForFrames(2));
  // The last of the two is checked, since the first may have been on its way when the preset
  // changed. Portrait turns 1280 x 720 into 720 x 1280.
  EXPECT_EQ(target->frames().back().size, (ui::Size{720, 1280}));

  camera->setFrameRate(10);
  EXPECT_EQ(camera->inputCamera()->effectiveFrameDuration(), media::MediaTime::make(1, 10));
  // Zero doesn't mean a standstill: it takes the limit of 10 back, and the camera returns to 1/30
  // s a frame.
  camera->setFrameRate(0);
  EXPECT_EQ(camera->inputCamera()->effectiveFrameDuration(), media::MediaTime::make(1, 30));

  // Audio comes and goes with its own calls.
  EXPECT_TRUE(camera->addAudioInputsAndOutputs());
  // The second call reports false and adds nothing, so the inputs stay at two, the camera and the
  // microphone. Removal below follows the same pattern.
  EXPECT_FALSE(camera->addAudioInputsAndOutputs());
  EXPECT_EQ(camera->captureSession()->inputs().size(), 2u);
  // Taking away an encoding target that never came leaves them alone.
  camera->setAudioEncodingTarget(nullptr);
  EXPECT_EQ(camera->captureSession()->inputs().size(), 2u);
  EXPECT_TRUE(camera->removeAudioInputsAndOutputs());
  EXPECT_FALSE(camera->removeAudioInputsAndOutputs());
  EXPECT_EQ(camera->captureSession()->inputs().size(), 1u);

  // A writer as the audio target brings the microphone and an audio track;
  // taking it away takes the microphone too.
  auto writer = PXImageMovieWriter::create(
      foundation::Url::fileUrlWithPath(test::homePath() + "/Movie.m4v"), ui::Size{720, 1280});
  ASSERT_TRUE(writer);
  camera->setAudioEncodingTarget(writer);
  EXPECT_TRUE(writer->hasAudioTrack());
  EXPECT_EQ(camera->audioEncodingTarget(), writer);
  EXPECT_EQ(camera->captureSession()->inputs().size(), 2u);
  // Here null does remove the microphone, because the writer brought it; above, it had come
  // through addAudioInputsAndOutputs and stayed.
  camera->setAudioEncodingTarget(nullptr);
  EXPECT_EQ(camera->captureSession()->inputs().size(), 1u);
  EXPECT_FALSE(camera->audioEncodingTarget());
  camera->stopCameraCapture();
}

}  // namespace
}  // namespace tessera
