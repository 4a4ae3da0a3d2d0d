// The asset writer on FFmpeg: real H.264/AAC files written into the test's
// home folder and read back with libavformat.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numbers>

#include "platform/dispatch/Queue.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/AssetWriterInput.h"
#include "platform/media/AssetWriterInputPixelBufferAdaptor.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"
#include "tests/platform/media/MovieProbe.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera::media {
namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Value;

constexpr int kWidth = 720;
constexpr int kHeight = 1280;
constexpr int32_t kClock = 1000000000;
// Capture clocks do not start at zero; the movie must start at its session.
const MediaTime kBase = MediaTime::make(5000LL * kClock, kClock);

std::string documentsPath(const std::string& name) {
  fs::path folder = fs::path(test::homePath()) / "Documents";
  fs::create_directories(folder);
  return (folder / name).string();
}

Value videoSettings(int width = kWidth, int height = kHeight) {
  return Value::dictionary(
      {{kVideoCodecKey, kVideoCodecH264}, {kVideoWidthKey, width}, {kVideoHeightKey, height}});
}

Value audioSettings() {
  return Value::dictionary({{kAudioFormatIDKey, static_cast<int64_t>(kAudioFormatMPEG4AAC)},
                            {kAudioNumberOfChannelsKey, 1},
                            {kAudioSampleRateKey, 44100.0},
                            {kAudioChannelLayoutKey, Value(channelLayoutRecord(kChannelLayoutTagMono))},
                            {kAudioEncoderBitRateKey, 64000}});
}

MediaTime frameTime(int frame) { return kBase + MediaTime::make(frame, 30); }

// Red everywhere but a white bar that moves with the frame number, well away
// from the centre the probe samples; noisy frames defeat compression.
void paint(PixelBuffer& buffer, int frame, bool noisy = false) {
  uint32_t seed = 2463534242u + frame;
  for (int y = 0; y < buffer.height(); ++y) {
    uint8_t* row = buffer.baseAddress() + y * buffer.bytesPerRow();
    bool bar = y >= (frame * 7) % 200 && y < (frame * 7) % 200 + 20;
    for (int x = 0; x < buffer.width(); ++x) {
      uint8_t* p = row + x * 4;
      seed ^= seed << 13, seed ^= seed >> 17, seed ^= seed << 5;
      uint8_t noise = noisy ? static_cast<uint8_t>(seed) : 0;
      p[0] = bar ? 255 : noise;  // B
      p[1] = bar ? 255 : noise;  // G
      p[2] = 255;                // R
      p[3] = 255;
    }
  }
}

std::shared_ptr<SampleBuffer> toneBuffer(int64_t firstSample, int frames) {
  AudioFormat format;  // 44.1 kHz mono int16 interleaved
  auto sample = SampleBuffer::createAudio(format, frames, kBase + MediaTime::make(firstSample, 44100));
  auto* data = reinterpret_cast<int16_t*>(sample->bufferData(0));
  for (int i = 0; i < frames; ++i) {
    data[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 440 * (firstSample + i) / 44100.0));
  }
  return sample;
}

// A writer with a video input (and an audio input when asked), started and
// with its session at kBase.
struct Recording {
  std::shared_ptr<AssetWriter> writer;
  std::shared_ptr<AssetWriterInput> video;
  std::shared_ptr<AssetWriterInput> audio;
  std::shared_ptr<AssetWriterInputPixelBufferAdaptor> adaptor;

  static Recording start(const std::string& path, const std::string& fileType, bool withAudio,
                         AffineTransform transform = AffineTransform::identity(),
                         std::vector<MetadataItem> metadata = {}) {
    Recording r;
    Error error;
    r.writer = AssetWriter::create(path, fileType, &error);
    EXPECT_TRUE(r.writer) << error.description();
    r.writer->setMetadata(std::move(metadata));
    r.video = AssetWriterInput::create(MediaType::kVideo, videoSettings());
    r.video->setExpectsMediaDataInRealTime(true);
    r.video->setTransform(transform);
    r.adaptor = AssetWriterInputPixelBufferAdaptor::create(
        r.video, Value::dictionary({{kPixelBufferPixelFormatTypeKey, static_cast<int64_t>(PixelFormat::kBGRA32)},
                                    {kPixelBufferWidthKey, kWidth},
                                    {kPixelBufferHeightKey, kHeight}}));
    EXPECT_TRUE(r.writer->addInput(r.video));
    if (withAudio) {
      r.audio = AssetWriterInput::create(MediaType::kAudio, audioSettings());
      EXPECT_TRUE(r.writer->addInput(r.audio));
    }
    EXPECT_TRUE(r.writer->startWriting()) << (r.writer->error() ? r.writer->error()->description() : "");
    r.writer->startSessionAtSourceTime(kBase);
    return r;
  }

  bool appendFrame(int frame, bool noisy = false) { return appendFrameAt(frame, frameTime(frame), noisy); }

  bool appendFrameAt(int frame, const MediaTime& time, bool noisy = false) {
    auto pool = adaptor->pixelBufferPool();
    auto buffer = pool ? pool->createPixelBuffer() : PixelBuffer::create(PixelFormat::kBGRA32, kWidth, kHeight);
    paint(*buffer, frame, noisy);
    video->waitUntilReadyForMoreMediaData(5.0);
    return adaptor->appendPixelBuffer(buffer, time);
  }

  // Appends `frames` frames at 30 fps and, with audio, tone buffers covering
  // the same span, in time order as a camera would.
  void appendSeconds(int frames) {
    int64_t samplesWritten = 0;
    const int64_t totalSamples = static_cast<int64_t>(frames) * 44100 / 30;
    for (int frame = 0; frame < frames; ++frame) {
      EXPECT_TRUE(appendFrame(frame)) << "frame " << frame;
      int64_t due = static_cast<int64_t>(frame + 1) * 44100 / 30;
      while (audio && samplesWritten + 1024 <= std::min(due, totalSamples)) {
        audio->waitUntilReadyForMoreMediaData(5.0);
        EXPECT_TRUE(audio->appendSampleBuffer(toneBuffer(samplesWritten, 1024)));
        samplesWritten += 1024;
      }
    }
  }

  AssetWriterStatus finish() {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    writer->finishWriting([&] {
      std::lock_guard<std::mutex> lock(mutex);
      finished = true;
      done.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(done.wait_for(lock, test::kWaitDeadline, [&] { return finished; }));
    return writer->status();
  }
};

std::vector<std::string> filesIn(const std::string& folder) {
  std::vector<std::string> names;
  for (auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(AssetWriterTest, WritesTwoSecondsOfH264AndAacReadableBack) {
  std::string path = documentsPath("Movie.m4v");
  Recording r = Recording::start(path, kFileTypeMovie, true, AffineTransform::makeRotation(std::numbers::pi / 2),
                                 {{"title", "Two seconds"}, {"recorder", "tessera test"}});
  r.appendSeconds(60);
  ASSERT_EQ(r.finish(), AssetWriterStatus::Completed) << r.writer->error()->description();

  test::MovieFacts movie = test::probeMovie(path);
  ASSERT_TRUE(movie.opened);
  EXPECT_EQ(movie.majorBrand, "qt  ");  // the movie container, whatever the extension says
  EXPECT_EQ(movie.metadata["title"], "Two seconds");
  EXPECT_EQ(movie.metadata["recorder"], "tessera test");
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  const test::StreamFacts* audio = movie.stream(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(video && audio);
  EXPECT_EQ(video->codec, AV_CODEC_ID_H264);
  EXPECT_EQ(video->width, kWidth);
  EXPECT_EQ(video->height, kHeight);
  EXPECT_EQ(audio->codec, AV_CODEC_ID_AAC);
  EXPECT_EQ(audio->sampleRate, 44100);
  EXPECT_EQ(audio->channels, 1);

  ASSERT_EQ(video->ptsSeconds.size(), 60u);
  EXPECT_NEAR(video->ptsSeconds.front(), 0.0, 1e-4);
  for (size_t i = 1; i < video->ptsSeconds.size(); ++i) {
    EXPECT_NEAR(video->ptsSeconds[i] - video->ptsSeconds[i - 1], 1 / 30.0, 1e-4) << "frame " << i;
  }
  EXPECT_NEAR(video->packetSpanSeconds, 2.0, 1 / 30.0);
  EXPECT_NEAR(video->durationSeconds, 2.0, 1 / 30.0);
  EXPECT_NEAR(movie.durationSeconds, 2.0, 1 / 30.0);
  EXPECT_NEAR(audio->packetSpanSeconds, 2.0, 1 / 30.0);

  ASSERT_TRUE(video->hasDisplayMatrix);
  EXPECT_NEAR(video->rotation, -90.0, 0.01);

  // Red stays red: the BGRA bytes were read in the right order.
  auto centre = video->firstFramePixel(kWidth / 2, kHeight / 2);
  EXPECT_GT(centre[0], 230);
  EXPECT_LT(centre[1], 25);
  EXPECT_LT(centre[2], 25);
  // Only the movie is left in the folder: the temporary file became it.
  EXPECT_EQ(filesIn(fs::path(path).parent_path()), std::vector<std::string>{"Movie.m4v"});
}

// A camera that delivers fewer frames than usual (a busy machine): the movie
// holds them at their own times, and its stream claims no other rate, so a
// player goes by the times and plays it at the pace it was recorded.
TEST(AssetWriterTest, AMovieOfTenFramesASecondPlaysAtThatPace) {
  std::string path = documentsPath("Movie.m4v");
  Recording r = Recording::start(path, kFileTypeMovie, false, AffineTransform::identity(), {});
  for (int frame = 0; frame < 20; ++frame) {
    EXPECT_TRUE(r.appendFrameAt(frame, kBase + MediaTime::make(frame, 10))) << "frame " << frame;
  }
  ASSERT_EQ(r.finish(), AssetWriterStatus::Completed) << r.writer->error()->description();

  test::MovieFacts movie = test::probeMovie(path);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video);
  ASSERT_EQ(video->ptsSeconds.size(), 20u);
  for (size_t i = 1; i < video->ptsSeconds.size(); ++i) {
    EXPECT_NEAR(video->ptsSeconds[i] - video->ptsSeconds[i - 1], 0.1, 1e-4) << "frame " << i;
  }
  EXPECT_NEAR(video->durationSeconds, 2.0, 0.1);
  // A rate in the stream's headers is either the frames' own or none at all
  // (at most a clock tick, finer than any frame interval).
  const double claimed = video->headerFrameRate.num > 0 ? av_q2d(video->headerFrameRate) : 0.0;
  EXPECT_TRUE(claimed == 0.0 || std::abs(claimed - 10.0) < 0.5 || claimed >= 1000.0)
      << "the stream claims " << claimed << " frames/s";
}

// A live source that drops frames for a while (a busy machine) leaves a gap
// before its last frame; that frame still shows for one interval of the
// frames' rate, so the movie ends where its pictures do, not a gap later.
TEST(AssetWriterTest, TheLastFrameAfterAGapShowsForOneFrameInterval) {
  std::string path = documentsPath("Movie.m4v");
  Recording r = Recording::start(path, kFileTypeMovie, false, AffineTransform::identity(), {});
  for (int frame = 0; frame < 10; ++frame) EXPECT_TRUE(r.appendFrameAt(frame, kBase + MediaTime::make(frame, 10)));
  EXPECT_TRUE(r.appendFrameAt(10, kBase + MediaTime::make(59, 10)));  // after 5 s of drops
  ASSERT_EQ(r.finish(), AssetWriterStatus::Completed) << r.writer->error()->description();

  test::MovieFacts movie = test::probeMovie(path);
  const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_TRUE(video);
  ASSERT_EQ(video->ptsSeconds.size(), 11u);
  EXPECT_NEAR(video->ptsSeconds.back(), 5.9, 1e-4);
  EXPECT_NEAR(video->durationSeconds, 6.0, 0.05);
  EXPECT_NEAR(movie.durationSeconds, 6.0, 0.05);
}

TEST(AssetWriterTest, StoresTheTransformAsTheDisplayMatrix) {
  struct Case {
    const char* name;
    AffineTransform transform;
    int32_t a, b, c, d;
    double rotation;  // NaN: not a pure rotation
  };
  const double pi = std::numbers::pi;
  const Case cases[] = {
      {"identity", AffineTransform::identity(), 65536, 0, 0, 65536, 0},
      {"quarter turn", AffineTransform::makeRotation(pi / 2), 0, 65536, -65536, 0, -90},
      {"quarter turn back", AffineTransform::makeRotation(-pi / 2), 0, -65536, 65536, 0, 90},
      {"half turn", AffineTransform::makeRotation(pi), -65536, 0, 0, -65536, 180},
      {"mirrored", AffineTransform::makeScale(-1, 1), -65536, 0, 0, 65536, NAN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = documentsPath(std::string(c.name) + ".mp4");
    Recording r = Recording::start(path, kFileTypeMPEG4, false, c.transform);
    r.appendSeconds(2);
    ASSERT_EQ(r.finish(), AssetWriterStatus::Completed);
    test::MovieFacts movie = test::probeMovie(path);
    EXPECT_EQ(movie.majorBrand, "isom");
    const test::StreamFacts* video = movie.stream(AVMEDIA_TYPE_VIDEO);
    ASSERT_TRUE(video);
    if (!video->hasDisplayMatrix) {
      // The reader reports only matrices that change something.
      EXPECT_EQ(c.transform, AffineTransform::identity());
      continue;
    }
    EXPECT_EQ(video->displayMatrix[0], c.a);
    EXPECT_EQ(video->displayMatrix[1], c.b);
    EXPECT_EQ(video->displayMatrix[3], c.c);
    EXPECT_EQ(video->displayMatrix[4], c.d);
    if (!std::isnan(c.rotation)) {
      // A half turn reads back as +180 or -180.
      double expected = std::fabs(c.rotation) == 180 ? std::copysign(180, video->rotation) : c.rotation;
      EXPECT_NEAR(video->rotation, expected, 0.01);
    }
  }
}

TEST(AssetWriterTest, CancelLeavesNoFileAndKeepsAnOldOne) {
  std::string path = documentsPath("Movie.m4v");
  {
    std::FILE* old = std::fopen(path.c_str(), "w");
    std::fputs("an earlier movie", old);
    std::fclose(old);
  }
  Recording r = Recording::start(path, kFileTypeMovie, true);
  r.appendSeconds(10);
  r.writer->cancelWriting();
  EXPECT_EQ(r.writer->status(), AssetWriterStatus::Cancelled);
  EXPECT_FALSE(r.appendFrame(11));
  EXPECT_EQ(filesIn(fs::path(path).parent_path()), std::vector<std::string>{"Movie.m4v"});
  EXPECT_EQ(fs::file_size(path), std::strlen("an earlier movie"));

  // A writer dropped before finishing cleans up the same way.
  std::string other = documentsPath("Dropped.mov");
  { Recording dropped = Recording::start(other, kFileTypeMovie, false); dropped.appendSeconds(3); }
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(filesIn(fs::path(path).parent_path()).size(), 1u);
}

TEST(AssetWriterTest, RefusesPathsAndFileTypesItCannotWrite) {
  std::string folder = documentsPath("");
  fs::create_directories(folder + "/Sub.mov");
  struct Case {
    std::string path;
    std::string fileType;
    int64_t code;
  };
  const Case cases[] = {
      {folder + "/Missing/Movie.m4v", kFileTypeMovie, kAssetWriterInvalidPathError},
      {folder + "/Sub.mov", kFileTypeMovie, kAssetWriterInvalidPathError},
      {"", kFileTypeMovie, kAssetWriterInvalidPathError},
      {folder + "/Movie.m4v", "m4v", kAssetWriterUnsupportedFileTypeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " as " + c.fileType);
    Error error;
    EXPECT_EQ(AssetWriter::create(c.path, c.fileType, &error), nullptr);
    EXPECT_EQ(error.domain(), kAssetWriterErrorDomain);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_FALSE(error.localizedDescription().empty());
  }
  EXPECT_EQ(filesIn(folder), std::vector<std::string>{"Sub.mov"});
}

TEST(AssetWriterTest, RejectsBadSamplesAndKeepsWriting) {
  std::string path = documentsPath("Movie.mov");
  Recording r = Recording::start(path, kFileTypeMovie, true);
  EXPECT_TRUE(r.appendFrame(0));
  auto small = PixelBuffer::create(PixelFormat::kBGRA32, 360, 640);
  struct Case {
    const char* name;
    std::shared_ptr<PixelBuffer> buffer;
    MediaTime time;
  };
  auto good = r.adaptor->pixelBufferPool()->createPixelBuffer();
  paint(*good, 1);
  const Case cases[] = {
      {"wrong size", small, frameTime(1)},
      {"same time again", good, frameTime(0)},
      {"earlier time", good, frameTime(0) - MediaTime::make(1, 30)},
      {"invalid time", good, MediaTime::invalid()},
      {"no buffer", nullptr, frameTime(1)},
  };
  for (const Case& c : cases) EXPECT_FALSE(r.adaptor->appendPixelBuffer(c.buffer, c.time)) << c.name;
  EXPECT_FALSE(r.video->appendSampleBuffer(toneBuffer(0, 1024))) << "audio into the video track";
  EXPECT_EQ(r.writer->status(), AssetWriterStatus::Writing);
  EXPECT_TRUE(r.adaptor->appendPixelBuffer(good, frameTime(1)));
  ASSERT_EQ(r.finish(), AssetWriterStatus::Completed);
  EXPECT_EQ(test::probeMovie(path).stream(AVMEDIA_TYPE_VIDEO)->ptsSeconds.size(), 2u);
}

// A full disk fails the writer. Here it is full before the first fragment
// is whole: what was written holds no movie and goes (a temporary holding
// whole fragments stays: MovieRepairTests).
TEST(AssetWriterTest, AWriteErrorFailsTheWriterAndLeavesNoFile) {
  std::string path = documentsPath("Movie.m4v");
  Recording r = Recording::start(path, kFileTypeMovie, true);
  // A file-size limit makes the disk "full" after a few frames.
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit limit = saved;
  limit.rlim_cur = 8 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
  for (int frame = 0; frame < 60 && r.writer->status() == AssetWriterStatus::Writing; ++frame) {
    r.appendFrame(frame, true);
  }
  AssetWriterStatus status = r.finish();
  setrlimit(RLIMIT_FSIZE, &saved);

  EXPECT_EQ(status, AssetWriterStatus::Failed);
  ASSERT_TRUE(r.writer->error().has_value());
  EXPECT_EQ(r.writer->error()->code(), kAssetWriterFileWriteError);
  EXPECT_TRUE(filesIn(fs::path(path).parent_path()).empty());
  EXPECT_FALSE(r.video->isReadyForMoreMediaData());
}

TEST(AssetWriterTest, FinishingWithoutASampleOrWithoutAPictureWritesNoMovie) {
  struct Case {
    const char* name;
    bool start;
    int soundBuffers;
    AssetWriterStatus status;
  };
  // Never started: only the handler runs. Started but never given a sample,
  // or given sound but no frame (a recording stopped before its first frame
  // was drawn): an empty movie, or one with nothing to see, is no movie, so
  // the writer fails and the last movie at the path stays.
  const Case cases[] = {{"never started", false, 0, AssetWriterStatus::Unknown},
                        {"no samples", true, 0, AssetWriterStatus::Failed},
                        {"sound but no picture", true, 20, AssetWriterStatus::Failed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = documentsPath("Movie.m4v");
    {
      std::ofstream last(path, std::ios::binary | std::ios::trunc);
      last << "the last movie";
    }
    Error error;
    Recording r;
    r.writer = AssetWriter::create(path, kFileTypeMovie, &error);
    ASSERT_TRUE(r.writer);
    ASSERT_TRUE(r.writer->addInput(AssetWriterInput::create(MediaType::kVideo, videoSettings(64, 48))));
    r.audio = AssetWriterInput::create(MediaType::kAudio, audioSettings());
    ASSERT_TRUE(r.writer->addInput(r.audio));
    if (c.start) {
      ASSERT_TRUE(r.writer->startWriting());
      r.writer->startSessionAtSourceTime(kBase);
    }
    for (int buffer = 0; buffer < c.soundBuffers; ++buffer) {
      ASSERT_TRUE(r.audio->waitUntilReadyForMoreMediaData(test::kWaitDeadlineSeconds));
      ASSERT_TRUE(r.audio->appendSampleBuffer(toneBuffer(buffer * 1024, 1024)));
    }
    EXPECT_EQ(r.finish(), c.status);
    ASSERT_EQ(r.writer->error().has_value(), c.status == AssetWriterStatus::Failed);
    if (r.writer->error()) EXPECT_EQ(r.writer->error()->code(), kAssetWriterInvalidStateError);
    r.writer.reset();
    EXPECT_EQ(filesIn(fs::path(path).parent_path()), std::vector<std::string>{"Movie.m4v"});
    std::ifstream kept(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "the last movie");
  }
}

TEST(AssetWriterTest, PullModeDrivesAppendsUntilTheInputIsFinished) {
  std::string path = documentsPath("Pulled.mp4");
  Error error;
  auto writer = AssetWriter::create(path, kFileTypeMPEG4, &error);
  auto video = AssetWriterInput::create(MediaType::kVideo, videoSettings(64, 48));
  auto adaptor = AssetWriterInputPixelBufferAdaptor::create(video, Value());
  ASSERT_TRUE(writer && adaptor && writer->addInput(video));
  ASSERT_TRUE(writer->startWriting());
  writer->startSessionAtSourceTime(kBase);

  std::mutex mutex;
  std::condition_variable done;
  int next = 0;
  bool concurrent = false, running = false;
  video->requestMediaDataWhenReady(dispatch::Queue::createSerial("test.pull"), [&] {
    {
      std::lock_guard<std::mutex> lock(mutex);
      concurrent = concurrent || running;
      running = true;
    }
    while (video->isReadyForMoreMediaData() && next < 45) {
      auto buffer = adaptor->pixelBufferPool()->createPixelBuffer();
      paint(*buffer, next);
      EXPECT_TRUE(adaptor->appendPixelBuffer(buffer, frameTime(next)));
      ++next;
    }
    std::lock_guard<std::mutex> lock(mutex);
    running = false;
    if (next == 45) {
      video->markAsFinished();
      done.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, test::kWaitDeadline, [&] { return next == 45; }));
  }
  Recording r;
  r.writer = writer;
  ASSERT_EQ(r.finish(), AssetWriterStatus::Completed);
  EXPECT_FALSE(concurrent);
  test::MovieFacts movie = test::probeMovie(path);
  ASSERT_TRUE(movie.stream(AVMEDIA_TYPE_VIDEO));
  EXPECT_EQ(movie.stream(AVMEDIA_TYPE_VIDEO)->ptsSeconds.size(), 45u);
}

}  // namespace
}  // namespace tessera::media
