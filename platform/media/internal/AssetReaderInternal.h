// Private to the reading side (Asset, Composition, AssetReader and its
// outputs, PlayerItem): decoding one stream of a movie file with FFmpeg,
// turning decoded pictures into pixel buffers and decoded sound into planar
// float samples, and reading a track's segments in order on the track's own
// time line.
//
// Thread-safety: none of these classes is shared; each belongs to the one
// output (or player-item output) that uses it, which serialises its calls.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/media/Asset.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

extern "C" {
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;
}

namespace tessera::media {

inline constexpr const char* kAssetReaderErrorDomain = "tessera.media.AssetReader";
enum AssetReaderErrorCode : int64_t {
  kAssetReaderFileError = 1,        // the file cannot be opened or is no movie
  kAssetReaderDecodeError = 2,      // a stream cannot be decoded
  kAssetReaderInvalidSetupError = 3,  // outputs that cannot read what they were given
};

foundation::Error assetReaderError(AssetReaderErrorCode code, const std::string& description,
                                   const std::string& path = std::string());

// Keeps FFmpeg's own console lines to errors, once per process.
void quietMediaLibraryLogs();

// Opens `path` as a QuickTime or MPEG-4 movie (and nothing else: an image
// or a sound file is no movie here) and reads its stream facts. Returns
// null with *error set on failure.
AVFormatContext* openMovieFile(const std::string& path, foundation::Error* error);

using TrackSegment = AssetTrackSegment;

// Decodes one stream of a file, in decoding order.
class StreamDecoder {
 public:
  static std::unique_ptr<StreamDecoder> open(const std::string& path, int streamIndex, foundation::Error* error);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Moves to the key frame at or before `time` (stream time line).
  bool seek(const MediaTime& time);
  // The next decoded frame, valid until the next call; null at the end of
  // the stream, or on a failure (then *error is set).
  const AVFrame* nextFrame(foundation::Error* error);
  // The stream time of a frame.
  MediaTime timeOf(const AVFrame* frame) const;
  const AVCodecContext* codec() const { return codec_; }

 private:
  StreamDecoder() = default;

  std::string path_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = 0;
  int timeBaseNum_ = 1;
  int timeBaseDen_ = 1;
  bool draining_ = false;
};

// Turns decoded pictures into pixel buffers of one format and size.
class FrameConverter {
 public:
  FrameConverter() = default;
  ~FrameConverter();
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

  // The frame as a buffer of `format`, scaled to width x height (the
  // frame's own size when zero). Bi-planar results get the range of their
  // format and the YCbCr-matrix attachment of the source. Null when the
  // frame cannot be converted.
  std::shared_ptr<PixelBuffer> convert(const AVFrame* frame, PixelFormat format, int width = 0, int height = 0);

 private:
  SwsContext* scaler_ = nullptr;
  int sourceFormat_ = -1, sourceWidth_ = 0, sourceHeight_ = 0;
  PixelFormat format_ = PixelFormat::kBGRA32;
  int width_ = 0, height_ = 0;
  bool sourceFullRange_ = false;
  bool source709_ = false;
  std::shared_ptr<PixelBufferPool> pool_;
};

// Decoded sound as planar floats.
struct AudioChunk {
  MediaTime time;  // of the first sample
  int sampleRate = 0;
  std::vector<std::vector<float>> planes;  // one per channel, equally long

  int64_t frameCount() const { return planes.empty() ? 0 : static_cast<int64_t>(planes[0].size()); }
};

// Turns decoded sound into planar floats at a fixed rate and channel count
// (the source's own when zero).
class AudioConverter {
 public:
  AudioConverter(int sampleRate = 0, int channels = 0) : wantedRate_(sampleRate), wantedChannels_(channels) {}
  ~AudioConverter();
  AudioConverter(const AudioConverter&) = delete;
  AudioConverter& operator=(const AudioConverter&) = delete;

  // False when the frame cannot be converted.
  bool convert(const AVFrame* frame, AudioChunk* chunk);

 private:
  int wantedRate_;
  int wantedChannels_;
  SwrContext* resampler_ = nullptr;
  int inFormat_ = -1, inRate_ = 0, inChannels_ = 0;
};

// A track's samples in order, each on the track's time line, segment after
// segment: pictures trimmed to their segment (the picture showing at a
// segment's start included), sound cut to the sample.
class SegmentReader {
 public:
  struct Picture {
    const AVFrame* frame = nullptr;  // valid until the next call
    MediaTime time;
    size_t segment = 0;
  };

  explicit SegmentReader(std::vector<TrackSegment> segments) : segments_(std::move(segments)) {}
  ~SegmentReader();

  // The next picture; none at the end (or on a failure: *error set).
  std::optional<Picture> nextPicture(foundation::Error* error);
  // The next run of sound, converted by `converter`; false at the end (or
  // on a failure: *error set).
  bool nextSound(AudioConverter& converter, AudioChunk* chunk, foundation::Error* error);

  const std::vector<TrackSegment>& segments() const { return segments_; }

 private:
  // Opens the decoder of segments_[current_] (positioned at its start);
  // false when none is left or on failure.
  bool openSegment(foundation::Error* error);
  // Lets go of the current segment's decoder and moves to the next segment.
  void closeSegment();

  struct Pending {
    AVFrame* frame;
    MediaTime time;
    size_t segment;
  };

  std::vector<TrackSegment> segments_;
  size_t current_ = 0;
  std::unique_ptr<StreamDecoder> decoder_;
  AVFrame* held_ = nullptr;      // a picture kept back: the one showing at the segment's start
  AVFrame* returned_ = nullptr;  // the picture handed out last
  std::deque<Pending> pending_;  // pictures found, not yet handed out
};

}  // namespace tessera::media
