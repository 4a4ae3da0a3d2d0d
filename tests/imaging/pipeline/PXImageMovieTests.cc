// The movie source end to end: movies written by the movie writer (or the
// asset writer) played back through filters into raw-data outputs and
// writers, at free pace, at the movie's pace, driven by a writer, from a
// player item and from a composition; and files that cannot be read.
#include "imaging/pipeline/PXImageMovie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "tests/imaging/pipeline/CameraTestSupport.h"
#include "tests/imaging/pipeline/PipelineTestSupport.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageMovieComposition.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageRawDataOutput.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/media/Asset.h"
#include "platform/media/AudioMix.h"
#include "platform/media/Composition.h"
#include "tests/platform/media/MovieProbe.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerItem.h"
#include "tests/platform/media/TestMovies.h"
#include "platform/media/VideoComposition.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using foundation::Url;
using media::MediaTime;
using test::LogCapture;
using test::TestImageSource;
using test::TestMovie;
using test::testMovieColor;
using test::TestSink;

constexpr int kWidth = 64;
constexpr int kHeight = 48;

using test::moviePath;

// Turns every colour into its complement, so a frame shows it went through.
std::shared_ptr<PXImageFilter> invertFilter() {
  return PXImageFilter::createWithFragmentShaderFromString(PXIMAGE_SHADER_TEXT(
      varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; void main() {
        lowp vec4 color = texture2D(inputImageTexture, textureCoordinate);
        gl_FragColor = vec4(vec3(1.0) - color.rgb, color.a);
      }));
}

// Runs a block once, and lets a test wait for it.
struct Latch {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  void signal() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
    changed.notify_all();
  }
  bool wait(int atLeast = 1, std::chrono::milliseconds patience = test::kWaitDeadline) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, patience, [&] { return count >= atLeast; });
  }
};

// A player-item movie that notes when its item's output says pictures are
// about to come: the notice that starts its display timer.
class AnnouncedMovie final : public PXImageMovie {
 public:
  using PXImageMovie::PXImageMovie;
  static std::shared_ptr<AnnouncedMovie> create(std::shared_ptr<media::PlayerItem> item) {
    auto movie = allocate<AnnouncedMovie>();
    movie->yuvConversionSetup();
    movie->setPlayerItem(std::move(item));
    return movie;
  }
  void outputMediaDataWillChange(const std::shared_ptr<media::PlayerItemVideoOutput>& sender) override {
    announced = true;
    PXImageMovie::outputMediaDataWillChange(sender);
  }
  std::atomic<bool> announced{false};
};

class CompletionDelegate : public PXImageMovieDelegate {
 public:
  void didCompletePlayingMovie() override {
    if (auto source = movie.lock()) bothTracksFinished = source->videoEncodingIsFinished() && source->audioEncodingIsFinished();
    done.signal();
  }
  std::weak_ptr<PXImageMovie> movie;
  bool bothTracksFinished = false;
  Latch done;
};

// A raw-data output that keeps, for every frame, its top-left pixel (R, G,
// B, A), and the source's progress at the time.
struct FrameRecorder {
  std::shared_ptr<PXImageRawDataOutput> output;
  std::mutex mutex;
  std::vector<std::array<uint8_t, 4>> pixels;
  std::vector<float> progress;

  FrameRecorder(ui::Size size, const std::shared_ptr<PXImageMovie>& movie)
      : output(PXImageRawDataOutput::create(size, false)) {
    std::weak_ptr<PXImageMovie> weak = movie;
    output->setNewFrameAvailableBlock([this, weak] {
      const uint8_t* bytes = output->rawBytesForImage();
      std::lock_guard<std::mutex> lock(mutex);
      pixels.push_back({bytes[0], bytes[1], bytes[2], bytes[3]});
      if (auto source = weak.lock()) progress.push_back(source->progress());
    });
  }
  size_t frames() {
    std::lock_guard<std::mutex> lock(mutex);
    return pixels.size();
  }
};

// Writes `frames` solid frames (testMovieColor) through the movie writer.
void writeWithMovieWriter(const std::string& path, int frames) {
  auto writer = PXImageMovieWriter::create(Url::fileUrlWithPath(path), ui::Size{kWidth, kHeight});
  writer->setEncodingLiveVideo(false);  // wait for the encoder rather than drop
  auto source = TestImageSource::create(test::solidImage(kWidth, kHeight, {0, 0, 0, 255}));
  source->addTarget(writer);
  writer->startRecording();
  for (int frame = 0; frame < frames; ++frame) {
    auto rgb = testMovieColor(frame);
    source->setImage(test::solidImage(kWidth, kHeight, {rgb[0], rgb[1], rgb[2], 255}));
    source->push(MediaTime::make(frame, 30));
  }
  Latch finished;
  writer->finishRecordingWithCompletionHandler([&] { finished.signal(); });
  ASSERT_TRUE(finished.wait());
  ASSERT_EQ(writer->assetWriter()->status(), media::AssetWriterStatus::Completed);
}

TEST(PXImageMovieTest, AMovieFromTheMovieWriterPlaysBackThroughAFilterFrameForFrame) {
  const std::string path = moviePath("written.mov");
  writeWithMovieWriter(path, 12);

  auto movie = PXImageMovie::createWithURL(Url::fileUrlWithPath(path));
  auto filter = invertFilter();
  FrameRecorder recorder(ui::Size{kWidth, kHeight}, movie);
  auto sink = std::make_shared<TestSink>();
  movie->addTarget(filter);
  filter->addTarget(recorder.output);
  movie->addTarget(sink);
  auto delegate = std::make_shared<CompletionDelegate>();
  delegate->movie = movie;
  movie->setDelegate(delegate);

  movie->startProcessing();
  ASSERT_TRUE(delegate->done.wait());
  ASSERT_EQ(recorder.frames(), 12u);
  auto first = recorder.pixels[0];
  auto rgb = testMovieColor(0);
  for (int c = 0; c < 3; ++c) EXPECT_NEAR(first[c], 255 - rgb[c], 8) << "channel " << c;
  EXPECT_EQ(first[3], 255);
  auto last = recorder.pixels[11];
  EXPECT_NEAR(last[0], 255 - testMovieColor(11)[0], 8);

  // Half-way through a movie, half of it has been read; at the end, all.
  EXPECT_FLOAT_EQ(recorder.progress[6], 0.5f);
  EXPECT_EQ(movie->progress(), 1.0f);
  EXPECT_EQ(sink->frames, 12);
  EXPECT_EQ(sink->lastSize, (ui::Size{kWidth, kHeight}));
  EXPECT_EQ(sink->lastTime, MediaTime::make(11, 30));
  // Free-running, the end is announced by the read that finds the tracks
  // finished and again after the reading loop; the delegate hears it once.
  int endings = 0;
  EXPECT_TRUE(test::waitUntil([&] {
    performSyncOnProcessingQueue([&] { endings = sink->endProcessingCalls; });
    return endings >= 2;
  })) << "the end was announced " << endings << " times";
  EXPECT_EQ(endings, 2);
  EXPECT_EQ(delegate->done.count, 1);
}

TEST(PXImageMovieTest, AMovieWithSoundEndsOnlyOnceBothTracksAreFinished) {
  const std::string path = moviePath("tone.mov");
  std::string failure;
  ASSERT_TRUE(test::writeTestMovie(path, TestMovie{.frames = 9, .audio = true}, &failure)) << failure;
  auto movie = PXImageMovie::createWithAsset(media::Asset::createWithURL(Url::fileUrlWithPath(path)));
  // The writer is never started: it only makes the movie read the sound.
  auto writer = PXImageMovieWriter::create(Url::fileUrlWithPath(moviePath("unused.mov")), ui::Size{kWidth, kHeight});
  movie->setAudioEncodingTarget(writer);
  EXPECT_TRUE(writer->hasAudioTrack());
  auto sink = std::make_shared<TestSink>();
  movie->addTarget(sink);
  auto delegate = std::make_shared<CompletionDelegate>();
  delegate->movie = movie;
  movie->setDelegate(delegate);

  movie->startProcessing();  // an asset is read on the calling thread
  ASSERT_EQ(delegate->done.count, 1);
  EXPECT_TRUE(delegate->bothTracksFinished);
  EXPECT_EQ(sink->frames, 9);
  EXPECT_TRUE(writer->shouldInvalidateAudioSampleWhenDone());
}

TEST(PXImageMovieTest, SynchronisedReencodingThroughAFilterKeepsTheMoviesDuration) {
  const std::string source = moviePath("source.mov");
  std::string failure;
  ASSERT_TRUE(test::writeTestMovie(source, TestMovie{.frames = 15, .audio = true}, &failure)) << failure;
  const std::string target = moviePath("reencoded.mov");

  auto movie = PXImageMovie::createWithURL(Url::fileUrlWithPath(source));
  auto filter = invertFilter();
  auto writer = PXImageMovieWriter::create(Url::fileUrlWithPath(target), ui::Size{kWidth, kHeight});
  movie->addTarget(filter);
  filter->addTarget(writer);
  movie->setAudioEncodingTarget(writer);
  movie->enableSynchronizedEncodingUsingMovieWriter(writer);
  EXPECT_FALSE(writer->encodingLiveVideo());
  Latch ended;
  writer->setCompletionBlock([&] { ended.signal(); });
  writer->startRecording();
  movie->startProcessing();
  ASSERT_TRUE(ended.wait());
  Latch finished;
  writer->finishRecordingWithCompletionHandler([&] { finished.signal(); });
  ASSERT_TRUE(finished.wait());
  ASSERT_EQ(writer->assetWriter()->status(), media::AssetWriterStatus::Completed);

  auto original = test::probeMovie(source);
  auto copy = test::probeMovie(target);
  ASSERT_TRUE(copy.opened);
  const auto* originalVideo = original.stream(AVMEDIA_TYPE_VIDEO);
  const auto* copyVideo = copy.stream(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(copyVideo, nullptr);
  EXPECT_EQ(copyVideo->ptsSeconds.size(), originalVideo->ptsSeconds.size());
  EXPECT_NEAR(copyVideo->packetSpanSeconds, originalVideo->packetSpanSeconds, 1.0 / 30);
  ASSERT_NE(copy.stream(AVMEDIA_TYPE_AUDIO), nullptr);
  EXPECT_NEAR(copy.stream(AVMEDIA_TYPE_AUDIO)->packetSpanSeconds, original.stream(AVMEDIA_TYPE_AUDIO)->packetSpanSeconds,
              0.05);
  auto pixel = copyVideo->firstFramePixel(kWidth / 2, kHeight / 2);
  EXPECT_NEAR(pixel[0], 255 - testMovieColor(0)[0], 10);
}

TEST(PXImageMovieTest, AFileThatCannotBeReadIsLoggedAndPushesNothing) {
  const std::string whole = moviePath("whole.mov");
  std::string failure;
  ASSERT_TRUE(test::writeTestMovie(whole, TestMovie{}, &failure)) << failure;
  const std::string truncated = moviePath("truncated.mov");
  fs::copy_file(whole, truncated);
  fs::resize_file(truncated, fs::file_size(whole) / 2);
  const std::string text = moviePath("text.mov");
  std::ofstream(text) << "no movie here";

  for (const std::string& path : {moviePath("missing.mov"), truncated, text}) {
    SCOPED_TRACE(path);
    LogCapture log;
    const Url url = Url::fileUrlWithPath(path);
    auto movie = PXImageMovie::createWithURL(url);
    auto sink = std::make_shared<TestSink>();
    movie->addTarget(sink);
    movie->startProcessing();
    const std::string line = "Error reading from file at URL: " + url.absoluteString();
    EXPECT_TRUE(log.waitForLine(line)) << "the read error was never logged";
    performSyncOnProcessingQueue([] {});
    EXPECT_EQ(sink->frames, 0);
    EXPECT_EQ(sink->endProcessingCalls, 0);
  }
}

TEST(PXImageMovieTest, CancellingBeforeAnyFrameStillEndsProcessing) {
  auto movie = PXImageMovie::createWithURL(Url::fileUrlWithPath(moviePath("never-read.mov")));
  auto sink = std::make_shared<TestSink>();
  movie->addTarget(sink);
  auto delegate = std::make_shared<CompletionDelegate>();
  movie->setDelegate(delegate);
  movie->cancelProcessing();
  EXPECT_EQ(sink->endProcessingCalls, 1);
  EXPECT_EQ(delegate->done.count, 1);
  EXPECT_EQ(movie->delegate(), nullptr);
  EXPECT_EQ(movie->progress(), 0.0f);
}

TEST(PXImageMovieTest, ConvertsEachFrameAtItsOwnSize) {
  auto movie = PXImageMovie::createWithAsset(nullptr);
  auto target = std::make_shared<test::camera::RecordingTarget>();
  movie->addTarget(target);
  struct Case {
    int width, height;
    const char* matrix;
    uint8_t y, cb, cr;
    std::array<int, 3> rgb;
  };
  const Case cases[] = {
      {8, 8, media::kYCbCrMatrixITU_R_601_4, 128, 128, 128, {128, 128, 128}},
      {16, 4, media::kYCbCrMatrixITU_R_601_4, 76, 85, 255, {255, 0, 0}},  // full-range red
      {4, 10, media::kYCbCrMatrixITU_R_709_2, 200, 128, 128, {233, 233, 233}},  // 709 reads Y as video range
  };
  int frame = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    auto buffer = test::camera::flatYUVFrame(media::PixelFormat::kYUV420BiPlanarFullRange, c.width, c.height, c.y,
                                             c.cb, c.cr);
    buffer->setAttachment(media::kYCbCrMatrixAttachment, c.matrix);
    performSyncOnProcessingQueue([&] { movie->processMovieFrame(buffer, MediaTime::make(frame, 30)); });
    ASSERT_EQ(target->frameCount(), static_cast<size_t>(++frame));
    auto received = target->frames().back();
    EXPECT_EQ(received.size, (ui::Size{static_cast<double>(c.width), static_cast<double>(c.height)}));
    EXPECT_EQ(received.framebufferSize, received.size);
    const uint8_t* bgra = test::camera::pixelAt(received, c.width / 2, c.height / 2);
    EXPECT_NEAR(bgra[2], c.rgb[0], 3);
    EXPECT_NEAR(bgra[1], c.rgb[1], 3);
    EXPECT_NEAR(bgra[0], c.rgb[2], 3);
  }
}

// A sink that notes the clock's reading as each frame arrives.
struct ClockedSink : TestSink {
  void newFrameReadyAtTime(const MediaTime& frameTime, int64_t atIndex) override {
    arrivals.push_back(base::Clock::monotonicSeconds());
    TestSink::newFrameReadyAtTime(frameTime, atIndex);
  }
  std::vector<double> arrivals;  // processing queue
};

TEST(PXImageMovieTest, PlayingAtTheMoviesPaceShowsNoFrameBeforeItIsDue) {
  const std::string path = moviePath("paced.mov");
  std::string failure;
  ASSERT_TRUE(test::writeTestMovie(path, TestMovie{.frames = 15}, &failure)) << failure;
  auto movie = PXImageMovie::createWithAsset(media::Asset::createWithURL(Url::fileUrlWithPath(path)));
  movie->setPlayAtActualSpeed(true);
  auto sink = std::make_shared<ClockedSink>();
  movie->addTarget(sink);
  base::ManualClockScope clock;
  const double started = base::Clock::monotonicSeconds();
  // Time moves only while the reading thread waits, by less than a frame.
  ASSERT_TRUE(test::runWhileTheClockMovesOn(clock.clock(), 1.0 / 120, [&] { movie->startProcessing(); }))
      << "the paced reading never ended";
  ASSERT_EQ(sink->frames, 15);
  // Frame i is due i/30 s after the start; it may come later, never earlier.
  for (size_t i = 0; i < sink->arrivals.size(); ++i) {
    EXPECT_GE(sink->arrivals[i] - started, static_cast<double>(i) / 30 - 1e-6) << "frame " << i;
  }
}

TEST(PXImageMovieTest, ARepeatingMovieStartsAgainFromTheMainQueueUntilItMayStop) {
  const std::string path = moviePath("loop.mov");
  std::string failure;
  ASSERT_TRUE(test::writeTestMovie(path, TestMovie{.frames = 5}, &failure)) << failure;
  auto movie = PXImageMovie::createWithAsset(media::Asset::createWithURL(Url::fileUrlWithPath(path)));
  movie->setShouldRepeat(true);
  auto target = std::make_shared<test::camera::RecordingTarget>();
  movie->addTarget(target);
  auto delegate = std::make_shared<CompletionDelegate>();
  movie->setDelegate(delegate);

  movie->startProcessing();  // the first pass, on this thread
  EXPECT_EQ(target->frameCount(), 5u);
  EXPECT_EQ(delegate->done.count, 0);
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return target->frameCount() >= 12; }, test::kWaitDeadlineSeconds));
  EXPECT_EQ(delegate->done.count, 0);

  // The pass already queued plays once more, then the movie ends for good.
  movie->setShouldRepeat(false);
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate->done.count >= 1; }, test::kWaitDeadlineSeconds));
  EXPECT_EQ(target->frameCount() % 5, 0u);
  auto frames = target->frames();
  EXPECT_EQ(frames[5].time, MediaTime::make(0, 30));  // each pass starts at the movie's start
}

TEST(PXImageMovieTest, APlayerItemIsPresentedAsItsPlayerPlaysIt) {
  // The display ticks and the item's time both follow the clock: time moves
  // only when the test moves it.
  base::ManualClockScope clock;
  const std::string path = moviePath("played.mov");
  std::string failure;
  ASSERT_TRUE(test::writeTestMovie(path, TestMovie{.frames = 30}, &failure)) << failure;
  auto item = media::PlayerItem::createWithURL(Url::fileUrlWithPath(path));
  auto player = media::Player::create(item);
  auto movie = AnnouncedMovie::create(item);
  auto target = std::make_shared<test::camera::RecordingTarget>();
  movie->addTarget(target);
  movie->startProcessing();

  // Only the output's notice starts the display timer, and it would come on
  // the context queue: once that queue has run past it, a paused player's
  // movie is known to show nothing.
  PXImageContext::sharedContextQueue()->sync([] {});
  EXPECT_FALSE(movie->announced);
  EXPECT_EQ(target->frameCount(), 0u);
  // Each step moves the clock on by one picture of the 30-a-second movie,
  // once the picture of the step before has been presented: every step
  // brings the next picture, however slowly the presenter runs.
  player->setRate(1.0f);
  ASSERT_TRUE(test::waitUntil([&] { return movie->announced.load(); })) << "the output never told of pictures to come";
  const size_t atStart = target->frameCount();
  for (size_t step = 1; step <= 4; ++step) {
    clock.advance(1.0 / 30);
    ASSERT_TRUE(target->waitForFrames(atStart + step)) << "no picture presented after step " << step;
  }
  auto frames = target->frames();
  for (size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time, frames[i - 1].time);
  EXPECT_LE(frames.back().time, item->currentTime().add(MediaTime::fromSeconds(1.0 / 60, 600)))
      << "a picture was presented before it was due";
  EXPECT_EQ(frames[0].size, (ui::Size{kWidth, kHeight}));

  auto sink = std::make_shared<TestSink>();
  movie->addTarget(sink);
  movie->endProcessing();
  EXPECT_EQ(sink->endProcessingCalls, 1);
  // Not even a tick already under way shows a frame after the end. A tick
  // holds the movie while it runs, so once the movie is gone none is left.
  const size_t shown = target->frameCount();
  std::weak_ptr<PXImageMovie> gone = movie;
  movie.reset();
  ASSERT_TRUE(test::waitUntil([&] { return gone.expired(); })) << "a display tick held the movie";
  EXPECT_EQ(target->frameCount(), shown);
  player->pause();
}

TEST(PXImageMovieCompositionTest, PlaysAnEditedCompositionThroughItsVideoComposition) {
  const std::string path = moviePath("edited.mov");
  writeWithMovieWriter(path, 12);
  auto asset = media::Asset::createWithURL(Url::fileUrlWithPath(path));
  auto sourceTrack = asset->tracksWithMediaType(media::MediaType::kVideo).at(0);
  auto composition = media::Composition::create();
  auto track = composition->addMutableTrackWithMediaType(media::MediaType::kVideo);
  // The second half first, then the first half.
  ASSERT_TRUE(track->insertTimeRange(MediaTime::make(6, 30), MediaTime::make(6, 30), sourceTrack, MediaTime::zero()));
  ASSERT_TRUE(track->insertTimeRange(MediaTime::zero(), MediaTime::make(6, 30), sourceTrack, MediaTime::make(6, 30)));
  auto videoComposition = media::VideoComposition::create();
  videoComposition->setRenderSize(kWidth / 2, kHeight / 2);
  videoComposition->setRenderScale(3.0f);  // the movie renders at scale 1 all the same
  videoComposition->setInstructions({{MediaTime::zero(), MediaTime::make(12, 30), {{track->trackID(), 1.0f}}}});

  auto movie = PXImageMovieComposition::createWithComposition(composition, videoComposition, media::AudioMix::create());
  FrameRecorder recorder(ui::Size{kWidth / 2, kHeight / 2}, movie);
  auto sink = std::make_shared<TestSink>();
  movie->addTarget(recorder.output);
  movie->addTarget(sink);
  movie->startProcessing();

  ASSERT_EQ(recorder.frames(), 12u);
  EXPECT_EQ(sink->lastSize, (ui::Size{kWidth / 2, kHeight / 2}));
  EXPECT_EQ(videoComposition->renderScale(), 1.0f);
  EXPECT_NEAR(recorder.pixels[0][0], testMovieColor(6)[0], 8);
  EXPECT_NEAR(recorder.pixels[6][0], testMovieColor(0)[0], 8);
  EXPECT_FLOAT_EQ(recorder.progress[3], 0.25f);
  EXPECT_EQ(movie->progress(), 1.0f);
  EXPECT_GE(sink->endProcessingCalls, 1);
}

}  // namespace
}  // namespace tessera
