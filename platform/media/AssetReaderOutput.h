// The outputs of an AssetReader, each reading one kind of sample:
//
// AssetReaderTrackOutput: one track as it is. Video comes out as pixel
// buffers in the format its settings ask for (kPixelBufferPixelFormatTypeKey:
// BGRA, or bi-planar 4:2:0 in full or video range; BGRA when absent), each
// bi-planar buffer carrying its YCbCr matrix. Audio comes out as the track's
// decoded sound, planar 32-bit float at its own rate and channel count
// (audio settings must be null).
//
// AssetReaderVideoCompositionOutput: the given video tracks blended by a
// VideoComposition (required) into one bi-planar picture per frame
// duration, from zero to the end of the longest track.
//
// AssetReaderAudioMixOutput: the given audio tracks mixed (each at its
// AudioMix volume, 1 without one) into one sound: planar float at the first
// track's rate with the most channels any track has, in runs of 1024
// frames, silence where no track has sound, up to the end of the longest.
//
// Samples are made for the caller, never shared with the reader, so
// alwaysCopiesSampleData changes nothing.
//
// Thread-safety: settings before reading starts; copyNextSampleBuffer()
// from one thread at a time per output.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::media {

class AssetReader;
class AssetTrack;
class AudioMix;
class VideoComposition;

class AssetReaderOutput {
 public:
  virtual ~AssetReaderOutput();
  AssetReaderOutput(const AssetReaderOutput&) = delete;
  AssetReaderOutput& operator=(const AssetReaderOutput&) = delete;

  MediaType mediaType() const { return mediaType_; }
  bool alwaysCopiesSampleData() const { return alwaysCopiesSampleData_.load(); }
  void setAlwaysCopiesSampleData(bool value) { alwaysCopiesSampleData_ = value; }

  // The next sample; null at the output's end, when its reader is not
  // reading, or when reading failed (the reader's status tells which).
  std::shared_ptr<SampleBuffer> copyNextSampleBuffer();

 protected:
  explicit AssetReaderOutput(MediaType mediaType) : mediaType_(mediaType) {}
  // Gets ready to read; false with *error set when the output cannot read
  // what it was given. Called once, by startReading.
  virtual bool prepare(foundation::Error* error) = 0;
  // The next sample; null at the end, or on a failure with *error set.
  virtual std::shared_ptr<SampleBuffer> readNext(foundation::Error* error) = 0;

 private:
  friend class AssetReader;
  const MediaType mediaType_;
  std::atomic<bool> alwaysCopiesSampleData_{true};
  base::Mutex readMutex_;
  std::weak_ptr<AssetReader> reader_;
  bool attached_ = false;  // guarded by the reader's mutex
  bool finished_ GUARDED_BY(readMutex_) = false;
};

class AssetReaderTrackOutput : public AssetReaderOutput {
 public:
  static std::shared_ptr<AssetReaderTrackOutput> create(std::shared_ptr<AssetTrack> track,
                                                        foundation::Value outputSettings);
  ~AssetReaderTrackOutput() override;
  const std::shared_ptr<AssetTrack>& track() const { return track_; }

 protected:
  bool prepare(foundation::Error* error) override;
  std::shared_ptr<SampleBuffer> readNext(foundation::Error* error) override;

 private:
  AssetReaderTrackOutput(std::shared_ptr<AssetTrack> track, foundation::Value outputSettings);
  struct State;
  const std::shared_ptr<AssetTrack> track_;
  const foundation::Value outputSettings_;
  std::unique_ptr<State> state_;
};

class AssetReaderVideoCompositionOutput : public AssetReaderOutput {
 public:
  static std::shared_ptr<AssetReaderVideoCompositionOutput> create(std::vector<std::shared_ptr<AssetTrack>> videoTracks,
                                                                   foundation::Value videoSettings);
  ~AssetReaderVideoCompositionOutput() override;
  std::shared_ptr<VideoComposition> videoComposition() const { return videoComposition_; }
  void setVideoComposition(std::shared_ptr<VideoComposition> videoComposition) {
    videoComposition_ = std::move(videoComposition);
  }

 protected:
  bool prepare(foundation::Error* error) override;
  std::shared_ptr<SampleBuffer> readNext(foundation::Error* error) override;

 private:
  AssetReaderVideoCompositionOutput(std::vector<std::shared_ptr<AssetTrack>> videoTracks,
                                    foundation::Value videoSettings);
  struct State;
  const std::vector<std::shared_ptr<AssetTrack>> videoTracks_;
  const foundation::Value videoSettings_;
  std::shared_ptr<VideoComposition> videoComposition_;
  std::unique_ptr<State> state_;
};

class AssetReaderAudioMixOutput : public AssetReaderOutput {
 public:
  static std::shared_ptr<AssetReaderAudioMixOutput> create(std::vector<std::shared_ptr<AssetTrack>> audioTracks,
                                                           foundation::Value audioSettings);
  ~AssetReaderAudioMixOutput() override;
  std::shared_ptr<AudioMix> audioMix() const { return audioMix_; }
  void setAudioMix(std::shared_ptr<AudioMix> audioMix) { audioMix_ = std::move(audioMix); }

 protected:
  bool prepare(foundation::Error* error) override;
  std::shared_ptr<SampleBuffer> readNext(foundation::Error* error) override;

 private:
  AssetReaderAudioMixOutput(std::vector<std::shared_ptr<AssetTrack>> audioTracks, foundation::Value audioSettings);
  struct State;
  const std::vector<std::shared_ptr<AssetTrack>> audioTracks_;
  const foundation::Value audioSettings_;
  std::shared_ptr<AudioMix> audioMix_;
  std::unique_ptr<State> state_;
};

}  // namespace tessera::media
