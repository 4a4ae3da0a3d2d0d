// PXImageMovie: the source that plays a movie into the filter graph, from a
// file URL, from an asset already made, or from a player item that a player
// is playing. Pictures are read as bi-planar YUV, converted to RGBA on the
// GPU with the camera's conversion shaders and pushed to the targets; sound
// goes to the audio encoding target (a movie writer).
//
// Three ways to read a file or an asset:
//   - free-running (the default): as fast as the frames can be processed;
//   - at the movie's own pace (playAtActualSpeed): the reading thread
//     waits on the process's clock (base::Clock) until each frame is due;
//   - driven by a movie writer (enableSynchronizedEncodingUsingMovieWriter):
//     the writer's reading queues pull each frame and sound buffer when its
//     encoder is ready, for re-encoding a movie through filters.
// A player item is presented as its player plays it: a display timer asks
// the item's video output for the picture due at each screen refresh.
//
// The end of both tracks (or cancelProcessing) ends processing: every
// target hears endProcessing (when free-running, twice: once from the read
// that finds the tracks finished, once after the reading loop), the
// delegate hears didCompletePlayingMovie once and is let go. A movie that
// cannot be read logs "Error reading from file at URL: <url>", pushes
// nothing and signals no end.
//
// Thread-safety: create, start, end, cancel and the properties may be used
// from any thread. Free-running reading runs on the thread that starts it
// (for a URL, a default-priority global queue once the tracks are loaded);
// each frame is drawn and pushed synchronously on the processing queue, and
// sound goes to the audio encoding target from the reading thread. In
// synchronised mode the writer's reading queues run the two read steps.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "imaging/pipeline/PXImageOutput.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Url.h"
#include "platform/media/PlayerItemVideoOutput.h"

namespace tessera {

namespace media {
class Asset;
class AssetReader;
class AssetReaderOutput;
class CacheTexture;
class PixelBuffer;
class PlayerItem;
class SampleBuffer;
}  // namespace media

class GLProgram;
class PXImageMovieWriter;
class PXImageMovieDisplayLink;

class PXImageMovieDelegate {
 public:
  virtual ~PXImageMovieDelegate() = default;
  virtual void didCompletePlayingMovie() {}
};

class PXImageMovie : public PXImageOutput, public media::PlayerItemOutputPullDelegate {
 public:
  using PXImageOutput::PXImageOutput;
  using PXImageOutput::addTarget;

  static std::shared_ptr<PXImageMovie> createWithURL(const foundation::Url& url);
  static std::shared_ptr<PXImageMovie> createWithAsset(std::shared_ptr<media::Asset> asset);
  static std::shared_ptr<PXImageMovie> createWithPlayerItem(std::shared_ptr<media::PlayerItem> playerItem);
  ~PXImageMovie() override;

  // Builds the conversion program (full-range YUV, ITU-R 709 until a frame
  // says otherwise). Done by every create function.
  void yuvConversionSetup();
  // The writer pulls the frames from now on; it is set to non-live encoding.
  void enableSynchronizedEncodingUsingMovieWriter(const std::shared_ptr<PXImageMovieWriter>& movieWriter);

  // Starts reading (see the class comment for the modes). With an asset
  // and no writer driving it, returns when the movie has been read.
  void startProcessing();
  // Ends processing: targets and delegate are told, a driving writer's
  // callbacks answer NO from now on, the display timer stops.
  void endProcessing();
  // Stops the reader (when there is one), then endProcessing().
  void cancelProcessing();

  // The reader for the source and the outputs the movie reads: the first
  // video track as '420f', and the first audio track when there is an
  // audio encoding target. Null when the asset cannot be read.
  virtual std::shared_ptr<media::AssetReader> createAssetReader();
  // Reads the asset (see the class comment); on the calling thread.
  void processAsset();
  // Attaches a video output to the player item and a paused display timer
  // that the output's first media-data notice starts.
  void processPlayerItem();

  // One step of reading each track: true when a sample was delivered.
  bool readNextVideoFrameFromOutput(const std::shared_ptr<media::AssetReaderOutput>& readerVideoTrackOutput);
  bool readNextAudioSampleFromOutput(const std::shared_ptr<media::AssetReaderOutput>& readerAudioTrackOutput);

  // Converts and pushes a frame. REQUIRES: on the processing queue.
  void processMovieFrame(const std::shared_ptr<media::SampleBuffer>& movieSampleBuffer);
  void processMovieFrame(const std::shared_ptr<media::PixelBuffer>& movieFrame,
                         const media::MediaTime& currentSampleTime);
  // The conversion draw. REQUIRES: on the processing queue.
  void convertYUVToRGBOutput();

  // The display timer's tick (host clock): pushes the picture due at the
  // next refresh, if a new one is.
  void displayLinkCallback(const media::MediaTime& timestamp, const media::MediaTime& duration);
  // The player item's output is about to have pictures: the timer starts.
  void outputMediaDataWillChange(const std::shared_ptr<media::PlayerItemVideoOutput>& sender) override;

  // 1 once the reader has completed; 0 without a reader or when it is not
  // reading; else the time of the frame being processed over the duration.
  float progress();

  // The writer that also receives the sound; it is given an audio track.
  std::shared_ptr<PXImageMovieWriter> audioEncodingTarget() const;
  void setAudioEncodingTarget(const std::shared_ptr<PXImageMovieWriter>& newValue);

  std::shared_ptr<media::AssetReader> assetReader() const;
  bool audioEncodingIsFinished() const { return audioEncodingIsFinished_.load(); }
  bool videoEncodingIsFinished() const { return videoEncodingIsFinished_.load(); }
  bool runBenchmark() const { return runBenchmark_.load(); }
  void setRunBenchmark(bool value) { runBenchmark_ = value; }
  bool playAtActualSpeed() const { return playAtActualSpeed_.load(); }
  void setPlayAtActualSpeed(bool value) { playAtActualSpeed_ = value; }
  bool shouldRepeat() const { return shouldRepeat_.load(); }
  void setShouldRepeat(bool value) { shouldRepeat_ = value; }
  std::optional<foundation::Url> url() const;
  void setUrl(std::optional<foundation::Url> url);
  std::shared_ptr<media::Asset> asset() const;
  void setAsset(std::shared_ptr<media::Asset> asset);
  std::shared_ptr<media::PlayerItem> playerItem() const;
  void setPlayerItem(std::shared_ptr<media::PlayerItem> playerItem);
  // Held weakly.
  std::shared_ptr<PXImageMovieDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<PXImageMovieDelegate>& delegate);

  // What the last frame was converted with.
  const float* preferredConversion() const { return preferredConversion_; }
  bool isFullYUVRange() const { return isFullYUVRange_.load(); }

 protected:
  // The URL for the error line ("(null)" without one).
  std::string urlDescription() const;
  std::shared_ptr<PXImageMovieWriter> synchronizedMovieWriter() const;

  mutable base::Mutex stateMutex_;  // guards the shared pointers and the times below
  std::shared_ptr<PXImageMovieWriter> synchronizedMovieWriter_ GUARDED_BY(stateMutex_);
  std::shared_ptr<media::AssetReader> reader_ GUARDED_BY(stateMutex_);
  std::shared_ptr<media::PlayerItemVideoOutput> playerItemOutput_ GUARDED_BY(stateMutex_);
  std::shared_ptr<PXImageMovieDisplayLink> displayLink_ GUARDED_BY(stateMutex_);
  std::shared_ptr<PXImageMovieWriter> audioEncodingTarget_ GUARDED_BY(stateMutex_);
  std::optional<foundation::Url> url_;
  std::shared_ptr<media::Asset> asset_;
  std::shared_ptr<media::PlayerItem> playerItem_;
  std::weak_ptr<PXImageMovieDelegate> delegate_;
  media::MediaTime processingFrameTime_;

  std::atomic<bool> audioEncodingIsFinished_{false};
  std::atomic<bool> videoEncodingIsFinished_{false};
  std::atomic<bool> keepLooping_{false};
  std::atomic<bool> runBenchmark_{false};
  std::atomic<bool> playAtActualSpeed_{false};
  std::atomic<bool> shouldRepeat_{false};
  std::atomic<bool> isFullYUVRange_{true};

  // The reading thread's pacing, in the process's clock's seconds.
  media::MediaTime previousFrameTime_;
  double previousActualFrameTime_ = 0.0;

  // Processing queue only.
  std::shared_ptr<media::CacheTexture> luminanceTexture_;
  std::shared_ptr<media::CacheTexture> chrominanceTexture_;
  std::shared_ptr<GLProgram> yuvConversionProgram_;
  int32_t yuvConversionPositionAttribute_ = 0;
  int32_t yuvConversionTextureCoordinateAttribute_ = 1;
  int32_t yuvConversionLuminanceTextureUniform_ = -1;
  int32_t yuvConversionChrominanceTextureUniform_ = -1;
  int32_t yuvConversionMatrixUniform_ = -1;
  const float* preferredConversion_ = nullptr;
  int imageBufferWidth_ = 0;
  int imageBufferHeight_ = 0;
};

}  // namespace tessera
