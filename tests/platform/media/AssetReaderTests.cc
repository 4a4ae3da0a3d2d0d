// Reading movies: assets, the reader and its outputs, compositions with
// their video composition and audio mix, and a player item's video output,
// all on real files written by the asset writer into the test's home folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/media/Asset.h"
#include "platform/media/AssetReader.h"
#include "platform/media/AssetReaderOutput.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/AudioMix.h"
#include "platform/media/Composition.h"
#include "platform/media/MediaClock.h"
#include "platform/media/Player.h"
#include "platform/media/PlayerItem.h"
#include "platform/media/PlayerItemVideoOutput.h"
#include "tests/platform/media/TestMovies.h"
#include "platform/media/VideoComposition.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera::media {
namespace {

namespace fs = std::filesystem;
using foundation::Error;
using foundation::Url;
using foundation::Value;
using test::TestMovie;
using test::testMovieColor;

// Creates the folder when it is needed, and an existing one is no error, so tests can call this in
// any order.
std::string moviePath(const std::string& name) {
  fs::path folder = fs::path(test::homePath()) / "Documents";
  fs::create_directories(folder);
  return (folder / name).string();
}

// A failed write is recorded but does not end the test: the caller still gets an asset, one whose
// file may be missing or incomplete.
std::shared_ptr<Asset> writtenAsset(const std::string& name, const TestMovie& movie) {
  std::string path = moviePath(name), failure;
  EXPECT_TRUE(test::writeTestMovie(path, movie, &failure)) << failure;
  return Asset::createWithURL(Url::fileUrlWithPath(path));
}

// The format is stored as an int64 because a Value has no kind for enumerations.
Value pixelFormatSettings(PixelFormat format) {
  return Value::dictionary({{kPixelBufferPixelFormatTypeKey, static_cast<int64_t>(format)}});
}

// Full-range Y, Cb, Cr of an RGB colour (ITU-R 601).
std::array<double, 3> fullRangeYCbCr(std::array<uint8_t, 3> rgb) {
  double r = rgb[0], g = rgb[1], b = rgb[2];
  // The weights in each chroma row add up to zero, so any grey gives 128 for both. Pure red (255,
  // 0, 0) gives Y 76.2, Cb 128 - 43.0 = 85.0 and Cr 128 + 127.5 = 255.5.
  return {0.299 * r + 0.587 * g + 0.114 * b, 128 - 0.168736 * r - 0.331264 * g + 0.5 * b,
          128 + 0.5 * r - 0.418688 * g - 0.081312 * b};
}

// Y, Cb, Cr at the centre of a bi-planar buffer.
std::array<double, 3> centreYCbCr(const PixelBuffer& buffer) {
  int x = buffer.width() / 2, y = buffer.height() / 2;
  // Plane 1 has half the rows and columns, with Cb and Cr side by side. For a 64x48 buffer the
  // centre (32, 24) is found in row 12 at byte (32 / 2) * 2 = 32. Halving before doubling keeps
  // the offset even, so c[0] is Cb also when x is odd.
  const uint8_t* c = buffer.baseAddressOfPlane(1) + buffer.bytesPerRowOfPlane(1) * (y / 2) + (x / 2) * 2;
  return {static_cast<double>(buffer.baseAddressOfPlane(0)[buffer.bytesPerRowOfPlane(0) * y + x]),
          static_cast<double>(c[0]), static_cast<double>(c[1])};
}

// Adds the outputs before starting. The result is null when the reader cannot be created, which
// callers must check. A failed start is recorded as a test failure, but the reader is still
// returned.
std::shared_ptr<AssetReader> startedReader(const std::shared_ptr<Asset>& asset,
                                           std::vector<std::shared_ptr<AssetReaderOutput>> outputs) {
  Error error;
  auto reader = AssetReader::create(asset, &error);
  EXPECT_TRUE(reader) << error.description();
  if (!reader) return nullptr;
  for (auto& output : outputs) reader->addOutput(output);
  EXPECT_TRUE(reader->startReading()) << (reader->error() ? reader->error()->description() : "");
  return reader;
}

// Null ends the loop, and a cancelled reader answers null as well, so the number of samples or the
// reader's status has to show that the end was a real one.
std::vector<std::shared_ptr<SampleBuffer>> readAll(AssetReaderOutput& output) {
  std::vector<std::shared_ptr<SampleBuffer>> samples;
  while (auto sample = output.copyNextSampleBuffer()) samples.push_back(sample);
  return samples;
}

// The RMS level of the sound, leaving out the first and last 2048 samples
// (the coder's onset and its last block).
double levelOf(const std::vector<std::shared_ptr<SampleBuffer>>& samples) {
  std::vector<float> all;
  for (auto& sample : samples) {
    // Takes the data as 32-bit floats and uses buffer 0 alone, which fits the non-interleaved
    // float format that the tone test checks for outputs made without settings. Any other format
    // would be misread here.
    const float* data = reinterpret_cast<const float*>(sample->bufferData(0));
    all.insert(all.end(), data, data + sample->frameCount());
  }
  double sum = 0.0;
  size_t counted = 0;
  // The margin is added to i because size() is unsigned: size() - 2048 would wrap to a huge number
  // for a short sound. With 4096 samples or fewer nothing is counted and the level is 0.
  for (size_t i = 2048; i + 2048 < all.size(); ++i, ++counted) sum += static_cast<double>(all[i]) * all[i];
  return counted ? std::sqrt(sum / static_cast<double>(counted)) : 0.0;
}

// Reads the same movie once per format with a new output and reader each time. The timestamps must
// be exact, while the colours get a tolerance because the pictures have been through a lossy
// coder.
TEST(AssetReaderTest, ReadsEveryFrameInTheFormatAskedFor) {
  auto asset = writtenAsset("colours.mov", TestMovie{});
  ASSERT_EQ(asset->tracksWithMediaType(MediaType::kVideo).size(), 1u);
  auto track = asset->tracksWithMediaType(MediaType::kVideo)[0];
  EXPECT_EQ(track->naturalWidth(), 64);
  EXPECT_EQ(track->naturalHeight(), 48);
  EXPECT_NEAR(asset->duration().seconds(), 12.0 / 30.0, 0.01);

  for (PixelFormat format : {PixelFormat::kBGRA32, PixelFormat::kYUV420BiPlanarFullRange,
                             PixelFormat::kYUV420BiPlanarVideoRange}) {
    SCOPED_TRACE(pixelFormatName(format));
    auto output = AssetReaderTrackOutput::create(track, pixelFormatSettings(format));
    auto reader = startedReader(asset, {output});
    ASSERT_TRUE(reader);
    auto frames = readAll(*output);
    ASSERT_EQ(frames.size(), 12u);
    EXPECT_EQ(reader->status(), AssetReaderStatus::Completed);
    for (size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(frames[i]->presentationTimeStamp(), MediaTime::make(static_cast<int64_t>(i), 30));
      auto buffer = frames[i]->imageBuffer();
      ASSERT_EQ(buffer->pixelFormat(), format);
      auto rgb = testMovieColor(static_cast<int>(i));
      if (format == PixelFormat::kBGRA32) {
        // Row 24, column 32 is the centre of the 64x48 picture. A pixel takes four bytes in the
        // order B, G, R, A, so red is p[2] and blue p[0].
        const uint8_t* p = buffer->baseAddress() + buffer->bytesPerRow() * 24 + 32 * 4;
        EXPECT_NEAR(p[2], rgb[0], 8);
        EXPECT_NEAR(p[1], rgb[1], 8);
        EXPECT_NEAR(p[0], rgb[2], 8);
        continue;
      }
      // The expected values below use the 601 weights, so the buffer has to say that it was
      // converted with that matrix.
      EXPECT_EQ(buffer->attachment(kYCbCrMatrixAttachment), kYCbCrMatrixITU_R_601_4);
      auto expected = fullRangeYCbCr(rgb);
      if (format == PixelFormat::kYUV420BiPlanarVideoRange) {
        // Video range squeezes Y from 0-255 into 16-235 and scales chroma by 224/255 around its
        // midpoint. A full-range Y of 255 becomes 16 + 219 = 235, and a chroma of 128 stays 128.
        expected = {16 + expected[0] * 219 / 255, 128 + (expected[1] - 128) * 224 / 255,
                    128 + (expected[2] - 128) * 224 / 255};
      }
      auto found = centreYCbCr(*buffer);
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(found[c], expected[c], 6) << "component " << c;
    }
  }
}

TEST(AssetReaderTest, CompletesOnlyOnceEveryOutputHasEnded) {
  auto asset = writtenAsset("tone.mov", TestMovie{.frames = 15, .audio = true});
  auto audioTrack = asset->tracksWithMediaType(MediaType::kAudio).at(0);
  auto video = AssetReaderTrackOutput::create(asset->tracksWithMediaType(MediaType::kVideo).at(0), Value());
  auto audio = AssetReaderTrackOutput::create(audioTrack, Value());
  auto reader = startedReader(asset, {video, audio});
  ASSERT_TRUE(reader);

  // One output is drained before the other is touched, so the reader must let video run ahead of
  // audio without blocking. The status stays at Reading until the audio has been read to its end
  // too.
  EXPECT_EQ(readAll(*video).size(), 15u);
  EXPECT_EQ(reader->status(), AssetReaderStatus::Reading);
  auto sound = readAll(*audio);
  EXPECT_EQ(reader->status(), AssetReaderStatus::Completed);

  ASSERT_FALSE(sound.empty());
  int64_t frames = 0;
  for (auto& sample : sound) {
    EXPECT_EQ(sample->audioFormat().sampleFormat, AudioSampleFormat::kFloat32);
    EXPECT_FALSE(sample->audioFormat().interleaved);
    EXPECT_EQ(sample->audioFormat().sampleRate, 44100.0);
    frames += sample->frameCount();
  }
  // 15 frames at 30 per second last half a second, or 22050 samples. The 1100 allowed either way
  // is about 25 ms, room for the sound being coded in blocks.
  EXPECT_NEAR(static_cast<double>(frames), 15 * 44100 / 30, 1100);
  EXPECT_NEAR(sound.front()->presentationTimeStamp().seconds(), 0.0, 0.03);
  // The RMS of a sine is its peak divided by the square root of 2, so a peak of 0.25 gives about
  // 0.177.
  EXPECT_NEAR(levelOf(sound), 0.25 / std::sqrt(2.0), 0.015);
}

TEST(AssetReaderTest, AMissingTruncatedOrNonMovieFileFailsToLoad) {
  std::string whole = moviePath("whole.mov"), failure;
  ASSERT_TRUE(test::writeTestMovie(whole, TestMovie{}, &failure)) << failure;
  std::string truncated = moviePath("truncated.mov");
  // copy_file throws when the target exists, so this relies on a home folder without a
  // truncated.mov from an earlier run.
  fs::copy_file(whole, truncated);
  fs::resize_file(truncated, fs::file_size(whole) / 2);
  std::string text = moviePath("notes.mov");
  // The temporary stream closes at the end of this statement, so the text is in the file before an
  // asset opens it.
  std::ofstream(text) << "not a movie at all";

  for (const std::string& path : {moviePath("missing.mov"), truncated, text}) {
    SCOPED_TRACE(path);
    auto asset = Asset::createWithURL(Url::fileUrlWithPath(path));
    std::mutex mutex;
    std::condition_variable changed;
    bool loaded = false;
    // The callback may run on another thread, so the mutex guards loaded, and the wait tests the
    // flag first in case loading has already finished. The callback uses these locals by reference
    // and notifies while holding the lock, so the waiting thread cannot go on before that call has
    // returned.
    asset->loadValuesAsynchronouslyForKeys({kAssetTracksKey}, [&] {
      std::lock_guard<std::mutex> lock(mutex);
      loaded = true;
      changed.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, test::kWaitDeadline, [&] { return loaded; }));
    }
    Error error;
    EXPECT_EQ(asset->statusOfValueForKey(kAssetTracksKey, &error), KeyValueStatus::Failed);
    EXPECT_TRUE(error.isSet());
    EXPECT_TRUE(asset->tracks().empty());
    Error readerError;
    // The failed load shows up again here: no reader can be made for such an asset, and the reason
    // arrives through the error argument.
    EXPECT_EQ(AssetReader::create(asset, &readerError), nullptr);
    EXPECT_TRUE(readerError.isSet());
  }
}

TEST(AssetReaderTest, ACancelledReaderAnswersNothing) {
  auto asset = writtenAsset("cancel.mov", TestMovie{});
  auto output = AssetReaderTrackOutput::create(asset->tracks().at(0), Value());
  auto reader = startedReader(asset, {output});
  ASSERT_TRUE(reader);
  // Getting one sample first shows that the output had something to give, so the null after
  // cancelling comes from the cancel.
  EXPECT_TRUE(output->copyNextSampleBuffer());
  reader->cancelReading();
  EXPECT_EQ(reader->status(), AssetReaderStatus::Cancelled);
  EXPECT_EQ(output->copyNextSampleBuffer(), nullptr);
  // Cancelling is final: the reader refuses to start again, and more reading needs a new one.
  EXPECT_FALSE(reader->startReading());
}

TEST(CompositionTest, InsertedRangesPlayInTheirNewOrder) {
  auto asset = writtenAsset("source.mov", TestMovie{});
  auto source = asset->tracksWithMediaType(MediaType::kVideo).at(0);
  auto composition = Composition::create();
  auto track = composition->addMutableTrackWithMediaType(MediaType::kVideo);
  const MediaTime fifth = MediaTime::make(6, 30);  // frames 6-11
  // The arguments are the start in the source, the length, the source track and the place in the
  // composition. Here 6/30 is both start and length, which selects the second half of the 12
  // frames.
  ASSERT_TRUE(track->insertTimeRange(fifth, fifth, source, MediaTime::zero()));
  // Frames 0-5 go in front: what was there moves back.
  ASSERT_TRUE(track->insertTimeRange(MediaTime::zero(), fifth, source, MediaTime::zero()));
  // And frames 0-1 into the middle of the first range, which splits around them.
  ASSERT_TRUE(track->insertTimeRange(MediaTime::zero(), MediaTime::make(2, 30), source, MediaTime::make(3, 30)));
  auto segments = track->segments();
  // The pieces are now source frames 0-2, the inserted 0-1, then 3-5 and 6-11: 3 + 2 + 3 + 6 = 14
  // frames.
  ASSERT_EQ(segments.size(), 4u);
  EXPECT_EQ(composition->duration(), MediaTime::make(14, 30));
  EXPECT_EQ(track->naturalWidth(), 64);

  Error error;
  // Two inserts that must be refused: one at a time before zero, and one that puts a video track's
  // range into an audio track. The error argument may be left out, as the second does.
  EXPECT_FALSE(track->insertTimeRange(MediaTime::zero(), fifth, asset->tracksWithMediaType(MediaType::kVideo).at(0),
                                      MediaTime::make(-1, 30), &error));
  EXPECT_TRUE(error.isSet());
  EXPECT_FALSE(composition->addMutableTrackWithMediaType(MediaType::kAudio)->insertTimeRange(
      MediaTime::zero(), fifth, source, MediaTime::zero()));

  auto output = AssetReaderTrackOutput::create(track, Value());
  auto reader = startedReader(composition, {output});
  ASSERT_TRUE(reader);
  auto frames = readAll(*output);
  // The source frame expected at each place. Timestamps run on from 0 without a gap whatever the
  // source times were, so the colour of the picture is what tells which frame was taken.
  const int expectedFrames[] = {0, 1, 2, 0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  ASSERT_EQ(frames.size(), std::size(expectedFrames));
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(frames[i]->presentationTimeStamp(), MediaTime::make(static_cast<int64_t>(i), 30));
    const uint8_t* p = frames[i]->imageBuffer()->baseAddress() + frames[i]->imageBuffer()->bytesPerRow() * 24 + 32 * 4;
    EXPECT_NEAR(p[2], testMovieColor(expectedFrames[i])[0], 8);
  }
}

TEST(CompositionTest, TheVideoCompositionBlendsTracksAndTheAudioMixWeighsThem) {
  auto asset = writtenAsset("mix.mov", TestMovie{.audio = true});
  auto sourceVideo = asset->tracksWithMediaType(MediaType::kVideo).at(0);
  auto sourceAudio = asset->tracksWithMediaType(MediaType::kAudio).at(0);
  const MediaTime half = MediaTime::make(6, 30);
  auto composition = Composition::create();
  auto bottom = composition->addMutableTrackWithMediaType(MediaType::kVideo);
  auto top = composition->addMutableTrackWithMediaType(MediaType::kVideo);
  auto loud = composition->addMutableTrackWithMediaType(MediaType::kAudio);
  auto quiet = composition->addMutableTrackWithMediaType(MediaType::kAudio);
  // All four ranges start at zero in the composition and last 0.2 s. The bottom track shows source
  // frames 0-5 while the top one shows 6-11, so each output picture i mixes frames i and i + 6.
  ASSERT_TRUE(bottom->insertTimeRange(MediaTime::zero(), half, sourceVideo, MediaTime::zero()));
  ASSERT_TRUE(top->insertTimeRange(half, half, sourceVideo, MediaTime::zero()));
  ASSERT_TRUE(loud->insertTimeRange(MediaTime::zero(), half, sourceAudio, MediaTime::zero()));
  ASSERT_TRUE(quiet->insertTimeRange(MediaTime::zero(), half, sourceAudio, MediaTime::zero()));

  auto videoComposition = VideoComposition::create();
  videoComposition->setRenderSize(32, 24);
  videoComposition->setFrameDuration(MediaTime::make(1, 30));
  // The top track lies in front at half opacity over an opaque bottom one, which gives 0.5 * top +
  // 0.5 * bottom. In front at full opacity, the bottom track would hide the other.
  videoComposition->setInstructions({VideoCompositionInstruction{
      MediaTime::zero(), half, {{top->trackID(), 0.5f}, {bottom->trackID(), 1.0f}}}});
  auto audioMix = AudioMix::create();
  audioMix->setInputParameters({{loud->trackID(), 0.5f}, {quiet->trackID(), 0.25f}});

  auto video = AssetReaderVideoCompositionOutput::create({bottom, top}, pixelFormatSettings(PixelFormat::kYUV420BiPlanarFullRange));
  video->setVideoComposition(videoComposition);
  auto audio = AssetReaderAudioMixOutput::create({loud, quiet}, Value());
  audio->setAudioMix(audioMix);
  auto reader = startedReader(composition, {video, audio});
  ASSERT_TRUE(reader);

  auto frames = readAll(*video);
  ASSERT_EQ(frames.size(), 6u);
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    auto buffer = frames[i]->imageBuffer();
    // The size comes from the video composition, not from the 64x48 source, so the pictures are
    // scaled as well as blended.
    EXPECT_EQ(buffer->width(), 32);
    EXPECT_EQ(buffer->height(), 24);
    auto under = fullRangeYCbCr(testMovieColor(static_cast<int>(i)));
    auto over = fullRangeYCbCr(testMovieColor(static_cast<int>(i) + 6));
    auto found = centreYCbCr(*buffer);
    // The step from RGB to Y, Cb, Cr is linear apart from a constant, so the mean of two converted
    // colours equals the converted mean. The check therefore holds whichever form the blending
    // works in.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(found[c], (under[c] + over[c]) / 2, 6) << "component " << c;
  }

  auto sound = readAll(*audio);
  EXPECT_EQ(reader->status(), AssetReaderStatus::Completed);
  int64_t count = 0;
  for (auto& sample : sound) count += sample->frameCount();
  // Exactly 8820 samples: unlike the plain audio track above, the mix must fill 0.2 s to the
  // sample, with no allowance for coded blocks.
  EXPECT_EQ(count, 6 * 44100 / 30);
  // Both tracks play the same sound in step, so their volumes simply add: 0.5 + 0.25 = 0.75, and
  // 0.75 * 0.177 is about 0.133.
  EXPECT_NEAR(levelOf(sound), 0.75 * 0.25 / std::sqrt(2.0), 0.015);
}

// The output is created and added without complaint. What it lacks comes to light in startReading,
// which returns false, moves the reader to Failed and leaves an error to read.
TEST(CompositionTest, AVideoCompositionOutputWithoutAVideoCompositionCannotStart) {
  auto asset = writtenAsset("plain.mov", TestMovie{});
  auto output = AssetReaderVideoCompositionOutput::create(asset->tracks(), Value());
  auto reader = AssetReader::create(asset);
  reader->addOutput(output);
  EXPECT_FALSE(reader->startReading());
  EXPECT_EQ(reader->status(), AssetReaderStatus::Failed);
  EXPECT_TRUE(reader->error().has_value());
}

// Counts the notices an output sends to its delegate. They arrive on a dispatch queue while the
// test waits on its own thread, so the mutex guards the count.
class NoticeCounter : public PlayerItemOutputPullDelegate {
 public:
  void outputMediaDataWillChange(const std::shared_ptr<PlayerItemVideoOutput>&) override {
    std::lock_guard<std::mutex> lock(mutex);
    ++notices;
    changed.notify_all();
  }
  bool waitForNotice() {
    std::unique_lock<std::mutex> lock(mutex);
    // The count is tested before sleeping, so a notice that came before this call is not missed.
    // It is not reset, so a later call would return at once. A false result means the deadline
    // passed.
    return changed.wait_for(lock, test::kWaitDeadline, [&] { return notices > 0; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int notices = 0;
};

TEST(PlayerItemVideoOutputTest, HandsOutThePictureDueAtEachTimeAndHearsWhenPlaybackStarts) {
  // Puts a clock in place that moves when the test advances it. It comes before the player is
  // made, and the item times below can be compared exactly, however slowly the test runs.
  base::ManualClockScope clock;
  auto asset = writtenAsset("played.mov", TestMovie{});
  auto item = PlayerItem::create(asset);
  auto player = Player::create(item);
  auto output = PlayerItemVideoOutput::create(pixelFormatSettings(PixelFormat::kYUV420BiPlanarFullRange));
  auto delegate = std::make_shared<NoticeCounter>();
  output->setDelegate(delegate, dispatch::Queue::createSerial("test.playerItemOutput"));
  item->addOutput(output);
  // Asked for while the player is paused, the notice has to wait: the count is still 0 just before
  // play() and rises after it.
  output->requestNotificationOfMediaDataChangeWithAdvanceInterval(0.1);

  // Paused at the start: the first picture is due, once.
  const MediaTime start = output->itemTimeForHostTime(hostTimeNow());
  EXPECT_EQ(start, MediaTime::zero());
  EXPECT_TRUE(output->hasNewPixelBufferForItemTime(start));
  MediaTime shown;
  // Copying a picture marks it as handed out, so the same time has nothing new afterwards. Asking
  // with hasNewPixelBufferForItemTime beforehand does not use it up.
  auto first = output->copyPixelBufferForItemTime(start, &shown);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pixelFormat(), PixelFormat::kYUV420BiPlanarFullRange);
  EXPECT_EQ(shown, MediaTime::zero());
  EXPECT_FALSE(output->hasNewPixelBufferForItemTime(start));

  // Between pictures, the latest one before the time is due.
  const MediaTime later = MediaTime::make(55, 300);  // between frames 5 and 6
  EXPECT_TRUE(output->hasNewPixelBufferForItemTime(later));
  // The time stored in shown is that of the picture, 5/30, not the 5.5/30 that was asked for.
  ASSERT_TRUE(output->copyPixelBufferForItemTime(later, &shown));
  EXPECT_EQ(shown, MediaTime::make(5, 30));
  // One second lies past the end at 0.4 s, so the last picture, frame 11, is the one due.
  EXPECT_NEAR(centreYCbCr(*output->copyPixelBufferForItemTime(MediaTime::make(1, 1), &shown))[0],
              fullRangeYCbCr(testMovieColor(11))[0], 6);
  EXPECT_EQ(shown, MediaTime::make(11, 30));

  EXPECT_EQ(delegate->notices, 0);
  player->play();
  EXPECT_TRUE(delegate->waitForNotice());
  // The item's time keeps to the host clock while it plays (the movie lasts
  // 0.4 s), and stands still once paused.
  const MediaTime before = item->currentTime();
  clock.advance(0.2);
  // 0.2 s is exactly 1/5, and starting from the beginning it stays inside the 0.4 s movie, so the
  // end of playback cannot cut the step short.
  EXPECT_EQ(item->currentTime(), before.add(MediaTime::make(1, 5)));
  player->pause();
  EXPECT_EQ(player->rate(), 0.0f);
  // Taken after the pause, so moving the clock on by another 0.1 s shows whether the item still
  // follows it.
  const MediaTime paused = item->currentTime();
  clock.advance(0.1);
  EXPECT_EQ(item->currentTime(), paused);
}

}  // namespace
}  // namespace tessera::media
