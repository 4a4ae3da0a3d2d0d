// PXImageMovieWriter: the pipeline target that records the frames it
// receives, and the audio sample buffers a source hands it as its audio
// encoding target, into a movie file (H.264 and AAC).
//
// It converts each frame into the encoder's YUV 4:2:0 planes on the GPU,
// straight from the framebuffer it was handed (no redraw at the movie's
// size), and reads back 1.5 bytes per pixel into a pixel buffer appended to
// the asset writer. Movie sizes whose width is not a multiple of 8 or whose
// height is odd are drawn at the movie's size and read back as BGRA instead.
// That work runs with the writers' GL context (one for all writers, in the
// shared context's share group) on that context's own serial queue; the
// shared context queue only hands each frame over. Nothing holds the
// process-wide GL lock (platform/gl/DriverLock.h) but the conversion and the
// read-back: waits for the encoder, appends and encoding (on the asset
// writer's own queue) go beside the drawing of the next frames.
//
// Live mode (the default, for the camera) keeps the movie at the preview's
// frames: a frame handed over while the writer's queue holds as many as it
// may (kMaximumFramesInFlight) waits for a place, and a frame there waits for
// the encoder (kLivePlaceWaitSeconds, kLiveEncoderWaitSeconds), so a writer that falls behind
// holds up the chain (the camera then films the frames it skips) rather than
// dropping what the preview showed. A frame or audio buffer is dropped only
// when the wait runs out, or when kMaximumAudioBuffersInFlight buffers are
// on their way already (audio never waits). Drops are summed: one line at the
// end of the second that began with the first drop of a spell ("Had to drop
// 3 video frames and 12 audio buffers in the last second"), then, while drops
// go on, one for each kDropSummarySeconds ("... in the last 10 seconds"),
// until a span drops nothing; and one at the end of the recording with the
// totals and what the movie holds. A queue that falls
// behind on a busy machine holds a bounded number of frames, however long
// the recording. Non-live mode (for re-encoding) waits for the encoder, and a
// movie source may drive it through the ready callbacks (synchronised mode).
//
// The file appears at the movie URL only once it is complete: a cancelled or
// failed recording leaves nothing there, and neither does one that took no
// frame (sound alone is no movie). A failure (a file that cannot be created
// or written, a recording with no picture) reaches the failure block, or the
// delegate when no block is set, once per writer.
//
// Thread-safety: the PXImageInput calls come from the upstream source on the
// processing queue; processAudioBuffer() from the source's audio queue.
// start, finish, cancel, the properties and the blocks may be set from any
// thread. Drawing, read-back and appending run on movieWriterContext()'s
// queue. The completion and failure blocks run on that queue, or on the
// asset writer's queue for the end of a recording; the failure found when a
// recording starts is reported on the caller's thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "imaging/pipeline/PXImageInput.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/media/AffineTransform.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/MediaTime.h"

namespace tessera {

namespace dispatch {
class Queue;
}
namespace media {
class AssetWriterInput;
class AssetWriterInputPixelBufferAdaptor;
class PixelBuffer;
class SampleBuffer;
}  // namespace media

class GLProgram;
class PXImageContext;
class PXImageFramebuffer;

// Draws a texture with red and blue exchanged: the read-back takes RGBA bytes
// into buffers laid out BGRA.
inline constexpr const char* colorSwizzlingFragmentShaderText =
    "varying highp vec2 textureCoordinate; uniform sampler2D inputImageTexture; void main() { gl_FragColor = "
    "texture2D(inputImageTexture, textureCoordinate).bgra; }";

// The settings key that chooses live mode (a number; YES when absent).
inline constexpr const char* kEncodingLiveVideoKey = "EncodingLiveVideo";

// Told when a recording has ended or failed. Both are optional.
class PXImageMovieWriterDelegate {
 public:
  virtual ~PXImageMovieWriterDelegate() = default;
  virtual void movieRecordingCompleted() {}
  virtual void movieRecordingFailedWithError(const foundation::Error& error) { (void)error; }
};

class PXImageMovieWriter : public PXImageInput, public std::enable_shared_from_this<PXImageMovieWriter> {
 public:
  using CompletionBlock = std::function<void()>;
  using FailureBlock = std::function<void(const foundation::Error& error)>;
  // Returns true while more data follows.
  using InputReadyCallback = std::function<bool()>;
  // Called with a pointer to one audio buffer's data pointer and the sample
  // count of the whole sample buffer.
  using AudioProcessingCallback = std::function<void(uint8_t** sampleData, int64_t sampleCount)>;

  // In live mode, the frames handed to the writer's queue and not yet drawn
  // and appended (each holds its input framebuffer, 3.7 MB at 720 x 1280):
  // one being drawn and two waiting cover a frame that takes three times
  // its share of time. A frame handed over beyond that waits for a place.
  static constexpr int kMaximumFramesInFlight = 3;
  // How long, in live mode, a frame handed over waits for a place on the
  // writer's queue before it is dropped: the wait holds up the preview, which
  // must not stall behind a writer that stands still, so a few frame
  // intervals at the camera's rate.
  static constexpr double kLivePlaceWaitSeconds = 0.1;
  // How long, in live mode, a frame or audio buffer on the writer's queue
  // waits for the encoder before it is dropped: a writer that takes longer is
  // stuck, or the machine cannot keep up with the camera at all. Only the
  // writer's queue waits here.
  static constexpr double kLiveEncoderWaitSeconds = 1.0;
  // The audio buffers on their way to the encoder: about three seconds of
  // the camera's sound (1024 samples each), a few hundred KB. One handed over
  // beyond that is dropped at once.
  static constexpr int kMaximumAudioBuffersInFlight = 128;
  // While drops go on, the span each line after the first sums (the first
  // sums the second after the first drop of a spell); see the header comment.
  static constexpr double kDropSummarySeconds = 10.0;

  // A writer of `size` pixels in the movie container, with the default
  // video settings (H.264 at that size).
  static std::shared_ptr<PXImageMovieWriter> create(const foundation::Url& movieURL, ui::Size size);
  // `fileType` is media::kFileTypeMovie or media::kFileTypeMPEG4; the
  // settings (or null) are the video input's, plus kEncodingLiveVideoKey.
  // A file that cannot be created is logged ("Error: ...") and reported
  // through the failure block when recording is started (or, when it never
  // was, when it is finished); the writer then records nothing.
  static std::shared_ptr<PXImageMovieWriter> create(const foundation::Url& movieURL, ui::Size size,
                                                    const std::string& fileType,
                                                    const foundation::Value& outputSettings);
  // Releases the writer's GL objects (on its queue, without waiting); an
  // unfinished movie is cancelled (its temporary stays only when it holds
  // recorded seconds, for the next launch to finish).
  ~PXImageMovieWriter() override;
  PXImageMovieWriter(const PXImageMovieWriter&) = delete;
  PXImageMovieWriter& operator=(const PXImageMovieWriter&) = delete;

  // Starts writing; the first frame or audio buffer that follows starts the
  // movie's time line.
  void startRecording();
  // Sets `orientationTransform` as the video's display matrix, then starts.
  void startRecordingInOrientation(const media::AffineTransform& orientationTransform);
  // Stops and discards the movie (nothing when it is already complete).
  void cancelRecording();
  void finishRecording();
  // Stops and completes the movie in the background; `handler` (may be
  // empty) runs once the file is complete (or has failed). A recording that
  // took no frame is not written: it fails with
  // media::kAssetWriterInvalidStateError, reported without a line of its own
  // (its owner says it to the user). On a writer that never started writing
  // it only runs the handler, asynchronously on the writer's queue.
  void finishRecordingWithCompletionHandler(CompletionBlock handler);

  // For a finish that cannot wait (the program is quitting): the frames and
  // audio handed over and not yet encoded are dropped, and so is whatever
  // comes later, and the movie is completed at what was encoded at once,
  // without waiting for the frame being drawn. `handler` (may be empty) runs
  // once the file is complete (or has failed), on the asset writer's queue;
  // it does not run when the movie was not being written (a finish under way
  // then reports as usual). A finish called before or after still runs its
  // own handler. Any thread.
  void cutRecordingShort(CompletionBlock handler);
  bool isCutShort() const { return cutShort_.load(); }

  // Appends an audio sample buffer. Called by the source on its audio queue.
  void processAudioBuffer(const std::shared_ptr<media::SampleBuffer>& sampleBuffer);
  // Starts the pull loops of synchronised mode (for the callbacks set).
  void enableSynchronizationCallbacks();

  bool hasAudioTrack() const { return hasAudioTrack_.load(); }
  void setHasAudioTrack(bool newValue);
  // Adds the audio track with these settings (null: AAC, mono, at the
  // capture sample rate, 64 kbit/s). REQUIRES: before recording starts.
  void setHasAudioTrack(bool newValue, const foundation::Value& audioOutputSettings);

  bool encodingLiveVideo() const { return encodingLiveVideo_.load(); }
  // When not recording, also tells the inputs whether data comes in real time.
  void setEncodingLiveVideo(bool value);
  bool shouldPassthroughAudio() const { return shouldPassthroughAudio_.load(); }
  void setShouldPassthroughAudio(bool value) { shouldPassthroughAudio_ = value; }
  bool enabled() const override { return enabled_.load(); }
  void setEnabled(bool value) { enabled_ = value; }
  bool shouldInvalidateAudioSampleWhenDone() const { return shouldInvalidateAudioSampleWhenDone_.load(); }
  void setShouldInvalidateAudioSampleWhenDone(bool value) { shouldInvalidateAudioSampleWhenDone_ = value; }
  // Pauses the synchronised pulls only.
  bool isPaused() const { return paused_.load(); }
  void setPaused(bool value) { paused_ = value; }

  CompletionBlock completionBlock() const;
  void setCompletionBlock(CompletionBlock block);
  FailureBlock failureBlock() const;
  void setFailureBlock(FailureBlock block);
  InputReadyCallback videoInputReadyCallback() const;
  void setVideoInputReadyCallback(InputReadyCallback callback);
  InputReadyCallback audioInputReadyCallback() const;
  void setAudioInputReadyCallback(InputReadyCallback callback);
  AudioProcessingCallback audioProcessingCallback() const;
  void setAudioProcessingCallback(AudioProcessingCallback callback);
  // Held weakly.
  std::shared_ptr<PXImageMovieWriterDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<PXImageMovieWriterDelegate>& delegate);

  // Container metadata, straight through to the asset writer.
  std::vector<media::MetadataItem> metaData() const;
  void setMetaData(std::vector<media::MetadataItem> items);
  // The video track's display matrix; all zero when there is no video input.
  media::AffineTransform transform() const;
  void setTransform(const media::AffineTransform& transform);
  // Time from the first frame (or audio buffer) to the last frame written,
  // else to the last audio buffer; zero before any.
  media::MediaTime duration() const;
  // The span of the movie's pictures alone, from the first frame written at
  // or after its start to the last; zero before two. Audio that started the
  // movie earlier, or frames filmed before the start (cut off by the asset
  // writer), do not count: on a slow chain the pictures begin well after the
  // sound.
  media::MediaTime videoDuration() const;
  // The frames the movie took from its start on (those videoDuration()
  // spans).
  uint64_t writtenVideoFrames() const;
  // What was recorded: from the start of the time line to the latest frame
  // or audio buffer handed to the writer, whether or not it was encoded;
  // zero before any.
  media::MediaTime recordedDuration() const;

  const std::shared_ptr<media::AssetWriter>& assetWriter() const { return assetWriter_; }
  const std::shared_ptr<PXImageContext>& movieWriterContext() const { return movieWriterContext_; }
  bool isRecording() const { return isRecording_.load(); }

  // The writer's framebuffer and draw. REQUIRES: on movieWriterContext()'s
  // queue with its context current (destroyDataFBO() goes there itself).
  void createDataFBO();
  void destroyDataFBO();
  void setFilterFBO();
  void renderAtInternalSizeUsingFramebuffer(const std::shared_ptr<PXImageFramebuffer>& inputFramebufferToUse);

  // PXImageInput.
  void newFrameReadyAtTime(const media::MediaTime& frameTime, int64_t textureIndex) override;
  void setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                           int64_t textureIndex) override;
  int64_t nextAvailableTextureIndex() const override { return 0; }
  void setInputSize(ui::Size, int64_t) override {}
  void setInputRotation(GPUTextureRotation newInputRotation, int64_t textureIndex) override;
  ui::Size maximumOutputSize() const override { return videoSize_; }
  // The source has ended or removed the writer: runs the completion block
  // once, or tells the delegate.
  void endProcessing() override;
  bool shouldIgnoreUpdatesToThisTarget() const override { return false; }
  bool wantsMonochromeInput() const override { return false; }
  void setCurrentlyReceivingMonochromeInput(bool) override {}

 private:
  // Only create() can make the key, so every writer lives in a shared_ptr.
  class Key {
    friend class PXImageMovieWriter;
    explicit Key() = default;
  };

 public:
  PXImageMovieWriter(Key, const foundation::Url& movieURL, ui::Size size, const std::string& fileType);

 private:
  void initializeMovieWithOutputSettings(const foundation::Value& outputSettings);
  // destroyDataFBO() on the writer's queue itself.
  void releaseDataFBO();
  // The writer's framebuffer: the movie's size, or the packed planes'.
  ui::Size targetSize() const;
  // Draws the input, turned by inputRotation, as the movie's Y, Cb and Cr
  // planes into the writer's framebuffer, ready to be read back as they lie.
  // Replaces the draw at the movie's size where the planar layout fits.
  // REQUIRES: on the writer's queue with its context current.
  void convertToPlanarYUV(const std::shared_ptr<PXImageFramebuffer>& inputFramebuffer);
  // Draws a blank frame through the conversion into the writer's
  // framebuffer, as the writer is made: the driver builds its code for a
  // draw at the first draw, and the framebuffer gets its memory at its
  // first use, both long on a busy machine and under the GL lock, which
  // would otherwise hold up the recording's first frames (and the chain
  // drawing them). REQUIRES: on the writer's queue with its context current
  // and the programs made.
  void warmUpDraw();
  // Runs `block` on the writer's queue and waits for it, without the GL
  // lock: starting the encoder and the movie's time line is no GL work, and
  // on a busy machine it takes long enough to hold up the chain, and the
  // recording's first frames, if the lock were held meanwhile.
  void syncOnWriterQueue(const std::function<void()>& block);
  // Starts the asset writer when it is not writing yet; reports a refusal.
  // REQUIRES: on the writer's queue.
  void startWritingIfNeeded();
  // Starts the movie's time line at `time` unless it has started.
  void startSessionIfNeeded(const media::MediaTime& time, bool videoDrivesStart);
  // Live: takes a place on the writer's queue for a frame, waiting (with the
  // GL lock let go) up to kLivePlaceWaitSeconds; false when none came free.
  bool takeFramePlace();
  // Gives a place back and wakes a frame waiting for one.
  void freeFramePlace();
  // Wakes the frames waiting for a place, to look again (a stop).
  void wakeFrameWaiters();
  // Whether `input` takes a sample now, after waiting for it: up to
  // kLiveEncoderWaitSeconds live, else until it does or can no more.
  bool encoderTakes(media::AssetWriterInput& input, const std::atomic<bool>& finished);
  // Reads the drawn frame back into `pixelBuffer` (locked for it).
  // REQUIRES: on the writer's queue with its context current.
  void readBackFrame(const std::shared_ptr<media::PixelBuffer>& pixelBuffer);
  // Appends the read-back frame (no GL work) and unlocks its buffer.
  void appendFrame(const media::MediaTime& frameTime, const std::shared_ptr<media::PixelBuffer>& pixelBuffer);
  // Counts a dropped frame or audio buffer towards the lines that sum drops.
  void countDrop(bool video);
  // The line at the end of a recording that dropped anything: the totals,
  // and what the movie holds.
  void sayDropTotals();
  // Unbinds the frame's input from the writer's context once it is read
  // back, before the input goes back to the pool.
  // REQUIRES: on the writer's queue with its context current.
  void letGoOfInput();
  void appendAudio(const std::shared_ptr<media::SampleBuffer>& sampleBuffer, const media::MediaTime& time);
  // Calls the failure block, or the delegate, once per writer; later
  // failures are dropped. Also stops recording.
  void reportFailure(const foundation::Error& error);
  void reportAssetWriterFailureIfAny();
  void markInputsFinished();
  std::shared_ptr<media::AssetWriterInput> audioInput() const;

  const foundation::Url movieURL_;
  const std::string fileType_;
  const ui::Size videoSize_;
  std::shared_ptr<media::AssetWriter> assetWriter_;
  std::shared_ptr<media::AssetWriterInput> assetWriterVideoInput_;
  std::shared_ptr<media::AssetWriterInputPixelBufferAdaptor> assetWriterPixelBufferInput_;
  std::shared_ptr<PXImageContext> movieWriterContext_;
  std::optional<foundation::Error> creationError_;

  // Writer queue only.
  uint32_t movieFramebuffer_ = 0;
  uint32_t movieRenderbuffer_ = 0;
  std::shared_ptr<GLProgram> colorSwizzlingProgram_;
  int32_t colorSwizzlingPositionAttribute_ = 0;
  int32_t colorSwizzlingTextureCoordinateAttribute_ = 1;
  int32_t colorSwizzlingInputTextureUniform_ = -1;
  std::vector<uint8_t> readBackRows_;
  // Frames go to the encoder as two-plane YUV made on the GPU (see
  // convertToPlanarYUV); false for sizes that layout cannot hold.
  bool planarYUV_ = false;
  struct PlanarProgram {
    std::shared_ptr<GLProgram> program;
    int32_t positionAttribute = 0;
    int32_t firstSampleAttribute = 1;
    int32_t inputTextureUniform = -1;
    int32_t stepUniform = -1;
  };
  // Linked on the writer's queue and read there, the luma's first: with the
  // chroma's program both are ready.
  PlanarProgram lumaPlane_;
  PlanarProgram chromaPlane_;

  // Processing queue only.
  std::shared_ptr<PXImageFramebuffer> firstInputFramebuffer_;
  std::atomic<GPUTextureRotation> inputRotation_{GPUTextureRotationNone};

  mutable base::Mutex timeMutex_;
  media::MediaTime startTime_ GUARDED_BY(timeMutex_);
  media::MediaTime previousFrameTime_ GUARDED_BY(timeMutex_);
  media::MediaTime previousAudioTime_ GUARDED_BY(timeMutex_);
  // The first and last frames the asset writer took into the movie.
  media::MediaTime firstWrittenFrameTime_ GUARDED_BY(timeMutex_);
  media::MediaTime lastWrittenFrameTime_ GUARDED_BY(timeMutex_);
  uint64_t writtenVideoFrames_ GUARDED_BY(timeMutex_) = 0;
  // The last frame time sent to the writer's queue; a repeat is dropped even
  // before the earlier frame has been written.
  media::MediaTime lastFrameTimeHandedOver_ GUARDED_BY(timeMutex_);

  mutable base::Mutex stateMutex_;  // guards the fields below
  std::shared_ptr<media::AssetWriterInput> assetWriterAudioInput_ GUARDED_BY(stateMutex_);
  std::shared_ptr<dispatch::Queue> audioQueue_ GUARDED_BY(stateMutex_);
  std::shared_ptr<dispatch::Queue> videoQueue_ GUARDED_BY(stateMutex_);
  CompletionBlock completionBlock_ GUARDED_BY(stateMutex_);
  FailureBlock failureBlock_ GUARDED_BY(stateMutex_);
  InputReadyCallback videoInputReadyCallback_ GUARDED_BY(stateMutex_);
  InputReadyCallback audioInputReadyCallback_ GUARDED_BY(stateMutex_);
  AudioProcessingCallback audioProcessingCallback_ GUARDED_BY(stateMutex_);
  std::weak_ptr<PXImageMovieWriterDelegate> delegate_ GUARDED_BY(stateMutex_);

  std::atomic<bool> alreadyFinishedRecording_{false};
  std::atomic<bool> audioEncodingIsFinished_{false};
  std::atomic<bool> videoEncodingIsFinished_{false};
  std::atomic<bool> isRecording_{false};
  std::atomic<bool> hasAudioTrack_{false};
  std::atomic<bool> encodingLiveVideo_{true};
  std::atomic<bool> shouldPassthroughAudio_{false};
  std::atomic<bool> enabled_{true};
  std::atomic<bool> shouldInvalidateAudioSampleWhenDone_{false};
  std::atomic<bool> paused_{false};
  std::atomic<bool> failureReported_{false};
  std::atomic<bool> cutShort_{false};
  // Frames and audio buffers handed to the writer's queue in live mode and
  // not yet done with there; a frame waiting for a place waits on
  // framePlaceFreed_.
  std::atomic<int> framesInFlight_{0};
  std::atomic<int> audioBuffersInFlight_{0};
  std::mutex framePlaceMutex_;
  std::condition_variable framePlaceFreed_;
  // What was dropped, for the summing lines (shared with their timer).
  struct DropTally;
  std::shared_ptr<DropTally> drops_;
};

}  // namespace tessera
