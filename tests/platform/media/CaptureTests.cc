// The capture side on its real sources: the built-in camera scene, the
// microphone (SDL's dummy capture device or the tone), and the webcam backend
// driven through a scripted V4L2 device.
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/CaptureInput.h"
#include "platform/media/CaptureOutput.h"
#include "platform/media/CaptureSession.h"
#include "platform/media/MediaClock.h"
#include "platform/media/MediaError.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/internal/CameraScene.h"
#include "platform/media/internal/V4L2Camera.h"
#include "platform/ui/Device.h"
#include "tests/common/LogCapture.h"
#include "tests/common/Wait.h"

namespace tessera::media {
namespace {

using namespace std::chrono_literals;

// Collects what a data output delivers.
class Collector : public CaptureOutputSampleBufferDelegate {
 public:
  // The delivery queue calls this while the test thread waits or reads, so the list is guarded by
  // `mutex_`. Storing the shared pointer keeps a sample usable after the callback has returned.
  void captureOutput(const std::shared_ptr<CaptureOutput>&, const std::shared_ptr<SampleBuffer>& sample,
                     const std::shared_ptr<CaptureConnection>& connection) override {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.push_back(sample);
    lastConnection_ = connection;
    changed_.notify_all();
  }
  // The predicate is checked before the first sleep, so samples that came before the call count
  // too. False means that the timeout passed with fewer than `count` samples; nothing is removed
  // from the list either way.
  bool waitFor(size_t count, std::chrono::milliseconds timeout = test::kWaitDeadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return samples_.size() >= count; });
  }
  // Waits until the samples collected so far satisfy `holds`.
  bool waitUntil(const std::function<bool(const std::vector<std::shared_ptr<SampleBuffer>>&)>& holds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // `holds` runs with `mutex_` locked and is asked again after a delivery. It must judge by the
    // vector it is given: calling samples() or clear() from inside it would lock the same
    // non-recursive mutex twice.
    return changed_.wait_for(lock, test::kWaitDeadline, [&] { return holds(samples_); });
  }
  // Hands out a copy of the list, so a test can walk it without the lock while further samples are
  // still being added.
  std::vector<std::shared_ptr<SampleBuffer>> samples() {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  // Empties what has arrived up to now. A frame still waiting on the delivery queue lands in the
  // list afterwards, so callers must not take the next sample for a new one unless they drained
  // the queue first.
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    samples_.clear();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<SampleBuffer>> samples_;
  std::shared_ptr<CaptureConnection> lastConnection_;
};

// Takes the first video device in list order that reports this position, or null when there is
// none.
std::shared_ptr<CaptureDevice> cameraAt(int64_t position) {
  for (auto& d : CaptureDevice::devicesWithMediaType(MediaType::kVideo)) {
    if (d->position() == position) return d;
  }
  return nullptr;
}

// A session with one camera and a video data output feeding `collector`.
struct VideoRig {
  std::shared_ptr<CaptureSession> session = CaptureSession::create();
  std::shared_ptr<CaptureVideoDataOutput> output = CaptureVideoDataOutput::create();
  std::shared_ptr<Collector> collector = std::make_shared<Collector>();
  // A serial queue delivers one frame at a time and in order, which is what lets the tests compare
  // neighbours in the collected list and drain the queue with an empty sync block.
  std::shared_ptr<dispatch::Queue> delivery = dispatch::Queue::createSerial("test.capture");

  explicit VideoRig(const std::shared_ptr<CaptureDevice>& camera, PixelFormat format,
                    const char* preset = kCaptureSessionPreset640x480) {
    auto input = CaptureDeviceInput::create(camera, nullptr);
    // Checks in a constructor have to be the non-fatal kind: the ASSERT macros return from the
    // function, which gtest does not support in constructors.
    EXPECT_TRUE(input);
    // Input, output and preset are set between begin and commit so that they form one
    // configuration step, finished before a test starts the session.
    session->beginConfiguration();
    EXPECT_TRUE(session->canAddInput(input));
    session->addInput(input);
    output->setVideoPixelFormat(format);
    // The tests wait for a number of frames and look at consecutive ones, so a slow delivery queue
    // must not cost them any.
    output->setAlwaysDiscardsLateVideoFrames(false);
    output->setSampleBufferDelegate(collector, delivery);
    EXPECT_TRUE(session->canAddOutput(output));
    session->addOutput(output);
    session->setSessionPreset(preset);
    session->commitConfiguration();
  }
  // A failed ASSERT leaves the test early, and this still stops the capture. The body runs before
  // the members are destroyed, so session, output, collector and queue all exist while the session
  // stops.
  ~VideoRig() { session->stopRunning(); }
};

double chromaSpread(const PixelBuffer& b) {
  // Mean distance of Cb/Cr from neutral: 0 for a grey picture.
  double sum = 0;
  size_t n = 0;
  // Reads plane 1 as interleaved Cb/Cr pairs, two bytes for each chroma column, so the buffer must
  // be of a biplanar format and not empty. Every third row is enough for a mean.
  for (int y = 0; y < b.heightOfPlane(1); y += 3) {
    const uint8_t* row = b.baseAddressOfPlane(1) + b.bytesPerRowOfPlane(1) * y;
    // The step is odd on purpose of the layout: offsets 0, 5, 10, 15 fall on Cb, Cr, Cb, Cr, so
    // both components are sampled. An even step would read nothing but Cb.
    for (int x = 0; x < b.widthOfPlane(1) * 2; x += 5) {
      // A pair of Cb 90 and Cr 160 contributes 38 and 32, a mean of 35; a grey pair of 128 and 128
      // contributes nothing.
      sum += std::abs(row[x] - 128);
      ++n;
    }
  }
  return sum / n;
}

// Compares byte by byte at equal offsets, over all planes, up to the end of the smaller buffer.
// The result means something for two buffers of the same format and size.
size_t differingBytes(const PixelBuffer& a, const PixelBuffer& b) {
  size_t n = 0;
  for (size_t i = 0; i < std::min(a.dataSize(), b.dataSize()); ++i) n += a.baseAddress()[i] != b.baseAddress()[i];
  return n;
}

TEST(CameraSceneTest, MovesAndHasColourInEveryFormat) {
  CameraScene scene(CameraScene::Variant::kBack);
  auto a = PixelBuffer::create(PixelFormat::kYUV420BiPlanarVideoRange, 320, 240);
  auto b = PixelBuffer::create(PixelFormat::kYUV420BiPlanarVideoRange, 320, 240);
  scene.render(1.0, *a);
  scene.render(1.0 + 1.0 / 30, *b);
  // A 320x240 biplanar buffer holds 76800 luma and 38400 chroma bytes, 115200 in all, so more than
  // 2304 bytes have to change within a thirtieth of a second.
  EXPECT_GT(differingBytes(*a, *b), a->dataSize() / 50) << "consecutive frames should differ visibly";
  EXPECT_GT(chromaSpread(*a), 12.0);
  EXPECT_EQ(a->attachment(kYCbCrMatrixAttachment), kYCbCrMatrixITU_R_601_4);
  // Video range stays inside 16-235 for luma.
  const auto [lo, hi] = std::minmax_element(a->baseAddressOfPlane(0), a->baseAddressOfPlane(0) + 320 * 240);
  // The scanned 320 * 240 bytes are exactly the luma plane, because a width divisible by four
  // needs no row padding. With padded rows the end pointer would fall short of the last row.
  EXPECT_GE(*lo, 16);
  EXPECT_LE(*hi, 235);

  // BGRA: real colour too (some strongly red, green and blue pixels).
  auto bgra = PixelBuffer::create(PixelFormat::kBGRA32, 320, 240);
  scene.render(1.0, *bgra);
  int red = 0, green = 0, blue = 0;
  for (int i = 0; i < 320 * 240; ++i) {
    // Bytes lie in the order blue, green, red, alpha, so `p[2]` is red. Each test wants one strong
    // channel and two weak ones, which a grey or white pixel cannot meet however bright it is.
    const uint8_t* p = bgra->baseAddress() + 4 * i;
    red += p[2] > 180 && p[1] < 80 && p[0] < 80;
    green += p[1] > 150 && p[2] < 90 && p[0] < 100;
    blue += p[0] > 180 && p[2] < 90 && p[1] < 110;
  }
  EXPECT_GT(red, 200);
  EXPECT_GT(green, 200);
  EXPECT_GT(blue, 200);

  // The two built-in cameras do not film the same picture.
  CameraScene front(CameraScene::Variant::kFront);
  auto f = PixelBuffer::create(PixelFormat::kYUV420BiPlanarVideoRange, 320, 240);
  front.render(1.0, *f);
  EXPECT_GT(differingBytes(*a, *f), a->dataSize() / 20);
}

// Where the scene's top edge lies in a landscape sensor frame, found by the
// clock bar (strong yellow, drawn along the scene's top edge from its left
// corner, half way across at one second).
struct BarPlace {
  char edge;     // 't', 'b', 'l', 'r': the sensor edge the bar runs along
  bool towards;  // the bar's middle lies in the first half of that edge (left or top)
};

// Finds the bar by colour: it gathers the bounding box and the centre of all strongly yellow
// pixels, then asks which edge the whole box hugs. The box starts inside out, with the minimum at
// the far side and the maximum at -1, so the first match sets all four limits.
BarPlace clockBar(const PixelBuffer& bgra) {
  int minX = bgra.width(), maxX = -1, minY = bgra.height(), maxY = -1;
  double sumX = 0, sumY = 0, n = 0;
  for (int y = 0; y < bgra.height(); ++y) {
    for (int x = 0; x < bgra.width(); ++x) {
      const uint8_t* p = bgra.baseAddress() + bgra.bytesPerRow() * y + 4 * x;
      if (p[2] > 220 && p[1] > 185 && p[0] < 70) {
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
        sumX += x, sumY += y, ++n;
      }
    }
  }
  // Without a yellow pixel there is no centre, and the division below would be by zero. '?' equals
  // no expected edge, so the caller's check fails with a readable value.
  if (n == 0) return {'?', false};
  // The centre as a fraction of width and height, so that 0.5 is the middle at whatever size the
  // frame has.
  const double cx = sumX / n / bgra.width(), cy = sumY / n / bgra.height();
  // The far side of the box must lie within a twentieth of the edge. In a 640x360 frame that means
  // rows below 18 for the top, above 342 for the bottom, columns below 32 for the left and above
  // 608 for the right. Yellow elsewhere in the picture stretches the box and ends in '?'.
  if (maxY < bgra.height() / 20) return {'t', cx < 0.5};
  if (minY > bgra.height() * 19 / 20) return {'b', cx < 0.5};
  if (maxX < bgra.width() / 20) return {'l', cy < 0.5};
  if (minX > bgra.width() * 19 / 20) return {'r', cy < 0.5};
  return {'?', false};
}

TEST(CameraSceneTest, TheWorldStaysUprightWhileTheDeviceTurns) {
  // The sensor lies a quarter turn counter-clockwise from the device's
  // portrait frame. The back camera sees the world turn against the device;
  // the front camera, looking the other way, sees it turn with the device.
  using ui::DeviceOrientation;
  struct Case {
    DeviceOrientation held;
    CameraScene::Variant variant;
    BarPlace expected;
  };
  // At one second the bar covers the first half of the scene's top edge, so its middle lies about
  // a quarter of the way along. Held LandscapeLeft, the back camera has that edge at the top with
  // the middle near 0.25, hence {'t', true}. Half a turn further, LandscapeRight puts it at the
  // bottom near 0.75, hence {'b', false}.
  const Case cases[] = {
      {DeviceOrientation::Portrait, CameraScene::Variant::kBack, {'l', false}},
      {DeviceOrientation::FaceUp, CameraScene::Variant::kBack, {'l', false}},
      {DeviceOrientation::LandscapeLeft, CameraScene::Variant::kBack, {'t', true}},
      {DeviceOrientation::LandscapeRight, CameraScene::Variant::kBack, {'b', false}},
      {DeviceOrientation::PortraitUpsideDown, CameraScene::Variant::kBack, {'r', true}},
      {DeviceOrientation::Portrait, CameraScene::Variant::kFront, {'l', false}},
      {DeviceOrientation::LandscapeLeft, CameraScene::Variant::kFront, {'b', false}},
      {DeviceOrientation::LandscapeRight, CameraScene::Variant::kFront, {'t', true}},
  };
  auto device = ui::Device::currentDevice();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "held " << static_cast<int>(c.held) << ", front "
                                    << (c.variant == CameraScene::Variant::kFront));
    // The orientation is set before the scene is built and rendered, so both steps already see the
    // value of this case.
    device->setOrientation(c.held);
    CameraScene scene(c.variant);
    auto bgra = PixelBuffer::create(PixelFormat::kBGRA32, 640, 360);
    // The time must be 1.0: the bar's length follows the clock, and the expected halves are worked
    // out for a bar that reaches half way.
    scene.render(1.0, *bgra);
    const BarPlace got = clockBar(*bgra);
    EXPECT_EQ(got.edge, c.expected.edge);
    EXPECT_EQ(got.towards, c.expected.towards);
  }
  // The device object is fetched, not created here, and keeps its orientation. Putting it back to
  // portrait stops the last case from turning the picture in later tests.
  device->setOrientation(DeviceOrientation::Portrait);
}

TEST(CaptureDeviceTest, TwoCamerasAndAMicrophoneAlwaysExist) {
  auto cameras = CaptureDevice::devicesWithMediaType(MediaType::kVideo);
  // The count is a lower bound, since the machine running the test may add a webcam to the two
  // built-in cameras.
  ASSERT_GE(cameras.size(), 2u);
  EXPECT_EQ(cameras.front()->position(), kCaptureDevicePositionBack);
  EXPECT_TRUE(cameraAt(kCaptureDevicePositionFront));
  for (auto& c : cameras) {
    // A camera in front may lack 640x480 and still pass; a camera at another position has to offer
    // it.
    EXPECT_TRUE(c->supportsSessionPreset(kCaptureSessionPreset640x480) || c->position() == kCaptureDevicePositionFront);
    EXPECT_FALSE(c->supportsSessionPreset("NoSuchPreset"));
  }
  // Listing again gives the same objects.
  EXPECT_EQ(CaptureDevice::devicesWithMediaType(MediaType::kVideo).front(), cameras.front());

  auto microphones = CaptureDevice::devicesWithMediaType(MediaType::kAudio);
  ASSERT_EQ(microphones.size(), 1u);
  EXPECT_EQ(microphones[0]->position(), kCaptureDevicePositionUnspecified);
  EXPECT_EQ(CaptureDevice::defaultDeviceWithMediaType(MediaType::kAudio), microphones[0]);

  foundation::Error error;
  // Without a device there is no input: the result is null and the reason goes into the error
  // argument. Elsewhere the tests pass null for that argument.
  EXPECT_FALSE(CaptureDeviceInput::create(nullptr, &error));
  EXPECT_EQ(error.domain(), kMediaErrorDomain);
}

TEST(CaptureSessionTest, StreamsFramesOfThePresetInTheAskedFormat) {
  struct Case {
    const char* preset;
    PixelFormat format;
    int width, height;
  };
  // The photo preset streams 1280x960 to a data output, although a still image taken under the
  // same preset is 2592x1944, as the still image test expects.
  const Case cases[] = {
      {kCaptureSessionPreset640x480, PixelFormat::kYUV420BiPlanarFullRange, 640, 480},
      {kCaptureSessionPreset1280x720, PixelFormat::kBGRA32, 1280, 720},
      {kCaptureSessionPresetPhoto, PixelFormat::kYUV420BiPlanarVideoRange, 1280, 960},
  };
  for (const Case& c : cases) {
    // The rig lives for one pass of the loop, so its destructor stops this session before the next
    // case starts the same camera with another format.
    VideoRig rig(cameraAt(kCaptureDevicePositionBack), c.format, c.preset);
    // Read before the start, so that no frame may carry an earlier time stamp.
    const MediaTime before = captureTimeNow();
    rig.session->startRunning();
    ASSERT_TRUE(rig.session->isRunning());
    ASSERT_TRUE(rig.collector->waitFor(3)) << c.preset;
    // The session is still running, so the copy may hold more than the three frames waited for;
    // all of them are checked.
    auto samples = rig.collector->samples();
    for (size_t i = 0; i < samples.size(); ++i) {
      auto image = samples[i]->imageBuffer();
      ASSERT_TRUE(image);
      EXPECT_EQ(image->pixelFormat(), c.format);
      EXPECT_EQ(image->width(), c.width);
      EXPECT_EQ(image->height(), c.height);
      EXPECT_GE(samples[i]->presentationTimeStamp(), before);
      if (i > 0) {
        // Strictly later, not merely in order: two frames with one time stamp would be a failure.
        EXPECT_GT(samples[i]->presentationTimeStamp(), samples[i - 1]->presentationTimeStamp());
      }
    }
    EXPECT_EQ(rig.output->connections().size(), 1u);
  }
}

TEST(CaptureSessionTest, PresetsAndFrameRatesChangeTheRunningStream) {
  auto camera = cameraAt(kCaptureDevicePositionBack);
  // The camera is kept in a variable of its own because the frame rate is set on the device
  // further down, while the preset is set on the session.
  VideoRig rig(camera, PixelFormat::kYUV420BiPlanarFullRange);
  rig.session->startRunning();
  ASSERT_TRUE(rig.collector->waitFor(1));

  {
    // The log capture has to exist before the refused call, or the line would go unseen. An
    // unsupported preset is reported there and leaves the old one in place, which the check after
    // this block confirms.
    test::LogCapture log;
    rig.session->setSessionPreset("NoSuchPreset");
    EXPECT_TRUE(log.contains("preset \"NoSuchPreset\" is not supported"));
  }
  EXPECT_EQ(rig.session->sessionPreset(), kCaptureSessionPreset640x480);

  // Frames of the old size may still be on their way; once one of the new
  // size came, every later one has it.
  rig.session->setSessionPreset(kCaptureSessionPreset1280x720);
  const auto widthOf = [](const std::shared_ptr<SampleBuffer>& sample) { return sample->imageBuffer()->width(); };
  ASSERT_TRUE(rig.collector->waitUntil([&](const auto& samples) {
    const auto first = std::find_if(samples.begin(), samples.end(), [&](auto& s) { return widthOf(s) == 1280; });
    // Two frames from the first wide one onwards, so that at least one frame follows it and can
    // show a fall back to the old size.
    return first != samples.end() && samples.end() - first >= 2;
  })) << "no two frames of the new size came";
  {
    const auto samples = rig.collector->samples();
    const auto first = std::find_if(samples.begin(), samples.end(), [&](auto& s) { return widthOf(s) == 1280; });
    for (auto later = first; later != samples.end(); ++later) EXPECT_EQ(widthOf(*later), 1280);
  }

  // At 10 frames a second each frame says so, and the source keeps to its
  // grid: a frame comes no earlier than its slot, and each slot lies a frame
  // duration past the one before and no earlier than the frame before, so
  // five frames span at least three durations, however late any of them was
  // (at 30 frames a second they would span about 0.13 s).
  ASSERT_TRUE(camera->lockForConfiguration(nullptr));
  // Minimum and maximum duration are set to the same value, which pins the rate at exactly 10
  // frames a second. Both calls stand between lock and unlock of the device configuration.
  camera->setActiveVideoMinFrameDuration(MediaTime::make(1, 10));
  camera->setActiveVideoMaxFrameDuration(MediaTime::make(1, 10));
  camera->unlockForConfiguration();
  EXPECT_EQ(camera->effectiveFrameDuration(), MediaTime::make(1, 10));
  const auto atTheNewRate = [](const std::shared_ptr<SampleBuffer>& sample) {
    return sample->duration() == MediaTime::make(1, 10);
  };
  // Dropping the old frames keeps the list short but proves nothing about the next one: frames
  // made at the old rate may still arrive, so the wait below counts by the duration stored in each
  // sample.
  rig.collector->clear();
  ASSERT_TRUE(rig.collector->waitUntil([&](const auto& samples) {
    return std::count_if(samples.begin(), samples.end(), atTheNewRate) >= 5;
  })) << "no five frames at the new rate came";
  {
    const auto samples = rig.collector->samples();
    const auto first = std::find_if(samples.begin(), samples.end(), atTheNewRate);
    // Guards the iterator arithmetic that follows, which reaches up to `first + 5`.
    ASSERT_GE(samples.end() - first, 5);
    for (auto frame = first; frame != first + 5; ++frame) {
      ASSERT_TRUE(atTheNewRate(*frame)) << "a frame of the old rate between the new";
    }
    // Five frames have four gaps, 0.4 s on schedule. The first may be late by up to one duration
    // while the fifth is on time, which leaves 0.3 s; the tiny allowance absorbs rounding in the
    // conversion to seconds.
    const double span = ((*(first + 4))->presentationTimeStamp() - (*first)->presentationTimeStamp()).seconds();
    EXPECT_GE(span, 0.3 - 1e-6);
  }

  // The invalid time gives the device default back.
  ASSERT_TRUE(camera->lockForConfiguration(nullptr));
  camera->setActiveVideoMinFrameDuration(MediaTime::invalid());
  camera->setActiveVideoMaxFrameDuration(MediaTime::invalid());
  camera->unlockForConfiguration();
  EXPECT_EQ(camera->effectiveFrameDuration(), MediaTime::make(1, 30));

  // Stopping joins the camera's thread: once the frames already handed to
  // the delivery queue are through it, none comes after.
  rig.session->stopRunning();
  EXPECT_FALSE(rig.session->isRunning());
  // On a serial queue the empty block runs after all deliveries queued before it, and sync returns
  // when it is done. The second sync, after the list was emptied, gives a stray later frame the
  // chance to show up.
  rig.delivery->sync([] {});
  rig.collector->clear();
  rig.delivery->sync([] {});
  EXPECT_TRUE(rig.collector->samples().empty());
}

TEST(CaptureSessionTest, StillImagesAtPhotoSizeWithMetadata) {
  auto session = CaptureSession::create();
  auto input = CaptureDeviceInput::create(cameraAt(kCaptureDevicePositionBack), nullptr);
  auto still = CaptureStillImageOutput::create();
  session->addInput(input);
  session->addOutput(still);
  session->setSessionPreset(kCaptureSessionPresetPhoto);
  // Adding the output after a matching input has formed the connection that the capture calls need
  // as their argument.
  ASSERT_EQ(still->connections().size(), 1u);
  auto connection = still->connections().front();

  struct Result {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::pair<std::shared_ptr<SampleBuffer>, std::optional<foundation::Error>>> calls;
  };
  // The handler holds this by shared pointer and by value. Should an ASSERT end the test while a
  // capture is under way, a late callback still writes into live memory and not into a dead stack
  // frame.
  auto result = std::make_shared<Result>();
  auto handler = [result](const std::shared_ptr<SampleBuffer>& s, const std::optional<foundation::Error>& e) {
    std::lock_guard<std::mutex> lock(result->mutex);
    result->calls.emplace_back(s, e);
    result->done.notify_all();
  };
  // Counts all calls since the start of the test, so the waits ask for 1 after the first request
  // and 3 after two more.
  auto waitCalls = [&](size_t n) {
    std::unique_lock<std::mutex> lock(result->mutex);
    return result->done.wait_for(lock, test::kWaitDeadline, [&] { return result->calls.size() >= n; });
  };

  // Not running: an error, no photo.
  still->captureStillImageAsynchronouslyFromConnection(connection, handler);
  // Even the refusal is awaited, so the test does not depend on the handler being called before
  // the request returns.
  ASSERT_TRUE(waitCalls(1));
  EXPECT_FALSE(result->calls[0].first);
  ASSERT_TRUE(result->calls[0].second);
  EXPECT_EQ(result->calls[0].second->code(), kMediaErrorSessionNotRunning);

  session->startRunning();
  still->captureStillImageAsynchronouslyFromConnection(connection, handler);
  // A second request while the first is under way is refused.
  still->captureStillImageAsynchronouslyFromConnection(connection, handler);
  ASSERT_TRUE(waitCalls(3));
  std::shared_ptr<SampleBuffer> photo;
  int busy = 0;
  // Index 0 is the answer from before the start. The next two may come in either order, since the
  // refusal need not wait for the photo, so they are told apart by content: one brings a sample,
  // the other the busy code.
  for (size_t i = 1; i < 3; ++i) {
    if (result->calls[i].first) photo = result->calls[i].first;
    if (result->calls[i].second && result->calls[i].second->code() == kMediaErrorStillImageCaptureInProgress) ++busy;
  }
  // Exactly one: two would mean that the first request was refused as well, none that the second
  // was let through.
  EXPECT_EQ(busy, 1);
  ASSERT_TRUE(photo);
  EXPECT_EQ(photo->imageBuffer()->width(), 2592);
  EXPECT_EQ(photo->imageBuffer()->height(), 1944);
  EXPECT_EQ(photo->imageBuffer()->pixelFormat(), PixelFormat::kBGRA32);
  EXPECT_EQ(photo->attachment("PixelWidth"), "2592");
  // By the time the photo has been handed over, the output must be ready for the next request.
  EXPECT_FALSE(still->isCapturingStillImage());
  session->stopRunning();
}

TEST(CaptureSessionTest, AudioArrivesOnTheVideoClock) {
  auto session = CaptureSession::create();
  auto microphone = CaptureDevice::defaultDeviceWithMediaType(MediaType::kAudio);
  auto input = CaptureDeviceInput::create(microphone, nullptr);
  auto output = CaptureAudioDataOutput::create();
  auto collector = std::make_shared<Collector>();
  // A global background queue is used here, not a serial one of the test's own, so samples need
  // not be collected in the order of their time stamps.
  output->setSampleBufferDelegate(collector, dispatch::Queue::global(dispatch::Priority::Background));
  ASSERT_TRUE(session->canAddInput(input));
  session->addInput(input);
  session->addOutput(output);
  const MediaTime before = captureTimeNow();
  session->startRunning();
  ASSERT_TRUE(session->isRunning());
  ASSERT_TRUE(collector->waitFor(3));
  session->stopRunning();
  // Read after the stop, which makes it an upper bound for the start time of the samples.
  const MediaTime after = captureTimeNow();
  auto samples = collector->samples();
  std::sort(samples.begin(), samples.end(),
            [](auto& a, auto& b) { return a->presentationTimeStamp() < b->presentationTimeStamp(); });
  for (auto& s : samples) {
    EXPECT_TRUE(s->isAudio());
    EXPECT_GT(s->frameCount(), 0);
    EXPECT_EQ(s->audioFormat().channelCount, 1);
    // Stamped on the host clock, within the capture window (a buffer's start
    // may precede the start call by at most its own length).
    EXPECT_GE(s->presentationTimeStamp(), before - s->duration() - MediaTime::make(1, 10));
    EXPECT_LE(s->presentationTimeStamp(), after);
  }
}

// ---- the webcam backend on a scripted device ----

// A YUYV camera at /fake/video0 offering only 640x480, plus a metadata node
// at /fake/video1. It loses its connection after `framesBeforeLoss` frames.
class FakeV4L2 : public V4L2Io {
 public:
  static constexpr int kWidth = 640, kHeight = 480;
  explicit FakeV4L2(int framesBeforeLoss) : framesBeforeLoss_(framesBeforeLoss) {}

  // Fails like the system call, with -1 and `errno`. After the loss both paths are refused, which
  // is what makes a second start fail. Descriptors count up from 100 and are not handed out twice,
  // so one used after its close is recognised as unknown.
  int open(const std::string& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_ || (path != "/fake/video0" && path != "/fake/video1")) {
      errno = ENOENT;
      return -1;
    }
    int fd = nextFd_++;
    fds_[fd] = path;
    return fd;
  }
  // A descriptor can be closed once; a second close finds nothing to erase and returns -1.
  int close(int fd) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return fds_.erase(fd) ? 0 : -1;
  }
  // The number of descriptors not yet closed. The tests use it to show that the code under test
  // gives back what it opened.
  int openCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(fds_.size());
  }
  // Answers the V4L2 requests from memory: 0 on success, -1 with `errno` otherwise. The mutex is
  // held throughout, because the capture thread calls this while the test thread asks for
  // openCount().
  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = fds_.find(fd);
    if (it == fds_.end()) return fail(EBADF);
    const bool metadata = it->second == "/fake/video1";
    switch (request) {
      case VIDIOC_QUERYCAP: {
        auto* c = static_cast<v4l2_capability*>(arg);
        std::memset(c, 0, sizeof *c);
        std::strcpy(reinterpret_cast<char*>(c->card), metadata ? "Fake Meta" : "Fake Webcam");
        std::strcpy(reinterpret_cast<char*>(c->bus_info), "fake:1");
        // Both nodes claim capture and metadata here, as V4L2 has this field describe the whole
        // physical device. What the opened node itself can do stands in `device_caps`, so a search
        // that looks at `capabilities` alone would take the metadata node for a camera.
        c->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
        c->device_caps = (metadata ? V4L2_CAP_META_CAPTURE : V4L2_CAP_VIDEO_CAPTURE) | V4L2_CAP_STREAMING;
        return 0;
      }
      case VIDIOC_ENUM_FMT: {
        auto* f = static_cast<v4l2_fmtdesc*>(arg);
        // EINVAL is how V4L2 ends an enumeration: index 0 yields YUYV, index 1 fails and the
        // caller stops. The metadata node fails at once.
        if (metadata || f->index > 0 || f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        f->pixelformat = V4L2_PIX_FMT_YUYV;
        std::strcpy(reinterpret_cast<char*>(f->description), "YUYV");
        return 0;
      }
      case VIDIOC_ENUM_FRAMESIZES: {
        auto* s = static_cast<v4l2_frmsizeenum*>(arg);
        // The single discrete size is the reason why the camera built on this device supports the
        // 640x480 preset and not 1280x720.
        if (s->index > 0 || s->pixel_format != V4L2_PIX_FMT_YUYV) return fail(EINVAL);
        s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        s->discrete = {kWidth, kHeight};
        return 0;
      }
      case VIDIOC_TRY_FMT:
      case VIDIOC_S_FMT:
      case VIDIOC_G_FMT: {
        // Whatever is asked for, the answer is 640x480 YUYV. V4L2 lets a driver adjust a format
        // instead of refusing it, so the caller has to read back what it got. Two bytes a pixel
        // give 1280 bytes a row and 614400 a frame.
        auto* f = static_cast<v4l2_format*>(arg);
        if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail(EINVAL);
        f->fmt.pix.width = kWidth;
        f->fmt.pix.height = kHeight;
        f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        f->fmt.pix.bytesperline = kWidth * 2;
        f->fmt.pix.sizeimage = kWidth * kHeight * 2;
        f->fmt.pix.field = V4L2_FIELD_NONE;
        f->fmt.pix.colorspace = V4L2_COLORSPACE_SRGB;
        return 0;
      }
      case VIDIOC_S_PARM:
        return 0;
      case VIDIOC_REQBUFS: {
        auto* r = static_cast<v4l2_requestbuffers*>(arg);
        // Grants two buffers however many were asked for, and none for a count of zero, and writes
        // the granted number back. Replacing the vectors frees the old memory, so pointers from an
        // earlier mmap() are dead after this.
        memory_.assign(r->count == 0 ? 0 : 2, std::vector<uint8_t>(kWidth * kHeight * 2));
        queued_.clear();
        r->count = static_cast<uint32_t>(memory_.size());
        return 0;
      }
      case VIDIOC_QUERYBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= memory_.size()) return fail(EINVAL);
        b->length = kWidth * kHeight * 2;
        // The offset is a token for mmap(), which divides it by the length to get the index back:
        // buffer 1 has offset 614400, and 614400 / 614400 is 1.
        b->m.offset = b->index * b->length;
        return 0;
      }
      case VIDIOC_QBUF: {
        auto* b = static_cast<v4l2_buffer*>(arg);
        if (b->index >= memory_.size()) return fail(EINVAL);
        // From here the buffer belongs to the device until a dequeue returns its index.
        queued_.push_back(b->index);
        return 0;
      }
      case VIDIOC_DQBUF: {
        // The loss is checked before the queue, so it is reported whether or not a buffer is
        // waiting. With a limit of 12, twelve dequeues succeed and the thirteenth gets ENODEV.
        if (frames_ >= framesBeforeLoss_) {
          gone_ = true;
          return fail(ENODEV);
        }
        if (queued_.empty()) return fail(EAGAIN);
        auto* b = static_cast<v4l2_buffer*>(arg);
        // Buffers come back in the order in which they were queued.
        b->index = queued_.front();
        queued_.erase(queued_.begin());
        // Luma 60 on the left half and 180 on the right; Cb 90, Cr 160.
        uint8_t* p = memory_[b->index].data();
        for (int y = 0; y < kHeight; ++y) {
          for (int x = 0; x < kWidth; x += 2) {
            // YUYV packs two pixels into four bytes, Y Cb Y Cr, so the loop advances by two
            // pixels. At x = 320 the offset within the row is 640 and the luma changes from 60 to
            // 180.
            uint8_t* q = p + (y * kWidth + x) * 2;
            q[0] = q[2] = x < kWidth / 2 ? 60 : 180;
            q[1] = 90;
            q[3] = 160;
          }
        }
        b->bytesused = kWidth * kHeight * 2;
        ++frames_;
        return 0;
      }
      case VIDIOC_STREAMON:
      case VIDIOC_STREAMOFF:
        return 0;
      default:
        // The answer a real driver gives for a request it does not know, so optional requests look
        // unsupported and not broken.
        return fail(ENOTTY);
    }
  }
  void* mmap(size_t length, int, off_t offset) override {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t index = static_cast<size_t>(offset) / length;
    if (index >= memory_.size()) return MAP_FAILED;
    return memory_[index].data();
  }
  // The mapped memory belongs to `memory_` and lives until buffers are requested again or the fake
  // is destroyed, so there is nothing to release.
  int munmap(void*, size_t) override { return 0; }
  // Reports readiness after 5 ms, whether or not a buffer is queued. The sleep paces the capture
  // loop, so twelve frames take at least about 60 ms, and it happens without the mutex so that
  // other calls can go on meanwhile.
  int waitReadable(int, int) override {
    std::this_thread::sleep_for(5ms);
    return 1;
  }
  std::vector<std::string> listDevices(const std::string& directory) override {
    if (directory != "/fake") return {};
    return {"/fake/video0", "/fake/video1"};
  }

 private:
  // Takes no lock, because ioctl() calls it with the mutex already held.
  int fail(int e) {
    errno = e;
    return -1;
  }
  std::mutex mutex_;
  int framesBeforeLoss_;
  int frames_ = 0;
  bool gone_ = false;
  int nextFd_ = 100;
  std::map<int, std::string> fds_;
  std::vector<std::vector<uint8_t>> memory_;
  std::vector<uint32_t> queued_;
};

TEST(WebcamTest, FindsCaptureNodesOnly) {
  FakeV4L2 io(1000);
  auto found = findV4L2Cameras(io, "/fake");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].path, "/fake/video0");
  EXPECT_EQ(found[0].name, "Fake Webcam");
  EXPECT_TRUE(findV4L2Cameras(io, "/nowhere").empty());
  // The search opens the nodes to query them and must close both, including the one it rejects.
  EXPECT_EQ(io.openCount(), 0);
  // The real machine may have no webcam at all: then nothing is found, quietly.
  auto real = findV4L2Cameras(*V4L2Io::system(), "/no/such/dev");
  EXPECT_TRUE(real.empty());
}

TEST(WebcamTest, StreamsConvertedFramesAndStopsCleanlyWhenUnplugged) {
  // Twelve frames are enough for the three the test waits for and run out soon after. The pointer
  // is shared with the source, so the test can still count open descriptors once streaming has
  // ended.
  auto io = std::make_shared<FakeV4L2>(12);
  auto source = std::make_shared<V4L2CameraSource>(io, "/fake/video0");
  auto camera = CaptureDevice::createVideoDevice("fake", "Fake Webcam", kCaptureDevicePositionFront, source);
  EXPECT_TRUE(camera->supportsSessionPreset(kCaptureSessionPreset640x480));
  EXPECT_FALSE(camera->supportsSessionPreset(kCaptureSessionPreset1280x720));

  VideoRig rig(camera, PixelFormat::kYUV420BiPlanarVideoRange);
  EXPECT_FALSE(rig.session->canSetSessionPreset(kCaptureSessionPreset1280x720));
  // Installed before the start, because the loss follows within a fraction of a second and its
  // line could otherwise be written before anyone listens.
  test::LogCapture log;
  rig.session->startRunning();
  ASSERT_TRUE(rig.collector->waitFor(3));
  auto frame = rig.collector->samples().front()->imageBuffer();
  ASSERT_EQ(frame->width(), 640);
  ASSERT_EQ(frame->height(), 480);
  // Luma has one byte a pixel: byte 10 lies in the left half and byte 600 in the right, which
  // starts at 320. The values are expected to pass through unchanged.
  const uint8_t* y = frame->baseAddressOfPlane(0) + frame->bytesPerRowOfPlane(0) * 100;
  EXPECT_EQ(y[10], 60);
  EXPECT_EQ(y[600], 180);
  // Chroma has half the rows and columns, so row 50 belongs to luma row 100. Bytes 20 and 21 are
  // Cb and Cr of chroma column 10; a difference of one is allowed for rounding.
  const uint8_t* c = frame->baseAddressOfPlane(1) + frame->bytesPerRowOfPlane(1) * 50;
  EXPECT_NEAR(c[20], 90, 1);
  EXPECT_NEAR(c[21], 160, 1);

  // After the twelfth frame the device is gone: the session stops by itself.
  ASSERT_TRUE(log.waitForLine("was lost")) << "the loss was never reported";
  // The device is closed and the session stopped away from the test thread, and the log line may
  // come before either, so both conditions are polled together.
  ASSERT_TRUE(test::waitUntil([&] { return !rig.session->isRunning() && io->openCount() == 0; }))
      << "the session did not stop after the loss";
  EXPECT_FALSE(camera->isConnected());
  EXPECT_LE(rig.collector->samples().size(), 12u);
  EXPECT_EQ(io->openCount(), 0) << "the device is closed after the loss";

  // Starting again fails with a log line and leaves the session stopped.
  log.clear();
  // The fake now refuses to open its path, so the start has to fail. The log was emptied first to
  // keep older lines from satisfying the check.
  rig.session->startRunning();
  EXPECT_TRUE(log.waitForLine("could not start")) << testing::PrintToString(log.lines());
  EXPECT_FALSE(rig.session->isRunning());
}

}  // namespace
}  // namespace tessera::media
