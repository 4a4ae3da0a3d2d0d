/*
 * Reads movie tracks through FFmpeg and turns them into pixel buffers and float sound on a target
 * timeline. SegmentReader walks a list of track segments, opening a StreamDecoder for each in
 * turn, dropping what lies outside the segment and shifting the times of the rest. StreamDecoder
 * pulls packets and frames of a single stream; FrameConverter and AudioConverter change the
 * decoded frames' format and keep their scaler or resampler until the input changes. Reads report
 * the end and a failure by the same empty result, so callers must look at the error to tell them
 * apart.
 */
#include "platform/media/internal/AssetReaderInternal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <mutex>

#include "platform/media/internal/AVError.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tessera::media {

using foundation::Error;
using foundation::Value;

namespace {

// Leaves the error alone when the caller passed null. Functions that return pointers ignore the
// false.
bool fail(Error* error, Error value) {
  if (error) *error = std::move(value);
  return false;
}

// Full-range bytes from video-range ones and back, for the planes of
// bi-planar buffers: the scaler converts layouts, these the range.
struct RangeTables {
  // Video-range luma runs from 16 to 235 and chroma from 16 to 240 around 128. So lumaToFull maps
  // 16 to 0 and 235 to 255, and lumaToVideo maps 255 back to 235. Chroma 240 comes to 255.5,
  // rounds to 256 and is clamped to 255, which is why the clamp is needed even for legal input.
  std::array<uint8_t, 256> lumaToFull, chromaToFull, lumaToVideo, chromaToVideo;
  RangeTables() {
    auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    for (int v = 0; v < 256; ++v) {
      lumaToFull[v] = clamp((v - 16) * 255.0 / 219.0);
      chromaToFull[v] = clamp((v - 128) * 255.0 / 224.0 + 128.0);
      lumaToVideo[v] = clamp(v * 219.0 / 255.0 + 16.0);
      chromaToVideo[v] = clamp((v - 128) * 224.0 / 255.0 + 128.0);
    }
  }
};

// Built on first use; C++ makes the initialization of a local static thread-safe.
const RangeTables& rangeTables() {
  static const RangeTables tables;
  return tables;
}

// `width` counts bytes, so an interleaved chroma plane passes twice its width in pixels. Padding
// after each row is left untouched.
void remapPlane(uint8_t* base, size_t stride, int width, int height, const std::array<uint8_t, 256>& table) {
  for (int y = 0; y < height; ++y) {
    uint8_t* row = base + stride * static_cast<size_t>(y);
    for (int x = 0; x < width; ++x) row[x] = table[row[x]];
  }
}

// The range-neutral form of the JPEG ("full range") pixel formats, so the
// scaler converts layouts only and the range stays ours to handle.
AVPixelFormat withoutImplicitRange(AVPixelFormat format, bool* fullRange) {
  // *fullRange is only ever set, never cleared, so a range already learned from the frame's own
  // color_range survives.
  switch (format) {
    case AV_PIX_FMT_YUVJ420P: *fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: *fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: *fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: *fullRange = true; return AV_PIX_FMT_YUV440P;
    default: return format;
  }
}

// Ticks of num/den seconds each become an exact fraction: 2 ticks of 1001/30000 give 2002/30000.
MediaTime mediaTime(int64_t ticks, int num, int den) {
  if (den <= 0) return MediaTime::invalid();
  if (num == 1) return MediaTime::make(ticks, den);
  return MediaTime::make(ticks * num, den);
}

}  // namespace

Error assetReaderError(AssetReaderErrorCode code, const std::string& description, const std::string& path) {
  Value info = Value::dictionary({{foundation::kLocalizedDescriptionKey, description}});
  if (!path.empty()) info.set(foundation::kFilePathErrorKey, path);
  return Error(kAssetReaderErrorDomain, code, info);
}

void quietMediaLibraryLogs() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only makes the log quieter: a stricter level chosen by the application stays. The level is
    // process-wide, and setting it once leaves later changes by the application in force.
    if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
  });
}

// The caller owns the result and closes it with avformat_close_input. When opening itself fails,
// FFmpeg has already freed the context; after that point a failure must close it here.
AVFormatContext* openMovieFile(const std::string& path, Error* error) {
  quietMediaLibraryLogs();
  AVFormatContext* format = nullptr;
  // Probing would take any file FFmpeg can read (a PNG is a one-frame
  // video to it); the movie demuxer takes only movies.
  int result = avformat_open_input(&format, path.c_str(), av_find_input_format("mov"), nullptr);
  if (result < 0) {
    fail(error, assetReaderError(kAssetReaderFileError, "Cannot open the movie: " + avErrorText(result), path));
    return nullptr;
  }
  result = avformat_find_stream_info(format, nullptr);
  if (result < 0) {
    avformat_close_input(&format);
    fail(error, assetReaderError(kAssetReaderFileError, "Cannot read the movie's tracks: " + avErrorText(result), path));
    return nullptr;
  }
  return format;
}

// ---- StreamDecoder ----

std::unique_ptr<StreamDecoder> StreamDecoder::open(const std::string& path, int streamIndex, Error* error) {
  // Owned from the start, so each early return below frees whatever has been opened so far through
  // the destructor.
  std::unique_ptr<StreamDecoder> decoder(new StreamDecoder());
  decoder->path_ = path;
  decoder->format_ = openMovieFile(path, error);
  if (!decoder->format_) return nullptr;
  if (streamIndex < 0 || static_cast<unsigned>(streamIndex) >= decoder->format_->nb_streams) {
    fail(error, assetReaderError(kAssetReaderFileError, "The movie has no such track", path));
    return nullptr;
  }
  for (unsigned i = 0; i < decoder->format_->nb_streams; ++i) {
    // Tells the demuxer to skip the other streams, which spares reading packets that nextFrame
    // would throw away.
    if (static_cast<int>(i) != streamIndex) decoder->format_->streams[i]->discard = AVDISCARD_ALL;
  }
  AVStream* stream = decoder->format_->streams[streamIndex];
  const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
  decoder->codec_ = codec ? avcodec_alloc_context3(codec) : nullptr;
  if (!decoder->codec_ || avcodec_parameters_to_context(decoder->codec_, stream->codecpar) < 0) {
    fail(error, assetReaderError(kAssetReaderDecodeError, "No decoder for the movie's track", path));
    return nullptr;
  }
  // Gives the decoder the unit of the packets' time stamps, which the codec parameters do not
  // carry.
  decoder->codec_->pkt_timebase = stream->time_base;
  int result = avcodec_open2(decoder->codec_, codec, nullptr);
  if (result < 0) {
    fail(error, assetReaderError(kAssetReaderDecodeError, "Cannot open the track's decoder: " + avErrorText(result), path));
    return nullptr;
  }
  decoder->packet_ = av_packet_alloc();
  decoder->frame_ = av_frame_alloc();
  decoder->stream_ = streamIndex;
  decoder->timeBaseNum_ = stream->time_base.num;
  decoder->timeBaseDen_ = stream->time_base.den;
  return decoder;
}

StreamDecoder::~StreamDecoder() {
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&codec_);
  if (format_) avformat_close_input(&format_);
}

bool StreamDecoder::seek(const MediaTime& time) {
  if (!time.isNumeric() || timeBaseNum_ <= 0) return false;
  // Seconds become stream ticks, rounded down: 1.5 s in a 1/600 time base is tick 900. The
  // backward flag then lands on a key frame at or before it, so frames earlier than `time` still
  // come out and the caller has to drop them.
  const int64_t target = static_cast<int64_t>(std::floor(time.seconds() * timeBaseDen_ / timeBaseNum_));
  if (av_seek_frame(format_, stream_, target, AVSEEK_FLAG_BACKWARD) < 0) return false;
  // Drops frames buffered from the old position. It also ends a drain, so the decoder accepts
  // packets again even after the end was reached; draining_ must be reset along with it.
  avcodec_flush_buffers(codec_);
  draining_ = false;
  return true;
}

// Asks the decoder for a frame first and feeds it one more packet only when it has none ready. The
// frame returned belongs to the decoder and is overwritten by the next call, so callers clone what
// they keep. Null with no error set means the end of the track.
const AVFrame* StreamDecoder::nextFrame(Error* error) {
  while (true) {
    int result = avcodec_receive_frame(codec_, frame_);
    if (result == 0) return frame_;
    if (result == AVERROR_EOF) return nullptr;
    if (result != AVERROR(EAGAIN)) {
      fail(error, assetReaderError(kAssetReaderDecodeError, "Cannot decode the track: " + avErrorText(result), path_));
      return nullptr;
    }
    if (draining_) return nullptr;
    result = av_read_frame(format_, packet_);
    if (result == AVERROR_EOF) {
      draining_ = true;
      // A null packet starts the drain: the decoder then gives out the frames it was holding back
      // for reordering, and finally AVERROR_EOF.
      avcodec_send_packet(codec_, nullptr);
      continue;
    }
    if (result < 0) {
      fail(error, assetReaderError(kAssetReaderFileError, "Cannot read the movie: " + avErrorText(result), path_));
      return nullptr;
    }
    if (packet_->stream_index == stream_) {
      result = avcodec_send_packet(codec_, packet_);
      // A damaged packet costs its own frame, not the rest of the track.
      if (result < 0 && result != AVERROR(EAGAIN) && result != AVERROR_INVALIDDATA) {
        av_packet_unref(packet_);
        fail(error, assetReaderError(kAssetReaderDecodeError, "Cannot decode the track: " + avErrorText(result), path_));
        return nullptr;
      }
    }
    // Each read fills the packet with a new reference, and the decoder keeps its own, so this one
    // is released whether or not the packet was sent.
    av_packet_unref(packet_);
  }
}

MediaTime StreamDecoder::timeOf(const AVFrame* frame) const {
  // Prefers FFmpeg's estimate, which copes with missing or broken stamps, then the frame's own
  // stamp, then zero.
  int64_t ticks = frame->best_effort_timestamp;
  if (ticks == AV_NOPTS_VALUE) ticks = frame->pts;
  if (ticks == AV_NOPTS_VALUE) ticks = 0;
  return mediaTime(ticks, timeBaseNum_, timeBaseDen_);
}

// ---- FrameConverter ----

FrameConverter::~FrameConverter() { sws_freeContext(scaler_); }

// A width or height that is not positive means the frame's own size. The scaler and the buffer
// pool are rebuilt together when the source's layout, size, range or matrix, or the wanted output,
// differs from the last call; otherwise both are reused.
std::shared_ptr<PixelBuffer> FrameConverter::convert(const AVFrame* frame, PixelFormat format, int width, int height) {
  if (!frame || frame->width <= 0 || frame->height <= 0) return nullptr;
  if (width <= 0 || height <= 0) {
    width = frame->width;
    height = frame->height;
  }
  bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
  AVPixelFormat source = withoutImplicitRange(static_cast<AVPixelFormat>(frame->format), &fullRange);
  // Every matrix other than BT.709, including an unspecified one, is treated as BT.601.
  const bool is709 = frame->colorspace == AVCOL_SPC_BT709;
  if (!scaler_ || source != sourceFormat_ || frame->width != sourceWidth_ || frame->height != sourceHeight_ ||
      format != format_ || width != width_ || height != height_ || fullRange != sourceFullRange_ || is709 != source709_) {
    sws_freeContext(scaler_);
    const AVPixelFormat target = format == PixelFormat::kBGRA32 ? AV_PIX_FMT_BGRA : AV_PIX_FMT_NV12;
    scaler_ = sws_getContext(frame->width, frame->height, source, width, height, target, SWS_BILINEAR, nullptr,
                             nullptr, nullptr);
    if (!scaler_) return nullptr;
    const int* coefficients = sws_getCoefficients(is709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
    if (format == PixelFormat::kBGRA32) {
      // RGB output is full range, so here the scaler does expand the range: its source flag tells
      // the truth and its target flag is 1. The last three values are neutral brightness, contrast
      // and saturation, the latter two in 16.16 fixed point, where 1 << 16 is 1.0.
      sws_setColorspaceDetails(scaler_, coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    } else {
      // Layout only: the range is remapped below.
      sws_setColorspaceDetails(scaler_, coefficients, 0, coefficients, 0, 0, 1 << 16, 1 << 16);
    }
    // Recorded only after the scaler exists. If making it failed, scaler_ is null and the next
    // call tries again.
    sourceFormat_ = source;
    sourceWidth_ = frame->width;
    sourceHeight_ = frame->height;
    sourceFullRange_ = fullRange;
    source709_ = is709;
    format_ = format;
    width_ = width;
    height_ = height;
    pool_ = PixelBufferPool::create(format, width, height);
  }
  if (!pool_) return nullptr;
  std::shared_ptr<PixelBuffer> buffer = pool_->createPixelBuffer();
  uint8_t* planes[4] = {nullptr, nullptr, nullptr, nullptr};
  int strides[4] = {0, 0, 0, 0};
  if (buffer->isPlanar()) {
    for (size_t p = 0; p < 2; ++p) {
      planes[p] = buffer->baseAddressOfPlane(p);
      strides[p] = static_cast<int>(buffer->bytesPerRowOfPlane(p));
    }
  } else {
    planes[0] = buffer->baseAddress();
    strides[0] = static_cast<int>(buffer->bytesPerRow());
  }
  sws_scale(scaler_, frame->data, frame->linesize, 0, frame->height, planes, strides);
  if (buffer->isPlanar()) {
    const bool wantFull = format == PixelFormat::kYUV420BiPlanarFullRange;
    // Runs in place on the new buffer, and only when the ranges differ. Plane 1 holds a Cb and a
    // Cr byte per pixel, hence twice its width.
    if (wantFull != fullRange) {
      const RangeTables& tables = rangeTables();
      remapPlane(planes[0], buffer->bytesPerRowOfPlane(0), buffer->widthOfPlane(0), buffer->heightOfPlane(0),
                 wantFull ? tables.lumaToFull : tables.lumaToVideo);
      remapPlane(planes[1], buffer->bytesPerRowOfPlane(1), buffer->widthOfPlane(1) * 2, buffer->heightOfPlane(1),
                 wantFull ? tables.chromaToFull : tables.chromaToVideo);
    }
    // The matrix was not converted, so whoever turns the planes into RGB needs to know which one
    // the source used.
    buffer->setAttachment(kYCbCrMatrixAttachment, is709 ? kYCbCrMatrixITU_R_709_2 : kYCbCrMatrixITU_R_601_4);
  }
  return buffer;
}

// ---- AudioConverter ----

AudioConverter::~AudioConverter() { swr_free(&resampler_); }

// The result is planar float, one vector per channel. A wanted rate or channel count that is not
// positive means the frame's own, so chunk->sampleRate can then change from one frame to the next.
bool AudioConverter::convert(const AVFrame* frame, AudioChunk* chunk) {
  const int inRate = frame->sample_rate;
  const int inChannels = frame->ch_layout.nb_channels;
  if (inRate <= 0 || inChannels <= 0 || frame->nb_samples < 0) return false;
  const int outRate = wantedRate_ > 0 ? wantedRate_ : inRate;
  const int outChannels = wantedChannels_ > 0 ? wantedChannels_ : inChannels;
  chunk->sampleRate = outRate;
  chunk->planes.assign(static_cast<size_t>(outChannels), {});
  // Already in the output form: copied straight over, with no resampler involved.
  if (frame->format == AV_SAMPLE_FMT_FLTP && inRate == outRate && inChannels == outChannels) {
    for (int c = 0; c < outChannels; ++c) {
      const float* samples = reinterpret_cast<const float*>(frame->extended_data[c]);
      chunk->planes[static_cast<size_t>(c)].assign(samples, samples + frame->nb_samples);
    }
    return true;
  }
  if (!resampler_ || frame->format != inFormat_ || inRate != inRate_ || inChannels != inChannels_) {
    swr_free(&resampler_);
    AVChannelLayout inLayout{}, outLayout{};
    // A frame may state only a channel count; it then gets FFmpeg's default layout for that count,
    // stereo for 2.
    if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&inLayout, inChannels);
    } else {
      av_channel_layout_copy(&inLayout, &frame->ch_layout);
    }
    av_channel_layout_default(&outLayout, outChannels);
    int result = swr_alloc_set_opts2(&resampler_, &outLayout, AV_SAMPLE_FMT_FLTP, outRate, &inLayout,
                                     static_cast<AVSampleFormat>(frame->format), inRate, 0, nullptr);
    av_channel_layout_uninit(&inLayout);
    av_channel_layout_uninit(&outLayout);
    if (result < 0 || swr_init(resampler_) < 0) {
      // Leaves no half-initialized resampler behind, so the next call builds a new one.
      swr_free(&resampler_);
      return false;
    }
    inFormat_ = frame->format;
    inRate_ = inRate;
    inChannels_ = inChannels;
  }
  // An upper bound that includes samples the resampler still holds from earlier frames. The planes
  // are sized to it, then cut to what was really produced: 1024 frames from 48000 to 44100 Hz give
  // about 941. Producing none is not an error.
  const int capacity = swr_get_out_samples(resampler_, frame->nb_samples);
  if (capacity < 0) return false;
  std::vector<uint8_t*> out(static_cast<size_t>(outChannels));
  for (int c = 0; c < outChannels; ++c) {
    chunk->planes[static_cast<size_t>(c)].resize(static_cast<size_t>(capacity));
    out[static_cast<size_t>(c)] = reinterpret_cast<uint8_t*>(chunk->planes[static_cast<size_t>(c)].data());
  }
  const int produced = swr_convert(resampler_, out.data(), capacity,
                                   const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (produced < 0) return false;
  for (auto& plane : chunk->planes) plane.resize(static_cast<size_t>(produced));
  return true;
}

// ---- SegmentReader ----

SegmentReader::~SegmentReader() {
  av_frame_free(&held_);
  av_frame_free(&returned_);
  for (Pending& pending : pending_) av_frame_free(&pending.frame);
}

// Returns false without touching the error when no segments are left, and with it set when the
// file or its decoder cannot be opened.
bool SegmentReader::openSegment(Error* error) {
  if (current_ >= segments_.size()) return false;
  const TrackSegment& segment = segments_[current_];
  decoder_ = StreamDecoder::open(segment.path, segment.streamIndex, error);
  if (!decoder_) return false;
  // A new decoder already stands at the beginning, so a cut that starts at zero needs no seek.
  if (!segment.wholeStream && segment.sourceStart > MediaTime::zero()) decoder_->seek(segment.sourceStart);
  return true;
}

void SegmentReader::closeSegment() {
  decoder_.reset();
  // Discards a held picture, so nextPicture has to release it into the queue before closing.
  av_frame_free(&held_);
  ++current_;
}

// Decodes until at least one picture is queued, then hands out the oldest. One decoded frame can
// queue two pictures, the held one and itself. The frame in the result stays owned by the reader
// and is valid until the next call that returns a picture.
std::optional<SegmentReader::Picture> SegmentReader::nextPicture(Error* error) {
  while (pending_.empty()) {
    if (current_ >= segments_.size()) return std::nullopt;
    if (!decoder_ && !openSegment(error)) return std::nullopt;
    const TrackSegment& segment = segments_[current_];
    // Copied because closeSegment moves current_ on, while queued pictures must keep the segment
    // they came from.
    const size_t index = current_;
    // The picture showing at the segment's start came before it: it opens
    // the segment once the next picture shows it was the last before the start.
    auto releaseHeld = [&] {
      // Ownership of the frame passes to the queue, so held_ is cleared and not freed.
      if (held_) pending_.push_back(Pending{held_, segment.targetStart, index});
      held_ = nullptr;
    };
    Error failure;
    const AVFrame* frame = decoder_->nextFrame(&failure);
    if (!frame) {
      if (failure.isSet()) {
        if (error) *error = failure;
        return std::nullopt;
      }
      // The track ended without a picture after the segment's start, so the held one is what shows
      // throughout it.
      releaseHeld();
      closeSegment();
      continue;
    }
    const MediaTime time = decoder_->timeOf(frame);
    if (segment.wholeStream) {
      pending_.push_back(Pending{av_frame_clone(frame), time, index});
      continue;
    }
    // The end is exclusive. A segment lying between two pictures still yields one: with pictures
    // at 1 s and 2 s and a segment from 1.25 s to 1.75 s, the first is held, and the second ends
    // the segment and releases it.
    if (time >= segment.sourceEnd()) {
      releaseHeld();
      closeSegment();
      continue;
    }
    if (time < segment.sourceStart) {
      // Only the latest picture before the start is kept.
      av_frame_free(&held_);
      held_ = av_frame_clone(frame);
      continue;
    }
    // A picture exactly at the start takes the place of the held one; both would otherwise be
    // queued for the same time.
    if (time == segment.sourceStart) {
      av_frame_free(&held_);
    } else {
      releaseHeld();
    }
    // Moves the time from the source to the target: with a segment taken from 2 s and placed at 10
    // s, a picture at 2.5 s comes out at 10.5 s.
    pending_.push_back(Pending{av_frame_clone(frame), time - segment.sourceStart + segment.targetStart, index});
  }
  av_frame_free(&returned_);
  Pending next = pending_.front();
  pending_.pop_front();
  returned_ = next.frame;
  return Picture{returned_, next.time, next.segment};
}

// Delivers one decoded run of sound per call, cut to its segment. The error is written only on
// failure, so it should be clear on entry for the caller to recognize the plain end.
bool SegmentReader::nextSound(AudioConverter& converter, AudioChunk* chunk, Error* error) {
  while (true) {
    if (current_ >= segments_.size()) return false;
    if (!decoder_ && !openSegment(error)) return false;
    const TrackSegment& segment = segments_[current_];
    Error failure;
    const AVFrame* frame = decoder_->nextFrame(&failure);
    if (!frame) {
      if (failure.isSet()) {
        if (error) *error = failure;
        return false;
      }
      closeSegment();
      continue;
    }
    const MediaTime time = decoder_->timeOf(frame);
    if (!converter.convert(frame, chunk)) {
      if (error) *error = assetReaderError(kAssetReaderDecodeError, "Cannot convert the sound of a track", segment.path);
      return false;
    }
    if (segment.wholeStream) {
      chunk->time = time;
      return true;
    }
    // Cut the run to the segment, to the sample.
    const int rate = chunk->sampleRate;
    const int64_t count = chunk->frameCount();
    // skip and keep are sample positions within the run, clamped to it. A run of 1024 at 48000 Hz
    // starting at 0.99 s, in a segment from 1 s to 1.005 s, gives skip 480 and keep 720, so 240
    // samples remain.
    const int64_t skip = std::clamp<int64_t>(std::llround((segment.sourceStart - time).seconds() * rate), 0, count);
    const int64_t keep = std::clamp<int64_t>(std::llround((segment.sourceEnd() - time).seconds() * rate), 0, count);
    // Nothing of the run lies inside. A run before the start, as comes after a seek, is just
    // dropped; one at or after the start means the segment is over.
    if (keep <= skip) {
      if (time >= segment.sourceStart) closeSegment();  // past the segment's end
      continue;
    }
    for (auto& plane : chunk->planes) {
      // The tail goes first, since both positions count from the start of the uncut run.
      plane.erase(plane.begin() + keep, plane.end());
      plane.erase(plane.begin(), plane.begin() + skip);
    }
    // The time of the first sample kept, not of the decoded run. In the example above 0.99 s +
    // 480/48000 is 1 s, which lands on targetStart.
    chunk->time = time + MediaTime::make(skip, rate) - segment.sourceStart + segment.targetStart;
    // The segment ended inside this run, so the next call starts on the following one. If it ends
    // exactly with the run, the next run closes it.
    if (keep < count) closeSegment();
    return true;
  }
}

}  // namespace tessera::media
