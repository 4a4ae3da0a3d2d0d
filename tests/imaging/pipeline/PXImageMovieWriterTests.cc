// The movie writer end to end: frames pushed through the real shared GL
// context, drawn and read back on the writer's own context, encoded with
// FFmpeg into the test's home folder and read back with libavformat.
#include "imaging/pipeline/PXImageMovieWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <tuple>
#include <thread>

#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/gl/DriverLock.h"
#include "platform/gl/GLES.h"
#include "platform/media/AssetWriterInput.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/CaptureSession.h"
#include "tests/platform/media/MovieProbe.h"
#include "platform/media/SampleBuffer.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Url;
using foundation::Value;
using media::MediaTime;
using test::TestImageSource;

constexpr int kMovieWidth = 720;
constexpr int kMovieHeight = 1280;
constexpr int32_t kClock = 1000000000;
const MediaTime kBase = MediaTime::make(7000LL * kClock, kClock);

MediaTime writerFrameTime(int frame) { return kBase + MediaTime::make(frame, 30); }

using test::moviePath;

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// Top half red, bottom half blue, with a green bar that moves across the top
// eighth from frame to frame (eight positions, made once each).
ui::Image movingFrame(int frame, int width = kMovieWidth, int height = kMovieHeight) {
  static std::mutex mutex;
  static std::map<std::tuple<int, int, int>, ui::Image> made;
  std::lock_guard<std::mutex> lock(mutex);
  auto key = std::make_tuple(frame % 8, width, height);
  if (auto found = made.find(key); found != made.end()) return found->second;
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  int barX = (frame % 8) * (width - 40) / 8;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      bool bar = y < height / 8 && x >= barX && x < barX + 40;
      bool top = y < height / 2;
      p[0] = bar ? 0 : (top ? 255 : 0);
      p[1] = bar ? 255 : 0;
      p[2] = bar ? 0 : (top ? 0 : 255);
      p[3] = 255;
    }
  }
  return made[key] = ui::Image::fromRGBA(width, height, std::move(pixels));
}

std::shared_ptr<media::SampleBuffer> toneBuffer(const MediaTime& time, int frames = 1024) {
  media::AudioFormat format;  // 44.1 kHz mono int16, as the camera's microphone
  auto sample = media::SampleBuffer::createAudio(format, frames, time);
  auto* data = reinterpret_cast<int16_t*>(sample->bufferData(0));
  for (int i = 0; i < frames; ++i) data[i] = static_cast<int16_t>(6000 * std::sin(i * 0.0627));
  return sample;
}

std::shared_ptr<media::AssetWriterInput> inputOf(const PXImageMovieWriter& writer, media::MediaType type) {
  for (auto& input : writer.assetWriter()->inputs()) {
    if (input->mediaType() == type) return input;
  }
  return nullptr;
}

// Waits until the writer has drawn what it was handed and its encoder has
// room again: a camera that never outruns the encoder, so no frame is lost.
void settle(const PXImageMovieWriter& writer) {
  performSyncOnContextQueue(writer.movieWriterContext(), [] {});
  if (!writer.assetWriter() || writer.assetWriter()->status() != media::AssetWriterStatus::Writing) return;
  for (auto& input : writer.assetWriter()->inputs()) input->waitUntilReadyForMoreMediaData(10.0);
}

double seconds(const MediaTime& time) { return time.seconds(); }

// Blocks until a completion runs.
struct Waiter {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  std::function<void()> signal() {
    return [this] {
      std::lock_guard<std::mutex> lock(mutex);
      ++calls;
      changed.notify_all();
    };
  }
  bool wait(int count = 1) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, test::kWaitDeadline, [&] { return calls >= count; });
  }
};

struct Recording {
  std::shared_ptr<TestImageSource> source = TestImageSource::create(movingFrame(0));
  std::shared_ptr<PXImageMovieWriter> writer;

  explicit Recording(const std::string& path, const Value& settings = Value(),
                     ui::Size size = {kMovieWidth, kMovieHeight}) {
    writer = settings.isNull() ? PXImageMovieWriter::create(Url::fileUrlWithPath(path), size)
                               : PXImageMovieWriter::create(Url::fileUrlWithPath(path), size,
                                                            media::kFileTypeMovie, settings);
    source->addTarget(writer);
  }

  void pushFrame(int frame, const MediaTime& time) {
    source->setImage(movingFrame(frame));
    source->push(time);
    settle(*writer);
  }

  void pushAudio(const MediaTime& time) {
    writer->processAudioBuffer(toneBuffer(time));
    settle(*writer);
  }

  // `frames` frames at 30 fps from kBase with the camera's audio in between.
  void pushSeconds(int frames) {
    int64_t samples = 0;
    for (int frame = 0; frame < frames; ++frame) {
      pushFrame(frame, writerFrameTime(frame));
      // Audio up to the end of this frame, never past the last one.
      while ((samples + 1024) * 30 <= static_cast<int64_t>(frame + 1) * 44100) {
        pushAudio(kBase + MediaTime::make(samples, 44100));
        samples += 1024;
      }
    }
  }

  // Holds the writer's queue, as a busy machine would, until the signal
  // returned is set; null when the hold never began.
  std::shared_ptr<test::Signal> holdTheWritersQueue() {
    auto held = std::make_shared<test::Signal>();
    auto release = std::make_shared<test::Signal>();
    writer->movieWriterContext()->contextQueue()->async([held, release] {
      held->set();
      release->wait();
    });
    if (held->wait()) return release;
    release->set();  // the block lets go whenever it runs
    return nullptr;
  }

  bool finish() {
    Waiter done;
    writer->finishRecordingWithCompletionHandler(done.signal());
    return done.wait();
  }
};

TEST(PXImageMovieWriterTest, RecordsTwoSecondsOfFramesAndAudioIntoAPlayableMovie) {
  std::string path = moviePath();
  Recording r(path);
  r.writer->setHasAudioTrack(true);  // as a source does when the writer becomes its audio target
  std::optional<Error> failure;
  r.writer->setFailureBlock([&](const Error& error) { failure = error; });
  EXPECT_EQ(seconds(r.writer->duration()), 0.0);
  r.writer->startRecordingInOrientation(media::AffineTransform::makeRotation(std::numbers::pi / 2));
  r.pushSeconds(60);
  EXPECT_NEAR(seconds(r.writer->duration()), 59 / 30.0, 1e-6);
  ASSERT_TRUE(r.finish());
  EXPECT_EQ(r.writer->assetWriter()->status(), media::AssetWriterStatus::Completed);
  EXPECT_FALSE(failure.has_value());

  test::MovieFacts movie = test::probeMovie(path);
  ASSERT_TRUE(movie.opened);
  EXPECT_EQ(movie.majorBrand, "qt  ");
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  const test::StreamFacts* audio = movie.stream(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
  EXPECT_EQ(audio->codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(video->width, kMovieWidth);
  EXPECT_EQ(video->height, kMovieHeight);
  EXPECT_EQ(audio->sampleRate, 44100);
  EXPECT_EQ(audio->channels, 1);
  EXPECT_NEAR(movie.durationSeconds, 2.0, 1 / 30.0);
  EXPECT_NEAR(video->packetSpanSeconds, 2.0, 1 / 30.0);
  ASSERT_EQ(video->ptsSeconds.size(), 60u);
  for (size_t i = 1; i < video->ptsSeconds.size(); ++i) {
    EXPECT_GT(video->ptsSeconds[i], video->ptsSeconds[i - 1]) << "frame " << i;
  }
  ASSERT_TRUE(video->hasDisplayMatrix);
  EXPECT_NEAR(video->rotation, -90.0, 0.01);

  // The first frame arrives upright and in its colours: red above, blue below.
  auto top = video->firstFramePixel(kMovieWidth / 2, kMovieHeight / 4);
  auto bottom = video->firstFramePixel(kMovieWidth / 2, kMovieHeight * 3 / 4);
  EXPECT_GT(top[0], 220);
  EXPECT_LT(top[2], 35);
  EXPECT_LT(bottom[0], 35);
  EXPECT_GT(bottom[2], 220);
  EXPECT_EQ(filesIn(fs::path(path).parent_path()), std::vector<std::string>{"Movie.m4v"});
}

// The road of a video: the built-in front camera in portrait, mirrored, with
// its microphone, recorded live the way the camera application does it.
TEST(PXImageMovieWriterTest, RecordsTheBuiltInCameraWithItsMicrophone) {
  auto camera = PXImageVideoCamera::create(media::kCaptureSessionPreset1280x720, 2);
  ASSERT_TRUE(camera);
  camera->setOutputImageOrientation(kInterfaceOrientationPortrait);
  camera->setHorizontallyMirrorFrontFacingCamera(true);
  camera->startCameraCapture();

  std::string path = moviePath();
  auto writer = PXImageMovieWriter::create(Url::fileUrlWithPath(path), ui::Size{kMovieWidth, kMovieHeight});
  camera->addTarget(writer);
  camera->setAudioEncodingTarget(writer);
  EXPECT_TRUE(writer->hasAudioTrack());
  // Portrait on the front camera is "up mirrored": no turn, a horizontal flip.
  writer->startRecordingInOrientation(media::AffineTransform::makeScale(-1, 1));
  // A second of frames, however slowly a busy machine delivers them.
  ASSERT_TRUE(test::waitUntil([&] { return writer->writtenVideoFrames() >= 3 && seconds(writer->duration()) >= 1.0; }))
      << "the writer never took a second of the camera's frames";
  camera->removeTarget(writer);
  camera->setAudioEncodingTarget(nullptr);
  Waiter done;
  writer->finishRecordingWithCompletionHandler(done.signal());
  ASSERT_TRUE(done.wait());
  camera->stopCameraCapture();
  ASSERT_EQ(writer->assetWriter()->status(), media::AssetWriterStatus::Completed);

  test::MovieFacts movie = test::probeMovie(path);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video && movie.stream(AVMEDIA_TYPE_AUDIO));
  EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
  EXPECT_EQ(video->width, kMovieWidth);
  EXPECT_EQ(video->height, kMovieHeight);
  ASSERT_GE(video->ptsSeconds.size(), 3u);
  for (size_t i = 1; i < video->ptsSeconds.size(); ++i) EXPECT_GT(video->ptsSeconds[i], video->ptsSeconds[i - 1]);
  // The last frame starts where the writer says the recording ends.
  EXPECT_NEAR(video->ptsSeconds.back(), seconds(writer->duration()), 1e-3);
  ASSERT_TRUE(video->hasDisplayMatrix);
  EXPECT_EQ(video->displayMatrix[0], -65536);
  EXPECT_EQ(video->displayMatrix[4], 65536);
}

TEST(PXImageMovieWriterTest, DropsFramesOutsideARecordingAndRepeatedTimesSilently) {
  std::string path = moviePath();
  Recording r(path);
  test::LogCapture log;

  r.pushFrame(0, writerFrameTime(0));  // before startRecording
  EXPECT_EQ(r.source->lastFramebuffer()->framebufferReferenceCount(), 0u);
  r.writer->startRecording();
  r.pushFrame(1, writerFrameTime(1));
  r.pushFrame(2, writerFrameTime(1));  // same time again
  r.pushFrame(3, writerFrameTime(2));
  EXPECT_EQ(r.source->lastFramebuffer()->framebufferReferenceCount(), 0u);
  ASSERT_TRUE(r.finish());
  r.pushFrame(4, writerFrameTime(3));  // after the end

  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  test::MovieFacts movie = test::probeMovie(path);
  ASSERT_TRUE(movie.stream(AVMEDIA_TYPE_VIDEO));
  EXPECT_EQ(movie.stream(AVMEDIA_TYPE_VIDEO)->ptsSeconds.size(), 2u);
  EXPECT_NEAR(seconds(r.writer->duration()), 1 / 30.0, 1e-6);
}

// A frame's input goes back to the pool once read back; the processing
// context then draws into it or deletes it, so the writer's context must not
// keep it bound.
TEST(PXImageMovieWriterTest, TheWriterKeepsNoInputBoundOnceTheFrameIsBack) {
  // The planar layout, and a width it cannot hold (drawn whole).
  for (ui::Size size : {ui::Size{kMovieWidth, kMovieHeight}, ui::Size{kMovieWidth - 4, kMovieHeight}}) {
    SCOPED_TRACE(size.width);
    Recording r(moviePath(), Value(), size);
    r.writer->startRecording();
    r.pushFrame(0, writerFrameTime(0));
    r.pushFrame(1, writerFrameTime(1));
    GLint bound = -1;
    performSyncOnContextQueue(r.writer->movieWriterContext(), [&] {
      r.writer->movieWriterContext()->useAsCurrentContext();
      glActiveTexture(GL_TEXTURE4);
      glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    });
    EXPECT_EQ(bound, 0);
    EXPECT_EQ(r.writer->writtenVideoFrames(), 2u);
    EXPECT_EQ(r.source->lastFramebuffer()->framebufferReferenceCount(), 0u);
    ASSERT_TRUE(r.finish());
  }
}

TEST(PXImageMovieWriterTest, FramesOfAnotherSizeAreDrawnAtTheMovieSize) {
  std::string path = moviePath();
  Recording r(path);
  r.writer->startRecording();
  for (int frame = 0; frame < 3; ++frame) {
    r.source->setImage(movingFrame(frame, 360, 500));
    r.source->push(writerFrameTime(frame));
    settle(*r.writer);
  }
  ASSERT_TRUE(r.finish());
  test::MovieFacts movie = test::probeMovie(path);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video);
  EXPECT_EQ(video->width, kMovieWidth);
  EXPECT_EQ(video->height, kMovieHeight);
  EXPECT_EQ(video->ptsSeconds.size(), 3u);
  EXPECT_GT(video->firstFramePixel(kMovieWidth / 2, kMovieHeight / 4)[0], 220);
  EXPECT_GT(video->firstFramePixel(kMovieWidth / 2, kMovieHeight * 3 / 4)[2], 220);
}

// Four flat quadrants, each its own colour, so that a colour read anywhere
// in a quadrant tells which part of the input landed there.
constexpr std::array<std::array<int, 3>, 4> kQuadrantColours = {{
    {200, 40, 60}, {40, 180, 90}, {30, 60, 200}, {230, 220, 120}}};  // top left, top right, bottom left, bottom right

ui::Image quadrantFrame(int width, int height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto& colour = kQuadrantColours[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
      uint8_t* p = &pixels[(static_cast<size_t>(y) * width + x) * 4];
      p[0] = static_cast<uint8_t>(colour[0]), p[1] = static_cast<uint8_t>(colour[1]);
      p[2] = static_cast<uint8_t>(colour[2]), p[3] = 255;
    }
  }
  return ui::Image::fromRGBA(width, height, std::move(pixels));
}

// A movie size and the rotation its input comes with.
struct TurnedMovie {
  int width, height;
  GPUTextureRotation rotation;
};

// The input's texture coordinates under the movie's point (u, v), as
// fractions of its width and height from the top left: the rotation table
// gives the input coordinates of the movie's top left, top right and bottom
// left corners.
std::pair<double, double> inputCoordinatesAt(GPUTextureRotation rotation, double u, double v) {
  const float* corners = PXImageFilter::textureCoordinatesForRotation(rotation);
  return {corners[0] + u * (corners[2] - corners[0]) + v * (corners[4] - corners[0]),
          corners[1] + u * (corners[3] - corners[1]) + v * (corners[5] - corners[1])};
}

// Both ways a frame reaches the encoder (the YUV planes made on the GPU where
// the size allows, the BGRA read-back of a full-size draw elsewhere) put the
// input in the same place, turned as the filters turn it, and in its colours.
TEST(PXImageMovieWriterTest, EveryQuadrantLandsWhereTheRotationPutsItInItsColours) {
  const TurnedMovie cases[] = {
      {kMovieWidth, kMovieHeight, GPUTextureRotationNone},
      {kMovieWidth, kMovieHeight, GPUTextureRotationRight},
      {kMovieWidth, kMovieHeight, GPUTextureRotationFlipHorizontal},
      {kMovieWidth, kMovieHeight, GPUTextureRotationRightFlipVertical},
      {714, 1280, GPUTextureRotationNone},
      {714, 1280, GPUTextureRotationRight},
      {368, 640, GPUTextureRotationFlipVertical},
  };
  for (const TurnedMovie& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " rotation " << c.rotation);
    std::string path = moviePath();
    fs::remove(path);
    Recording r(path, Value(), ui::Size{static_cast<double>(c.width), static_cast<double>(c.height)});
    r.source->setImage(quadrantFrame(kMovieWidth, kMovieHeight));
    r.source->setRotation(c.rotation);
    r.writer->startRecording();
    for (int frame = 0; frame < 2; ++frame) {
      r.source->push(writerFrameTime(frame));
      settle(*r.writer);
    }
    ASSERT_TRUE(r.finish());
    test::MovieFacts movie = test::probeMovie(path);
    const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    ASSERT_EQ(video->frameWidth, c.width);
    ASSERT_EQ(video->frameHeight, c.height);
    for (double v : {0.25, 0.75}) {
      for (double u : {0.25, 0.75}) {
        const auto [s, t] = inputCoordinatesAt(c.rotation, u, v);
        const auto& expected = kQuadrantColours[(t >= 0.5 ? 2 : 0) + (s >= 0.5 ? 1 : 0)];
        const auto got = video->firstFramePixel(static_cast<int>(u * c.width), static_cast<int>(v * c.height));
        for (int channel = 0; channel < 3; ++channel) {
          EXPECT_NEAR(got[channel], expected[channel], 8) << "at " << u << ", " << v << " channel " << channel;
        }
      }
    }
  }
}

// The planes made on the GPU, byte for byte against the conversion done here
// (within rounding), on noise, so that a row, pair or plane taken from the
// wrong place shows: the luma of each pixel, the chroma of each 2 x 2 block.
// Sizes where the input is drawn pixel for pixel, turned or not, and a
// small one with an odd number of chroma rows.
TEST(PXImageMovieWriterTest, ThePlanesHoldEachPixelsLumaAndEachBlocksChroma) {
  const TurnedMovie cases[] = {
      {kMovieWidth, kMovieHeight, GPUTextureRotationNone},
      {kMovieWidth, kMovieHeight, GPUTextureRotationRightFlipVertical},
      {64, 34, GPUTextureRotationFlipHorizontal},
  };
  for (const TurnedMovie& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " rotation " << c.rotation);
    const bool swaps = GPUTextureRotationSwapsWidthAndHeight(c.rotation);
    const int inputWidth = swaps ? c.height : c.width, inputHeight = swaps ? c.width : c.height;
    std::vector<uint8_t> pixels(static_cast<size_t>(inputWidth) * inputHeight * 4);
    uint32_t seed = 12345;
    for (uint8_t& p : pixels) p = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
    Recording r(moviePath(), Value(), ui::Size{static_cast<double>(c.width), static_cast<double>(c.height)});
    r.source->setImage(ui::Image::fromRGBA(inputWidth, inputHeight, std::vector<uint8_t>(pixels)));
    r.source->setRotation(c.rotation);
    r.writer->startRecording();
    r.source->push(writerFrameTime(0));
    settle(*r.writer);
    std::vector<uint8_t> planes(static_cast<size_t>(c.width) * c.height * 3 / 2);
    performSyncOnContextQueue(r.writer->movieWriterContext(), [&] {
      r.writer->movieWriterContext()->useAsCurrentContext();
      r.writer->setFilterFBO();
      glReadPixels(0, 0, c.width / 4, c.height * 3 / 2, GL_RGBA, GL_UNSIGNED_BYTE, planes.data());
      // The input's filter, which the conversion may change for a while,
      // is the pool's again.
      GLint filters[2] = {};
      glBindTexture(GL_TEXTURE_2D, r.source->lastFramebuffer()->texture());
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, &filters[0]);
      glGetTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, &filters[1]);
      glBindTexture(GL_TEXTURE_2D, 0);
      EXPECT_EQ(filters[0], GL_LINEAR);
      EXPECT_EQ(filters[1], GL_LINEAR);
    });
    ASSERT_TRUE(r.finish());

    // The input pixel under movie pixel (column, row).
    auto input = [&](int column, int row) {
      const auto [s, t] = inputCoordinatesAt(c.rotation, (column + 0.5) / c.width, (row + 0.5) / c.height);
      const uint8_t* p = &pixels[(static_cast<size_t>(t * inputHeight) * inputWidth + static_cast<size_t>(s * inputWidth)) * 4];
      return std::array<double, 3>{double(p[0]), double(p[1]), double(p[2])};
    };
    auto weigh = [](const std::array<double, 3>& rgb, double r, double g, double b, double scale, double offset) {
      return (rgb[0] * r + rgb[1] * g + rgb[2] * b) * scale / 255.0 + offset;
    };
    int wrong = 0;
    auto check = [&](size_t at, double expected, const char* plane, int column, int row) {
      if (std::abs(planes[at] - expected) <= 1.01 || ++wrong > 5) return;
      ADD_FAILURE() << plane << " at " << column << ", " << row << ": " << int(planes[at]) << ", expected " << expected;
    };
    for (int row = 0; row < c.height; ++row) {
      for (int column = 0; column < c.width; ++column) {
        check(static_cast<size_t>(row) * c.width + column,
              weigh(input(column, row), 0.299, 0.587, 0.114, 219.0, 16.0), "Y", column, row);
      }
    }
    for (int row = 0; row < c.height / 2; ++row) {
      for (int column = 0; column < c.width / 2; ++column) {
        std::array<double, 3> mean{};
        for (int dy = 0; dy < 2; ++dy) {
          for (int dx = 0; dx < 2; ++dx) {
            const auto rgb = input(column * 2 + dx, row * 2 + dy);
            for (int k = 0; k < 3; ++k) mean[k] += rgb[k] / 4.0;
          }
        }
        // Cb, Cr pairs after the luma plane, a row of pairs per chroma row.
        const size_t at = static_cast<size_t>(c.width) * c.height + static_cast<size_t>(row) * c.width + column * 2;
        check(at, weigh(mean, -0.168736, -0.331264, 0.5, 224.0, 128.0), "Cb", column, row);
        check(at + 1, weigh(mean, 0.5, -0.418688, -0.081312, 224.0, 128.0), "Cr", column, row);
      }
    }
  }
}

TEST(PXImageMovieWriterTest, AudioBeforeTheFirstFrameStartsTheMovie) {
  std::string path = moviePath();
  Recording r(path);
  r.writer->setHasAudioTrack(true);
  r.writer->startRecording();
  for (int i = 0; i < 22; ++i) r.pushAudio(kBase + MediaTime::make(i * 1024, 44100));
  // Audio only: the duration runs to the last audio buffer.
  EXPECT_NEAR(seconds(r.writer->duration()), 21 * 1024 / 44100.0, 1e-6);
  for (int frame = 15; frame < 30; ++frame) r.pushFrame(frame, writerFrameTime(frame));
  EXPECT_NEAR(seconds(r.writer->duration()), 29 / 30.0, 1e-6);
  // The pictures alone span their own frames, not the sound before them.
  EXPECT_NEAR(seconds(r.writer->videoDuration()), 14 / 30.0, 1e-6);
  ASSERT_TRUE(r.finish());

  test::MovieFacts movie = test::probeMovie(path);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video && movie.stream(AVMEDIA_TYPE_AUDIO));
  ASSERT_EQ(video->ptsSeconds.size(), 15u);
  // The picture starts half a second into the movie, where its frames belong.
  EXPECT_NEAR(video->ptsSeconds.front(), 0.5, 1e-3);
  EXPECT_NEAR(movie.durationSeconds, 1.0, 1 / 30.0);
}

// Starting the encoder and the movie's time line is no GL work, and on a
// busy machine it is long: were the GL lock held meanwhile, the chain would
// stand still and the recording lose its first frames. Both go ahead here
// while another thread holds the lock.
TEST(PXImageMovieWriterTest, ARecordingAndItsTimeLineStartWhileAnotherThreadHoldsTheGLLock) {
  std::string path = moviePath();
  Recording r(path);
  r.writer->setHasAudioTrack(true);
  settle(*r.writer);  // the writer's own GL work, made as it is created, is done
  test::Signal holding, started;
  std::atomic<bool> startedInTime{false};
  std::thread drawer([&] {
    gl::DriverLock driver;
    holding.set();
    startedInTime = started.wait();
  });
  ASSERT_TRUE(holding.wait());
  r.writer->startRecording();
  r.writer->processAudioBuffer(toneBuffer(kBase));
  started.set();
  drawer.join();
  EXPECT_TRUE(startedInTime) << "the start waited for the GL lock";
  EXPECT_TRUE(r.writer->isRecording());

  r.pushFrame(0, writerFrameTime(0));
  ASSERT_TRUE(r.finish());
  test::MovieFacts movie = test::probeMovie(path);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video && movie.stream(AVMEDIA_TYPE_AUDIO));
  EXPECT_EQ(video->ptsSeconds.size(), 1u);
}

// A filter pass of a few seconds for the software rasteriser (a frame that
// takes long to draw, as on a busy machine), whose every pixel ends green.
const char* const kSlowGreenFragmentShaderText = PXIMAGE_SHADER_TEXT(
    varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; void main() {
      highp float v = texture2D(inputImageTexture, textureCoordinate).r + textureCoordinate.x;
      for (int i = 0; i < 1500; ++i) v = fract(v * 1.618 + 0.37 * sin(v + float(i)));
      gl_FragColor = vec4(0.0, v >= 0.0 ? 1.0 : 0.5, 0.0, 1.0);
    });

// The writer takes a frame once the commands that draw it are done, however
// long they take, and meanwhile holds no GL lock (the chain goes on to its
// next frame at once): the movie's picture is the whole frame, not what its
// framebuffer held before the drawing reached it.
TEST(PXImageMovieWriterTest, AFrameSlowToDrawReachesTheMovieWhole) {
  std::string path = moviePath();
  Recording r(path);
  auto slow = PXImageFilter::createWithFragmentShaderFromString(kSlowGreenFragmentShaderText);
  r.source->removeTarget(r.writer);
  r.source->addTarget(slow);
  slow->addTarget(r.writer);
  r.writer->startRecording();
  // Returns once the pass is issued and the frame handed to the writer; the
  // rasteriser draws it after.
  r.source->push(writerFrameTime(0));
  ASSERT_TRUE(test::waitUntil([&] { return r.writer->writtenVideoFrames() == 1; })) << "the frame never came";
  ASSERT_TRUE(r.finish());
  slow->removeAllTargets();
  const test::MovieFacts movie = test::probeMovie(path);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video && !video->firstFrameRGB.empty());
  for (const auto& [x, y] : {std::pair{8, 8}, std::pair{kMovieWidth / 2, kMovieHeight / 2},
                             std::pair{kMovieWidth - 8, kMovieHeight - 8}, std::pair{kMovieWidth - 8, 8},
                             std::pair{8, kMovieHeight - 8}}) {
    const auto pixel = video->firstFramePixel(x, y);
    EXPECT_TRUE(pixel[0] < 64 && pixel[1] > 192 && pixel[2] < 64)
        << "at " << x << "," << y << ": " << int(pixel[0]) << " " << int(pixel[1]) << " " << int(pixel[2]);
  }
}

// A quit that cannot wait: what is still queued to be drawn is dropped and
// the movie is completed at what was encoded, while the writer's queue is
// still busy (a frame being drawn on a loaded machine). The finish that
// follows still reports.
TEST(PXImageMovieWriterTest, ACutCompletesTheMovieAtWhatWasEncodedWithoutWaitingForTheQueue) {
  std::string path = moviePath();
  Recording r(path);
  r.writer->startRecording();
  r.pushSeconds(30);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  r.writer->movieWriterContext()->contextQueue()->async([&] {
    std::unique_lock<std::mutex> lock(mutex);
    released.wait_for(lock, test::kWaitDeadline, [&] { return release; });
  });
  for (int frame = 30; frame < 45; ++frame) {
    r.source->setImage(movingFrame(frame));
    r.source->push(writerFrameTime(frame));
  }
  EXPECT_NEAR(seconds(r.writer->recordedDuration()), 44 / 30.0, 1e-6);

  Waiter cut;
  r.writer->cutRecordingShort(cut.signal());
  ASSERT_TRUE(cut.wait()) << "the cut movie waited for the writer's queue";
  EXPECT_TRUE(r.writer->isCutShort());
  EXPECT_EQ(r.writer->assetWriter()->status(), media::AssetWriterStatus::Completed);
  EXPECT_NEAR(seconds(r.writer->assetWriter()->encodedDuration()), 29 / 30.0, 1e-6);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  released.notify_all();
  ASSERT_TRUE(r.finish());

  test::MovieFacts movie = test::probeMovie(path);
  ASSERT_TRUE(movie.opened);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->ptsSeconds.size(), 30u);
  EXPECT_NEAR(movie.durationSeconds, 1.0, 1 / 30.0);
  EXPECT_EQ(filesIn(fs::path(path).parent_path()), std::vector<std::string>{"Movie.m4v"});
}

// A live recording whose writer's queue falls behind (a busy machine, a
// starved encoder) keeps a bounded number of frames and sound buffers
// waiting there: a frame handed over beyond that waits for a place, and is
// dropped only when none comes free in time, letting go of its framebuffer,
// so the pool makes no more; sound beyond its bound is dropped at once. Those
// let in are all drawn and written once the queue goes on, and the end of
// the recording sums up what was dropped.
TEST(PXImageMovieWriterTest, ALiveRecordingWhoseQueueIsHeldKeepsABoundedNumberOfFramesAndSound) {
  constexpr int kFrames = PXImageMovieWriter::kMaximumFramesInFlight;
  constexpr int kSound = PXImageMovieWriter::kMaximumAudioBuffersInFlight;
  // Each frame beyond the bound waits its while before it is dropped.
  constexpr int kBeyond = 2;
  std::string path = moviePath();
  Recording r(path);
  r.writer->setHasAudioTrack(true);
  r.writer->startRecording();
  r.pushFrame(0, writerFrameTime(0));  // starts the movie
  auto release = r.holdTheWritersQueue();
  ASSERT_TRUE(release);
  test::LogCapture log;

  std::vector<std::shared_ptr<PXImageFramebuffer>> handed;
  for (int frame = 1; frame <= kFrames + kBeyond; ++frame) {
    r.source->setImage(movingFrame(frame));
    r.source->push(writerFrameTime(frame));
    handed.push_back(r.source->lastFramebuffer());
  }
  const MediaTime soundStart = writerFrameTime(1);
  for (int buffer = 0; buffer < kSound + kBeyond; ++buffer) {
    r.writer->processAudioBuffer(toneBuffer(soundStart + MediaTime::make(buffer * 1024LL, 44100)));
  }
  // No line for each drop.
  EXPECT_TRUE(log.linesContaining(": Had to drop").empty()) << log.linesContaining(": Had to drop").front();
  // Only the frames let in hold their framebuffers; the others went back to
  // the pool and were taken again.
  std::set<PXImageFramebuffer*> distinct;
  for (size_t i = 0; i < handed.size(); ++i) {
    EXPECT_EQ(handed[i]->framebufferReferenceCount(), i < kFrames ? 1u : 0u) << "frame " << i + 1;
    distinct.insert(handed[i].get());
  }
  EXPECT_LE(distinct.size(), static_cast<size_t>(kFrames + 1)) << "the pool made a framebuffer for each frame";

  release->set();
  settle(*r.writer);
  // Every frame let in is written: the writer's queue waits for the encoder.
  EXPECT_EQ(r.writer->writtenVideoFrames(), static_cast<uint64_t>(1 + kFrames));
  for (const auto& framebuffer : handed) EXPECT_EQ(framebuffer->framebufferReferenceCount(), 0u);
  // The places are free again: the next frame and buffer go in.
  r.pushFrame(kFrames + kBeyond + 1, writerFrameTime(kFrames + kBeyond + 1));
  r.pushAudio(soundStart + MediaTime::make((kSound + kBeyond) * 1024LL, 44100));
  EXPECT_EQ(r.writer->writtenVideoFrames(), static_cast<uint64_t>(kFrames + 2));
  ASSERT_TRUE(r.finish());

  const std::vector<std::string> totals = log.linesContaining("Recording ended having dropped ");
  ASSERT_EQ(totals.size(), 1u) << log.lines().size();
  EXPECT_NE(totals[0].find("Recording ended having dropped 2 video frames and 2 audio buffers in all; the movie is "),
            std::string::npos)
      << totals[0];
  EXPECT_NE(totals[0].find(" s long and holds 5 video frames over 0.20 s"), std::string::npos) << totals[0];
  test::MovieFacts movie = test::probeMovie(path);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video && movie.stream(AVMEDIA_TYPE_AUDIO));
  EXPECT_EQ(video->ptsSeconds.size(), static_cast<size_t>(kFrames + 2));
}

// A frame that waited for a place takes one place, however its wait ends: a
// place taken twice never comes back, and once the writer's few places are
// gone every later frame is dropped (a movie that holds its first frames and
// nothing after, seen on a busy machine). Each round fills the places while
// the writer's queue is held, hands over one frame more, which waits (on a
// clock that stands still, so only a freed place ends its wait), and lets
// the queue go on; every frame of every round must get in.
TEST(PXImageMovieWriterTest, AFrameThatWaitedForAPlaceTakesOnlyOne) {
  constexpr int kFrames = PXImageMovieWriter::kMaximumFramesInFlight;
  constexpr int kRounds = 6;
  base::ManualClockScope scope;
  auto& clock = static_cast<base::ManualClock&>(*base::Clock::current());
  std::string path = moviePath();
  Recording r(path);
  r.writer->startRecording();
  r.pushFrame(0, writerFrameTime(0));
  int next = 1;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto release = r.holdTheWritersQueue();
    ASSERT_TRUE(release);
    const size_t waiters = base::ClockWaiter::count();
    std::atomic<bool> handedOver{false};
    std::thread hands([&r, &handedOver, first = next] {
      for (int frame = first; frame <= first + kFrames; ++frame) {
        r.source->setImage(movingFrame(frame));
        r.source->push(writerFrameTime(frame));
      }
      handedOver = true;
    });
    // The last frame waits for a place (or an earlier one does, when places
    // were lost before): the queue goes on meanwhile.
    test::waitUntil([&] { return base::ClockWaiter::count() > waiters || handedOver; });
    release->set();
    const bool allIn = test::waitUntil([&] { return handedOver.load(); });
    if (!allIn) clock.advance(60.0);  // lets the waiting frame give up
    hands.join();
    ASSERT_TRUE(allIn) << "a frame waited for a place that never came free";
    next += kFrames + 1;
    settle(*r.writer);
  }
  EXPECT_EQ(r.writer->writtenVideoFrames(), static_cast<uint64_t>(next));
  ASSERT_TRUE(r.finish());
}

// Drops are summed, not said one by one: the first opens a second, and at
// its end one line says how many frames and buffers that second dropped;
// while drops go on, each later line sums the next kDropSummarySeconds, not
// one more second, so a recording that drops all along prints a line every
// ten seconds, not every second. A recording that dropped nothing says
// nothing of drops.
TEST(PXImageMovieWriterTest, DropsAreSaidAtOnceThenSummedWhileTheyGoOnAndAtTheEnd) {
  std::string path = moviePath();
  base::ManualClockScope scope;
  auto& clock = static_cast<base::ManualClock&>(*base::Clock::current());
  Recording r(path);
  r.writer->setHasAudioTrack(true);
  r.writer->startRecording();
  r.pushFrame(0, writerFrameTime(0));
  auto release = r.holdTheWritersQueue();
  ASSERT_TRUE(release);
  test::LogCapture log;
  int buffer = 0;
  auto pushSound = [&](int count) {
    for (int i = 0; i < count; ++i, ++buffer) {
      r.writer->processAudioBuffer(toneBuffer(writerFrameTime(1) + MediaTime::make(buffer * 1024LL, 44100)));
    }
  };
  pushSound(PXImageMovieWriter::kMaximumAudioBuffersInFlight + 3);
  clock.advance(0.9);
  EXPECT_TRUE(log.linesContaining("Had to drop").empty()) << log.linesContaining("Had to drop").front();
  clock.advance(0.1);
  ASSERT_TRUE(test::waitUntil([&] { return !log.linesContaining("Had to drop").empty(); }))
      << "no line at the end of the second";
  EXPECT_EQ(log.linesContaining("Had to drop").size(), 1u);
  EXPECT_EQ(log.linesContaining("Had to drop 0 video frames and 3 audio buffers in the last second").size(), 1u)
      << log.linesContaining("Had to drop").front();
  log.clear();
  // A drop in each of the next ten seconds: one line for the ten.
  for (int second = 0; second < 10; ++second) {
    pushSound(1);
    clock.advance(second < 9 ? 1.0 : 0.9);
    EXPECT_TRUE(log.linesContaining("Had to drop").empty()) << log.linesContaining("Had to drop").front();
  }
  clock.advance(0.1);
  ASSERT_TRUE(test::waitUntil([&] { return !log.linesContaining("Had to drop").empty(); }))
      << "no line at the end of the ten seconds";
  EXPECT_EQ(log.linesContaining("Had to drop").size(), 1u);
  EXPECT_EQ(log.linesContaining("Had to drop 0 video frames and 10 audio buffers in the last 10 seconds").size(), 1u)
      << log.linesContaining("Had to drop").front();

  release->set();
  settle(*r.writer);
  log.clear();
  ASSERT_TRUE(r.finish());
  const std::vector<std::string> totals = log.linesContaining("Recording ended having dropped ");
  ASSERT_EQ(totals.size(), 1u);
  // The sound let in (its last buffer starts 2.98 s in) makes the movie's length.
  EXPECT_NE(totals[0].find("Recording ended having dropped 0 video frames and 13 audio buffers in all; the movie is "
                           "2.98 s long and holds 1 video frame over 0.00 s"),
            std::string::npos)
      << totals[0];

  // Nothing dropped, nothing said.
  std::string quiet = moviePath();
  Recording q(quiet);
  q.writer->setHasAudioTrack(true);
  q.writer->startRecording();
  log.clear();
  q.pushSeconds(10);
  ASSERT_TRUE(q.finish());
  EXPECT_TRUE(log.linesContaining("drop").empty()) << log.linesContaining("drop").front();
}

// Sound alone is no movie: a recording that took no frame (stopped before
// its first frame was drawn) fails, whether finished or cut short at a quit,
// and the last movie at its path stays. The owner hears why and says it;
// the writer adds no line of its own.
TEST(PXImageMovieWriterTest, ARecordingWithSoundButNoPictureIsNotWrittenWhetherFinishedOrCut) {
  for (bool cut : {false, true}) {
    SCOPED_TRACE(cut ? "cut short" : "finished");
    std::string path = moviePath();
    {
      std::ofstream last(path, std::ios::binary | std::ios::trunc);
      last << "the last movie";
    }
    Recording r(path);
    r.writer->setHasAudioTrack(true);
    auto failure = std::make_shared<std::optional<Error>>();
    r.writer->setFailureBlock([failure](const Error& error) { *failure = error; });
    test::LogCapture log;
    r.writer->startRecording();
    for (int i = 0; i < 20; ++i) r.pushAudio(kBase + MediaTime::make(i * 1024, 44100));
    Waiter done;
    if (cut) {
      r.writer->cutRecordingShort(done.signal());
    } else {
      r.writer->finishRecordingWithCompletionHandler(done.signal());
    }
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(r.writer->assetWriter()->status(), media::AssetWriterStatus::Failed);
    ASSERT_TRUE(failure->has_value());
    EXPECT_EQ((*failure)->domain(), media::kAssetWriterErrorDomain);
    EXPECT_EQ((*failure)->code(), media::kAssetWriterInvalidStateError);
    EXPECT_TRUE(log.lines().empty()) << log.lines().front();
    EXPECT_EQ(filesIn(fs::path(path).parent_path()), std::vector<std::string>{"Movie.m4v"});
    std::ifstream kept(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the last movie");
  }
}

TEST(PXImageMovieWriterTest, CancelLeavesNoFile) {
  std::string path = moviePath();
  Recording r(path);
  r.writer->setHasAudioTrack(true);
  r.writer->startRecording();
  r.pushSeconds(10);
  r.writer->cancelRecording();
  EXPECT_FALSE(r.writer->isRecording());
  r.pushFrame(10, writerFrameTime(10));
  EXPECT_EQ(r.writer->assetWriter()->status(), media::AssetWriterStatus::Cancelled);
  EXPECT_TRUE(filesIn(fs::path(path).parent_path()).empty());
}

TEST(PXImageMovieWriterTest, FinishedOrNeverStartedWritersDoNoHarm) {
  // Finishing a writer that never started only runs the handler, later, on
  // the writer's queue, and says why no file appears.
  std::string path = moviePath();
  {
    test::LogCapture log;
    Recording idle(path);
    Waiter done;
    bool onWriterQueue = false;
    auto queue = idle.writer->movieWriterContext()->contextQueue();
    auto signal = done.signal();
    idle.writer->finishRecordingWithCompletionHandler([&, signal] {
      onWriterQueue = queue->isCurrent();
      signal();
    });
    ASSERT_TRUE(done.wait());
    EXPECT_TRUE(onWriterQueue);
    EXPECT_TRUE(log.contains("never started"));
    EXPECT_FALSE(fs::exists(path));
  }
  // Cancelling after a completed recording keeps the movie.
  Recording r(path);
  r.writer->startRecording();
  r.pushSeconds(3);
  ASSERT_TRUE(r.finish());
  r.writer->cancelRecording();
  EXPECT_EQ(r.writer->assetWriter()->status(), media::AssetWriterStatus::Completed);
  EXPECT_TRUE(test::probeMovie(path).opened);
}

TEST(PXImageMovieWriterTest, SettingsChooseLiveModeWithoutReachingTheEncoder) {
  struct Case {
    const char* name;
    Value settings;
    bool live;
  };
  Value video = Value::dictionary({{media::kVideoCodecKey, media::kVideoCodecH264},
                                   {media::kVideoWidthKey, 64},
                                   {media::kVideoHeightKey, 48}});
  Value nonLive = video;
  nonLive.set(kEncodingLiveVideoKey, false);
  Value live = video;
  live.set(kEncodingLiveVideoKey, true);
  const Case cases[] = {{"no key", video, true}, {"NO", nonLive, false}, {"YES", live, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recording r(moviePath(std::string(c.name) + ".mov"), c.settings, {64, 48});
    EXPECT_EQ(r.writer->encodingLiveVideo(), c.live);
    auto input = inputOf(*r.writer, media::MediaType::kVideo);
    ASSERT_TRUE(input);
    EXPECT_EQ(input->expectsMediaDataInRealTime(), c.live);
    EXPECT_FALSE(input->outputSettings().contains(kEncodingLiveVideoKey));
    EXPECT_EQ(input->outputSettings()[media::kVideoWidthKey].asInt64(), 64);
  }
}

TEST(PXImageMovieWriterTest, AFileThatCannotBeCreatedReachesTheFailureBlock) {
  std::string path = moviePath();
  std::string missing = fs::path(path).parent_path() / "Missing" / "Movie.m4v";
  test::LogCapture log;
  Recording r(missing);
  EXPECT_TRUE(log.contains("Error: "));
  int failures = 0;
  Error reported;
  r.writer->setFailureBlock([&](const Error& error) {
    ++failures;
    reported = error;
  });
  r.writer->startRecording();
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(reported.domain(), media::kAssetWriterErrorDomain);
  EXPECT_EQ(reported.code(), media::kAssetWriterInvalidPathError);
  EXPECT_FALSE(r.writer->isRecording());
  r.pushFrame(0, writerFrameTime(0));
  r.writer->processAudioBuffer(toneBuffer(kBase));
  r.finish();
  EXPECT_EQ(failures, 1);
  EXPECT_FALSE(fs::exists(missing));
}

// The delegate hears of the failure when no block is set.
struct RecordingWriterDelegate : PXImageMovieWriterDelegate {
  int completed = 0;
  std::vector<Error> failures;
  void movieRecordingCompleted() override { ++completed; }
  void movieRecordingFailedWithError(const Error& error) override { failures.push_back(error); }
};

TEST(PXImageMovieWriterTest, AWriteErrorReachesTheFailureReceiverAndLeavesNoFile) {
  std::string path = moviePath();
  Recording r(path);
  r.writer->setHasAudioTrack(true);
  auto delegate = std::make_shared<RecordingWriterDelegate>();
  r.writer->setDelegate(delegate);
  r.writer->startRecording();
  // A file-size limit makes the disk "full" before the first fragment (a
  // second of pictures and sound) is whole: the temporary holds no movie.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = 8 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  r.pushSeconds(45);
  bool finished = r.finish();
  setrlimit(RLIMIT_FSIZE, &saved);

  ASSERT_TRUE(finished);
  EXPECT_EQ(r.writer->assetWriter()->status(), media::AssetWriterStatus::Failed);
  ASSERT_EQ(delegate->failures.size(), 1u);
  EXPECT_EQ(delegate->failures[0].code(), media::kAssetWriterFileWriteError);
  EXPECT_FALSE(r.writer->isRecording());
  EXPECT_TRUE(filesIn(fs::path(path).parent_path()).empty());
}

TEST(PXImageMovieWriterTest, EndProcessingRunsTheCompletionBlockOnceOrTellsTheDelegateEachTime) {
  Recording withBlock(moviePath("A.mov"));
  int completions = 0;
  withBlock.writer->setCompletionBlock([&] { ++completions; });
  withBlock.writer->endProcessing();
  withBlock.source->removeTarget(withBlock.writer);  // a source letting go sends endProcessing too
  EXPECT_EQ(completions, 1);

  Recording withDelegate(moviePath("B.mov"));
  auto delegate = std::make_shared<RecordingWriterDelegate>();
  withDelegate.writer->setDelegate(delegate);
  withDelegate.writer->endProcessing();
  withDelegate.writer->endProcessing();
  EXPECT_EQ(delegate->completed, 2);
}

TEST(PXImageMovieWriterTest, SynchronisedModePullsFramesUntilTheSourceRunsDry) {
  std::string path = moviePath("Pulled.mov");
  Value settings = Value::dictionary({{media::kVideoCodecKey, media::kVideoCodecH264},
                                      {media::kVideoWidthKey, 128},
                                      {media::kVideoHeightKey, 96},
                                      {kEncodingLiveVideoKey, false}});
  auto writer = PXImageMovieWriter::create(Url::fileUrlWithPath(path), ui::Size{128, 96}, media::kFileTypeMovie,
                                           settings);
  auto source = TestImageSource::create(movingFrame(0, 128, 96));
  source->addTarget(writer);
  std::atomic<int> next{0};
  writer->setVideoInputReadyCallback([&] {
    int frame = next.load();
    if (frame >= 40) return false;
    source->setImage(movingFrame(frame, 128, 96));
    source->push(writerFrameTime(frame));
    next = frame + 1;
    return true;
  });
  writer->startRecording();
  writer->enableSynchronizationCallbacks();
  auto input = inputOf(*writer, media::MediaType::kVideo);
  ASSERT_TRUE(test::waitUntil([&] { return input->isFinished(); })) << "the video input was never marked finished";
  Waiter done;
  writer->finishRecordingWithCompletionHandler(done.signal());
  ASSERT_TRUE(done.wait());
  test::MovieFacts movie = test::probeMovie(path);
  ASSERT_TRUE(movie.stream(AVMEDIA_TYPE_VIDEO));
  EXPECT_EQ(movie.stream(AVMEDIA_TYPE_VIDEO)->ptsSeconds.size(), 40u);
}

}  // namespace
}  // namespace tessera
