// Private to AssetWriter.cc, AssetWriterInput.cc and
// AssetWriterInputPixelBufferAdaptor.cc: the state the writer and its inputs
// share, and the encoder of each input on FFmpeg.
//
// Locking: AssetWriter::Impl::status is atomic and read anywhere; its other
// shared fields are guarded by its mutex. AssetWriterInput::Impl's shared
// fields are guarded by its own mutex; code holding an input's mutex may read
// the writer's status and may submit to the writer's queue, but never takes
// the writer's mutex. Everything marked "queue only" is touched only by
// blocks on the writer's serial queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Error.h"
#include "platform/media/AffineTransform.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/AssetWriterInput.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/internal/MovieFiles.h"

extern "C" {
struct AVAudioFifo;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;
}

namespace tessera::media {

foundation::Error assetWriterError(AssetWriterErrorCode code, const std::string& description,
                                   const std::string& path = std::string());

struct AssetWriter::Impl : std::enable_shared_from_this<AssetWriter::Impl> {
  std::string path;
  std::string temporaryPath;
  std::string fileType;
  std::shared_ptr<dispatch::Queue> queue;
  std::atomic<AssetWriterStatus> status{AssetWriterStatus::Unknown};
  std::atomic<bool> finishing{false};  // finishWriting was called
  std::atomic<bool> discarding{false};  // discardSamplesNotYetEncoded was called

  mutable base::Mutex mutex;
  std::optional<foundation::Error> error GUARDED_BY(mutex);
  MediaTime fragmentInterval GUARDED_BY(mutex) = MediaTime::invalid();
  MediaTime sessionStart GUARDED_BY(mutex) = MediaTime::invalid();
  std::vector<MetadataItem> metadata GUARDED_BY(mutex);
  std::vector<std::shared_ptr<AssetWriterInput>> inputs GUARDED_BY(mutex);
  std::function<bool(const std::string&)> beforeFinalName GUARDED_BY(mutex);
  // The latest sample time encoded, from the session's start.
  MediaTime encodedUntil GUARDED_BY(mutex) = MediaTime::zero();

  // Queue only.
  std::shared_ptr<foundation::FileManager> files;
  // The temporary file, reserved at creation, written once started.
  std::unique_ptr<foundation::FileWriter> reservedFile;
  std::unique_ptr<internal::MovieFileOutput> output;
  AVFormatContext* format = nullptr;
  bool temporaryFileExists = false;
  int64_t packetsWritten = 0;
  // The fragments on disk, each whole; the span of each, in seconds.
  int fragmentsWritten = 0;
  double fragmentSeconds = 1.0;
  // Where the fragment being gathered starts (seconds from the session's
  // start) on a movie without pictures, cut by its sound.
  double fragmentStart = 0;
  bool cutsBySound = false;

  ~Impl();

  bool isWriting() const { return status.load() == AssetWriterStatus::Writing; }
  MediaTime sessionStartTime() const;
  // Wakes every input's waiters and pull loops after a status change.
  void notifyInputs();

  // Queue only: hands one encoded packet of `stream` to the muxer; a
  // fragment ends before it when `startsFragment`.
  bool writePacket(AVPacket* packet, AVStream* stream, AVCodecContext* codec, bool startsFragment = false);
  // Queue only: everything handed to the muxer so far goes to disk as one
  // whole fragment, synced.
  bool writeFragment();
  // Queue only: records the failure (first one wins), drops the file and the
  // encoders, and sets the status to Failed.
  void failOnQueue(foundation::Error failure);
  // Queue only: frees the muxer and every encoder; removes the temporary file
  // when it is still there and holds no complete fragment (one that does is
  // left for the next launch to finish, and the error says so).
  void teardownOnQueue();
  // Queue only: completes the fragmented temporary, rewrites it in the
  // regular layout in its place and moves it to the path. Fails the writer
  // (keeping what holds the movie) when a step fails.
  void completeOnQueue();
  // Runs `block` on the queue and waits, inline when already on it.
  void runOnQueueAndWait(const std::function<void()>& block);
};

struct AssetWriterInput::Impl : std::enable_shared_from_this<AssetWriterInput::Impl> {
  Impl(MediaType type, foundation::Value settings) : mediaType(type), settings(std::move(settings)) {}
  ~Impl();

  const MediaType mediaType;
  const foundation::Value settings;

  mutable base::Mutex mutex;
  mutable std::condition_variable readiness;
  bool realTime GUARDED_BY(mutex) = false;
  AffineTransform transform GUARDED_BY(mutex);
  bool finished GUARDED_BY(mutex) = false;
  bool attached GUARDED_BY(mutex) = false;
  int pending GUARDED_BY(mutex) = 0;  // samples handed to the queue and not yet encoded
  MediaTime lastVideoTime GUARDED_BY(mutex) = MediaTime::invalid();
  std::weak_ptr<AssetWriter::Impl> writer GUARDED_BY(mutex);
  std::shared_ptr<dispatch::Queue> pullQueue GUARDED_BY(mutex);
  dispatch::Block pullBlock GUARDED_BY(mutex);
  bool pullScheduled GUARDED_BY(mutex) = false;

  // The writer the input was added to; null before, or once it is gone.
  std::shared_ptr<AssetWriter::Impl> owner() const EXCLUDES(mutex);
  // Samples allowed in flight before the input stops being ready.
  int pendingLimit() const { return mediaType == MediaType::kVideo ? 3 : 32; }
  bool readyLocked() const REQUIRES(mutex);
  // Finished, or the writer can no longer take samples.
  bool neverReadyAgainLocked() const REQUIRES(mutex);
  // Wakes waiters and schedules the pull block when the input is ready.
  void notify();
  void schedulePull();
  void finish();

  // The video size from the settings (0 when absent).
  int settingsWidth() const;
  int settingsHeight() const;

  // Appends from the adaptor. See AssetWriterInputPixelBufferAdaptor.
  bool appendVideo(const std::shared_ptr<PixelBuffer>& buffer, const MediaTime& time);
  // Submits `work` to the writer's queue as one pending sample, `offset`
  // from the session's start. REQUIRES: the input ready to accept (checked
  // by the caller).
  void submitLocked(const std::shared_ptr<AssetWriter::Impl>& owner, const MediaTime& offset,
                    std::function<void(AssetWriter::Impl&)> work) REQUIRES(mutex);

  // ---- Encoder, queue only ----
  // Creates the stream and opens the encoder; false with *error set when the
  // settings cannot be honoured.
  bool openEncoder(AVFormatContext* format, foundation::Error* error);
  bool encodeVideo(AssetWriter::Impl& owner, const std::shared_ptr<const PixelBuffer>& buffer, int64_t pts);
  bool encodeAudio(AssetWriter::Impl& owner, const SampleBuffer& sample, const MediaTime& sessionStart);
  // Drains the encoder and writes what is left.
  bool flushEncoder(AssetWriter::Impl& owner);
  void closeEncoder();

  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Video.
  SwsContext* scaler = nullptr;
  PixelFormat scalerFormat = PixelFormat::kBGRA32;
  std::deque<AVPacket*> heldPackets;  // waiting for their duration
  std::map<int64_t, int64_t> frameDurations;
  int64_t lastFramePts = -1;
  int64_t lastFrameDuration = 0;
  int64_t shortestFrameDuration = 0;  // the least gap between two frames so far
  int64_t framesWritten = 0;  // pictures handed to the muxer
  // Pictures made keyframes so that a fragment can start at each (time
  // stamps, oldest first); the next time one is due.
  std::deque<int64_t> fragmentKeyframes;
  int64_t nextFragmentKeyframe = -1;
  // Audio.
  SwrContext* resampler = nullptr;
  AudioFormat resamplerInput;
  AVAudioFifo* fifo = nullptr;
  std::vector<std::vector<float>> converted;
  bool audioStarted = false;
  int64_t nextWritePts = 0;   // where the next sample put in the fifo belongs
  int64_t nextEncodePts = 0;  // the time of the fifo's first sample

  bool receivePackets(AssetWriter::Impl& owner);
  bool releaseHeldPackets(AssetWriter::Impl& owner, bool flushing);
  bool configureResampler(const AudioFormat& input);
  bool pushAudio(AssetWriter::Impl& owner, float* const* planes, int64_t count, bool silence);
  bool encodeAudioFrames(AssetWriter::Impl& owner, bool flushing);
};

}  // namespace tessera::media
