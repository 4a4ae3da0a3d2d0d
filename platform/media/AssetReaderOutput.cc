/*
 * Produces the samples of a reader in three ways: one track decoded as it is, several video tracks
 * composed into frames, or several audio tracks mixed into buffers. The reader calls prepare()
 * once on starting, which checks the setup and builds a State; copyNextSampleBuffer then calls the
 * output's readNext for each sample. Every State pulls decoded media from a SegmentReader per
 * track and converts it to the wanted form. A null from readNext means the end when no error is
 * set, and a failure otherwise.
 */
#include "platform/media/AssetReaderOutput.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/media/Asset.h"
#include "platform/media/AssetReader.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/AudioMix.h"
#include "platform/media/VideoComposition.h"
#include "platform/media/internal/AssetReaderInternal.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tessera::media {

using foundation::Error;
using foundation::Value;

namespace {

// At 44100 Hz a full buffer lasts about 23 ms.
constexpr int64_t kMixFramesPerBuffer = 1024;

// Returns false in every case, so a prepare() can report and leave in one statement.
bool refuse(Error* error, const std::string& why) {
  if (error) *error = assetReaderError(kAssetReaderInvalidSetupError, why);
  return false;
}

// The pixel format asked for by video settings; `fallback` when none is.
bool pixelFormatOf(const Value& settings, PixelFormat fallback, PixelFormat* format, Error* error) {
  const Value& asked = settings[kPixelBufferPixelFormatTypeKey];
  // Only a missing setting picks the fallback; a present but unknown code is refused below.
  if (asked.isNull()) {
    *format = fallback;
    return true;
  }
  const int64_t code = asked.asInt64();
  for (PixelFormat known : {PixelFormat::kBGRA32, PixelFormat::kYUV420BiPlanarFullRange,
                            PixelFormat::kYUV420BiPlanarVideoRange}) {
    if (code == static_cast<int64_t>(known)) {
      *format = known;
      return true;
    }
  }
  return refuse(error, "Unsupported pixel format for reading");
}

// Copies each channel's plane into its own buffer of the sample. The planes must hold no more than
// chunk.frameCount() floats each, as that sizes the buffers.
std::shared_ptr<SampleBuffer> audioSampleOf(const AudioChunk& chunk) {
  AudioFormat format{static_cast<double>(chunk.sampleRate), static_cast<int>(chunk.planes.size()),
                     AudioSampleFormat::kFloat32, false};
  std::shared_ptr<SampleBuffer> sample = SampleBuffer::createAudio(format, chunk.frameCount(), chunk.time);
  if (!sample) return nullptr;
  for (size_t c = 0; c < chunk.planes.size(); ++c) {
    std::memcpy(sample->bufferData(c), chunk.planes[c].data(), chunk.planes[c].size() * sizeof(float));
  }
  return sample;
}

}  // namespace

// ---- AssetReaderOutput ----

AssetReaderOutput::~AssetReaderOutput() = default;

std::shared_ptr<SampleBuffer> AssetReaderOutput::copyNextSampleBuffer() {
  // The reader owns its outputs, so the link back is weak to avoid a cycle. The locked pointer
  // keeps the reader alive during this call.
  std::shared_ptr<AssetReader> reader = reader_.lock();
  if (!reader || reader->status() != AssetReaderStatus::Reading) return nullptr;
  // Lets one thread decode at a time, as readNext changes the decoding state. It is taken before
  // the reader's own mutex, which outputFinished and fail lock; keep that order.
  base::MutexLock lock(readMutex_);
  if (finished_) return nullptr;
  Error error;
  std::shared_ptr<SampleBuffer> sample = readNext(&error);
  // The status is checked again because decoding takes time: a sample finished after cancelReading
  // is dropped.
  if (sample) return reader->status() == AssetReaderStatus::Reading ? sample : nullptr;
  if (error.isSet()) {
    reader->fail(error);
    return nullptr;
  }
  // Set before reporting, so that further calls return above and the reader counts this output
  // just once.
  finished_ = true;
  reader->outputFinished();
  return nullptr;
}

// ---- AssetReaderTrackOutput ----

struct AssetReaderTrackOutput::State {
  explicit State(std::vector<AssetTrackSegment> segments) : reader(std::move(segments)) {}
  SegmentReader reader;
  FrameConverter pictures;
  AudioConverter sound;
  PixelFormat format = PixelFormat::kBGRA32;
};

// A null track is accepted here, with video as a placeholder type, and refused later by prepare().
AssetReaderTrackOutput::AssetReaderTrackOutput(std::shared_ptr<AssetTrack> track, Value outputSettings)
    : AssetReaderOutput(track ? track->mediaType() : MediaType::kVideo),
      track_(std::move(track)),
      outputSettings_(std::move(outputSettings)) {}

AssetReaderTrackOutput::~AssetReaderTrackOutput() = default;

std::shared_ptr<AssetReaderTrackOutput> AssetReaderTrackOutput::create(std::shared_ptr<AssetTrack> track,
                                                                       Value outputSettings) {
  return std::shared_ptr<AssetReaderTrackOutput>(new AssetReaderTrackOutput(std::move(track), std::move(outputSettings)));
}

// Builds the state aside and stores it only after the settings pass, so a refused setup leaves
// state_ as it was.
bool AssetReaderTrackOutput::prepare(Error* error) {
  if (!track_) return refuse(error, "A track output has no track");
  auto state = std::make_unique<State>(track_->segments());
  if (track_->mediaType() == MediaType::kVideo) {
    if (!pixelFormatOf(outputSettings_, PixelFormat::kBGRA32, &state->format, error)) return false;
  } else if (!outputSettings_.isNull()) {
    return refuse(error, "Audio is read as it is decoded: no audio settings are taken");
  }
  state_ = std::move(state);
  return true;
}

// Relies on state_ from prepare(): the reader turns Reading only after every output was prepared,
// and copyNextSampleBuffer checks for that.
std::shared_ptr<SampleBuffer> AssetReaderTrackOutput::readNext(Error* error) {
  if (track_->mediaType() == MediaType::kVideo) {
    std::optional<SegmentReader::Picture> picture = state_->reader.nextPicture(error);
    if (!picture) return nullptr;
    std::shared_ptr<PixelBuffer> buffer = state_->pictures.convert(picture->frame, state_->format);
    if (!buffer) {
      *error = assetReaderError(kAssetReaderDecodeError, "Cannot convert a picture of the track");
      return nullptr;
    }
    return SampleBuffer::createVideo(std::move(buffer), picture->time);
  }
  AudioChunk chunk;
  // A chunk may come out empty without the track being at its end. Returning null for it would be
  // taken as the end, so the loop reads on.
  while (state_->reader.nextSound(state_->sound, &chunk, error)) {
    if (chunk.frameCount() > 0) return audioSampleOf(chunk);
  }
  return nullptr;
}

// ---- AssetReaderVideoCompositionOutput ----

namespace {

// One track of a video composition: its pictures in order, with the one
// showing at the time being composed.
struct Layer {
  int32_t trackID = 0;
  std::vector<AssetTrackSegment> segments;
  std::unique_ptr<SegmentReader> reader;
  FrameConverter converter;
  // The layer owns both frames. `next` is a picture read ahead, needed because only the start of
  // the following picture tells how long `current` shows.
  AVFrame* current = nullptr;
  size_t currentSegment = 0;
  AVFrame* next = nullptr;
  MediaTime nextTime;
  size_t nextSegment = 0;
  bool ended = false;

  ~Layer() {
    av_frame_free(&current);
    av_frame_free(&next);
  }

  // The picture of this track showing at `time`, or null when the track
  // has none there (a gap, or its end). False on a failure.
  bool pictureAt(const MediaTime& time, const AVFrame** picture, Error* error) {
    *picture = nullptr;
    // Moves forward to the last picture that starts at or before `time`. With pictures at 0, 0.5
    // and 1.0 s and a time of 0.7 s, the first two pass through `current` and the third waits in
    // `next`. Passed pictures are freed, so times must not go backwards between calls.
    while (!ended) {
      if (!next) {
        Error failure;
        std::optional<SegmentReader::Picture> found = reader->nextPicture(&failure);
        if (failure.isSet()) {
          *error = failure;
          return false;
        }
        if (!found) {
          ended = true;
          break;
        }
        // Takes a reference of its own, so the picture stays valid while the reader goes on
        // decoding.
        next = av_frame_clone(found->frame);
        nextTime = found->time;
        nextSegment = found->segment;
      }
      if (nextTime > time) break;
      av_frame_free(&current);
      current = next;
      currentSegment = nextSegment;
      // Ownership has moved to `current`; leaving the pointer here would free the frame twice.
      next = nullptr;
    }
    // A picture shows only inside its own segment, start included and end excluded. With segments
    // over 0-2 s and 3-5 s, 2.5 s matches none, and at 3.0 s a leftover picture of the first
    // segment is not shown. This keeps a last picture from lingering through a gap.
    for (size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].targetStart <= time && time < segments[i].targetEnd()) {
        if (current && currentSegment == i) *picture = current;
        break;
      }
    }
    return true;
  }
};

// destination = destination * (1 - opacity) + source * opacity, plane by plane.
void blendInto(PixelBuffer& destination, const PixelBuffer& source, float opacity) {
  // Both buffers must share format and size, since the loops take their bounds from the
  // destination alone. Row strides may differ, as each side uses its own.
  const float a = std::clamp(opacity, 0.0f, 1.0f);
  for (size_t p = 0; p < destination.planeCount(); ++p) {
    // The first plane has one luma byte per pixel, the second a pair of chroma bytes: a plane 1
    // width of 320 means 640 bytes. This holds for the bi-planar formats only, which prepare()
    // enforces.
    const size_t rowBytes = static_cast<size_t>(destination.widthOfPlane(p)) * (p == 0 ? 1 : 2);
    for (int y = 0; y < destination.heightOfPlane(p); ++y) {
      uint8_t* d = destination.baseAddressOfPlane(p) + destination.bytesPerRowOfPlane(p) * static_cast<size_t>(y);
      const uint8_t* s = source.baseAddressOfPlane(p) + source.bytesPerRowOfPlane(p) * static_cast<size_t>(y);
      if (a >= 1.0f) {
        std::memcpy(d, s, rowBytes);
        continue;
      }
      // Worked on bytes: 100 under 200 at opacity 0.25 gives 100 + 100 * 0.25 = 125. The
      // difference is an int, so a darker source gives a negative step instead of wrapping.
      for (size_t x = 0; x < rowBytes; ++x) d[x] = static_cast<uint8_t>(std::lround(d[x] + (s[x] - d[x]) * a));
    }
  }
}

}  // namespace

// What one reading of the composition needs. frameIndex is the only clock: each frame's time is
// derived from it, and reading stops at `end`.
struct AssetReaderVideoCompositionOutput::State {
  VideoComposition composition;
  PixelFormat format = PixelFormat::kYUV420BiPlanarFullRange;
  int width = 0, height = 0;
  MediaTime end;
  int64_t frameIndex = 0;
  std::vector<std::unique_ptr<Layer>> layers;
  std::shared_ptr<PixelBufferPool> pool;
};

AssetReaderVideoCompositionOutput::AssetReaderVideoCompositionOutput(std::vector<std::shared_ptr<AssetTrack>> videoTracks,
                                                                     Value videoSettings)
    : AssetReaderOutput(MediaType::kVideo), videoTracks_(std::move(videoTracks)), videoSettings_(std::move(videoSettings)) {}

AssetReaderVideoCompositionOutput::~AssetReaderVideoCompositionOutput() = default;

std::shared_ptr<AssetReaderVideoCompositionOutput> AssetReaderVideoCompositionOutput::create(
    std::vector<std::shared_ptr<AssetTrack>> videoTracks, Value videoSettings) {
  return std::shared_ptr<AssetReaderVideoCompositionOutput>(
      new AssetReaderVideoCompositionOutput(std::move(videoTracks), std::move(videoSettings)));
}

// Checks the composition and settings, then gives each track a Layer with its own reader. The
// state is stored last, so any refusal leaves state_ untouched.
bool AssetReaderVideoCompositionOutput::prepare(Error* error) {
  if (!videoComposition_) return refuse(error, "A video-composition output has no video composition");
  auto state = std::make_unique<State>();
  state->composition = *videoComposition_;
  if (!pixelFormatOf(videoSettings_, PixelFormat::kYUV420BiPlanarFullRange, &state->format, error)) return false;
  if (!isBiPlanarYUV(state->format)) return refuse(error, "Composed video comes out as bi-planar 4:2:0 only");
  const VideoComposition& composition = state->composition;
  // Rounds to whole pixels, halves upwards: a width of 853 at scale 0.5 is 426.5 and becomes 427.
  state->width = static_cast<int>(std::lround(composition.renderWidth() * composition.renderScale()));
  state->height = static_cast<int>(std::lround(composition.renderHeight() * composition.renderScale()));
  state->pool = PixelBufferPool::create(state->format, state->width, state->height);
  if (!state->pool) return refuse(error, "The video composition's render size is empty");
  // readNext steps through time by this duration; with zero it would stay at the start and never
  // reach the end.
  if (!composition.frameDuration().isNumeric() || composition.frameDuration() <= MediaTime::zero()) {
    return refuse(error, "The video composition's frame duration is not a positive time");
  }
  state->end = MediaTime::zero();
  for (const auto& track : videoTracks_) {
    if (!track || track->mediaType() != MediaType::kVideo) return refuse(error, "A composed track is not a video track");
    auto layer = std::make_unique<Layer>();
    layer->trackID = track->trackID();
    layer->segments = track->segments();
    // The reader gets the same list in the same order, because pictureAt compares the segment
    // number of a picture with an index into layer->segments.
    layer->reader = std::make_unique<SegmentReader>(layer->segments);
    // The longest track sets the length, whatever the instructions cover. Without tracks it stays
    // zero and the first read is the end.
    state->end = std::max(state->end, track->duration());
    state->layers.push_back(std::move(layer));
  }
  state_ = std::move(state);
  return true;
}

std::shared_ptr<SampleBuffer> AssetReaderVideoCompositionOutput::readNext(Error* error) {
  State& state = *state_;
  const MediaTime& step = state.composition.frameDuration();
  // Multiplied from the index rather than summed, so no rounding builds up: frame 3 of 1001/30000
  // s is at exactly 3003/30000 s.
  const MediaTime time = MediaTime::make(step.value * state.frameIndex, step.timescale);
  // The end is excluded: 1 s at 1/30 s per frame gives the 30 frames 0 to 29.
  if (time >= state.end) return nullptr;
  ++state.frameIndex;

  std::shared_ptr<PixelBuffer> picture = state.pool->createPixelBuffer();
  const bool full = state.format == PixelFormat::kYUV420BiPlanarFullRange;
  // Starts from black, which is luma 0 in full range and 16 in video range, with neutral chroma
  // 128. Pooled memory may hold an earlier picture, and gaps or partial opacity let this
  // background show.
  std::memset(picture->baseAddressOfPlane(0), full ? 0 : 16, picture->bytesPerRowOfPlane(0) * picture->heightOfPlane(0));
  std::memset(picture->baseAddressOfPlane(1), 128, picture->bytesPerRowOfPlane(1) * picture->heightOfPlane(1));
  std::string matrix = kYCbCrMatrixITU_R_601_4;

  const VideoCompositionInstruction* instruction = nullptr;
  // The first instruction covering the time wins if several overlap. Without one the frame stays
  // black.
  for (const VideoCompositionInstruction& candidate : state.composition.instructions()) {
    if (candidate.start <= time && time < candidate.start + candidate.duration) {
      instruction = &candidate;
      break;
    }
  }
  if (instruction) {
    const auto& layers = instruction->layerInstructions;
    // Walks from last to first, so the first layer instruction is painted last and lies on top.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
      auto found = std::find_if(state.layers.begin(), state.layers.end(),
                                [&](const std::unique_ptr<Layer>& layer) { return layer->trackID == it->trackID; });
      if (found == state.layers.end()) continue;
      Layer& layer = **found;
      const AVFrame* frame = nullptr;
      // Only layers named by the instruction move forward. One left out for a while catches up
      // here, decoding and dropping the pictures in between.
      if (!layer.pictureAt(time, &frame, error)) return nullptr;
      if (!frame) continue;
      // Converting to the render size and format gives blendInto two buffers of the same layout.
      std::shared_ptr<PixelBuffer> scaled = layer.converter.convert(frame, state.format, state.width, state.height);
      if (!scaled) continue;
      blendInto(*picture, *scaled, it->opacity);
      // The picture has one matrix tag, so the topmost layer drawn decides it; an empty frame
      // keeps the default above.
      matrix = scaled->attachment(kYCbCrMatrixAttachment);
    }
  }
  picture->setAttachment(kYCbCrMatrixAttachment, matrix);
  return SampleBuffer::createVideo(std::move(picture), time, step);
}

// ---- AssetReaderAudioMixOutput ----

namespace {

// One track's share of the mix. Decoded sound waits in fifo until the mix reaches it, because
// decoded runs and mix buffers differ in length. Positions count frames at the mix rate from the
// start of the mix.
struct MixTrack {
  std::unique_ptr<SegmentReader> reader;
  std::unique_ptr<AudioConverter> converter;
  float volume = 1.0f;
  std::vector<std::vector<float>> fifo;  // one plane per channel
  int64_t fifoStart = 0;                 // the mix position of fifo's first sample
  bool ended = false;

  // Needs at least one plane in fifo; prepare() provides that, as the channel count starts at 1.
  int64_t fifoEnd() const { return fifoStart + static_cast<int64_t>(fifo[0].size()); }

  // Reads until the fifo reaches `until` (mix positions) or the track ends,
  // placing each run at its time: gaps become silence, overlaps are dropped.
  bool fill(int64_t until, int64_t end, int rate, Error* error) {
    while (!ended && fifoEnd() < until) {
      AudioChunk chunk;
      Error failure;
      if (!reader->nextSound(*converter, &chunk, &failure)) {
        if (failure.isSet()) {
          *error = failure;
          return false;
        }
        ended = true;
        break;
      }
      // Rounds to the nearest frame: 0.5 s at 44100 Hz is position 22050.
      const int64_t at = std::llround(chunk.time.seconds() * rate);
      if (at >= end) continue;  // beyond the mix: nothing of it is heard
      if (at > fifoEnd()) {
        for (auto& plane : fifo) plane.resize(plane.size() + static_cast<size_t>(at - fifoEnd()), 0.0f);
      }
      // Frames the fifo already covers are left out. If it ends at 1000 and a run of 300 starts at
      // 900, the first 100 are skipped and 200 are added; a run lying wholly before the end adds
      // nothing.
      const int64_t skip = std::max<int64_t>(0, fifoEnd() - at);
      if (skip >= chunk.frameCount()) continue;
      for (size_t c = 0; c < fifo.size(); ++c) {
        fifo[c].insert(fifo[c].end(), chunk.planes[c].begin() + skip, chunk.planes[c].end());
      }
    }
    return true;
  }
};

}  // namespace

// position and end are frame counts at `rate`; position is the first frame not yet handed out.
struct AssetReaderAudioMixOutput::State {
  int rate = 44100;
  int channels = 1;
  int64_t position = 0;
  int64_t end = 0;
  std::vector<MixTrack> tracks;
};

AssetReaderAudioMixOutput::AssetReaderAudioMixOutput(std::vector<std::shared_ptr<AssetTrack>> audioTracks,
                                                     Value audioSettings)
    : AssetReaderOutput(MediaType::kAudio), audioTracks_(std::move(audioTracks)), audioSettings_(std::move(audioSettings)) {}

AssetReaderAudioMixOutput::~AssetReaderAudioMixOutput() = default;

std::shared_ptr<AssetReaderAudioMixOutput> AssetReaderAudioMixOutput::create(std::vector<std::shared_ptr<AssetTrack>> audioTracks,
                                                                             Value audioSettings) {
  return std::shared_ptr<AssetReaderAudioMixOutput>(
      new AssetReaderAudioMixOutput(std::move(audioTracks), std::move(audioSettings)));
}

// Settles one rate and channel count for the whole mix before making any converter, since each
// converter must deliver that same layout.
bool AssetReaderAudioMixOutput::prepare(Error* error) {
  if (!audioSettings_.isNull()) return refuse(error, "Mixed audio is read as it is mixed: no audio settings are taken");
  if (audioTracks_.empty()) return refuse(error, "An audio-mix output has no tracks");
  auto state = std::make_unique<State>();
  // The first track sets the rate and the others are converted to it; 44100 stays when its rate is
  // unknown.
  if (audioTracks_[0] && audioTracks_[0]->format().sampleRate > 0) state->rate = audioTracks_[0]->format().sampleRate;
  MediaTime longest = MediaTime::zero();
  for (const auto& track : audioTracks_) {
    if (!track || track->mediaType() != MediaType::kAudio) return refuse(error, "A mixed track is not an audio track");
    // The widest track decides: mono mixed with stereo gives two channels.
    state->channels = std::max(state->channels, track->format().channelCount);
    longest = std::max(longest, track->duration());
  }
  // Rounded up so that a part of a frame at the end is kept: 44100.4 frames become 44101.
  state->end = static_cast<int64_t>(std::ceil(longest.seconds() * state->rate));
  for (const auto& track : audioTracks_) {
    MixTrack mixed;
    mixed.reader = std::make_unique<SegmentReader>(track->segments());
    mixed.converter = std::make_unique<AudioConverter>(state->rate, state->channels);
    // Read once here, so the volume is constant for the whole reading. Without a mix the track
    // plays unchanged.
    mixed.volume = audioMix_ ? audioMix_->volumeOfTrack(track->trackID()) : 1.0f;
    mixed.fifo.assign(static_cast<size_t>(state->channels), {});
    state->tracks.push_back(std::move(mixed));
  }
  state_ = std::move(state);
  return true;
}

std::shared_ptr<SampleBuffer> AssetReaderAudioMixOutput::readNext(Error* error) {
  State& state = *state_;
  if (state.position >= state.end) return nullptr;
  // The last buffer may be shorter: 44100 frames give 43 buffers of 1024 and one of 68.
  const int64_t count = std::min(kMixFramesPerBuffer, state.end - state.position);
  AudioChunk mixed;
  mixed.sampleRate = state.rate;
  mixed.time = MediaTime::make(state.position, state.rate);
  mixed.planes.assign(static_cast<size_t>(state.channels), std::vector<float>(static_cast<size_t>(count), 0.0f));
  for (MixTrack& track : state.tracks) {
    // On a failure the half-mixed buffer is dropped and the position stays; copyNextSampleBuffer
    // then fails the reader with this error.
    if (!track.fill(state.position + count, state.end, state.rate, error)) return nullptr;
    for (size_t c = 0; c < mixed.planes.size(); ++c) {
      const std::vector<float>& source = track.fifo[c];
      for (int64_t i = 0; i < count; ++i) {
        // Turns a mix position into an index of the fifo. The bounds test lets a track that has
        // run out add nothing, while the others play on.
        const int64_t at = state.position + i - track.fifoStart;
        if (at >= 0 && at < static_cast<int64_t>(source.size())) mixed.planes[c][static_cast<size_t>(i)] += track.volume * source[static_cast<size_t>(at)];
      }
    }
    // Limited to what the fifo holds, as an ended track may have less than a full buffer: with 300
    // frames left of 1024 wanted, 300 are used.
    const int64_t used = std::clamp<int64_t>(state.position + count - track.fifoStart, 0, static_cast<int64_t>(track.fifo[0].size()));
    for (auto& plane : track.fifo) plane.erase(plane.begin(), plane.begin() + used);
    track.fifoStart += used;
  }
  state.position += count;
  return audioSampleOf(mixed);
}

}  // namespace tessera::media
