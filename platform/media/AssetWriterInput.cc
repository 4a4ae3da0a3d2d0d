/*
 * Turns appended pictures and sound into compressed packets for the writer's container. Calls from
 * any thread only check a sample and count it as pending under the input's mutex; the encoding is
 * a job on the writer's serial queue, which gives the slot back and wakes whoever waits for room.
 * There video is converted, encoded and held until each frame's duration is known, while audio is
 * resampled, lined up with the session clock and cut into encoder-sized frames. The encoder state
 * belongs to that queue and has no lock of its own. The order is openEncoder, then the encode
 * jobs, then flushEncoder, then closeEncoder.
 */
#include "platform/media/AssetWriterInput.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/media/AssetWriterSettings.h"
#include "platform/media/internal/AVError.h"
#include "platform/media/internal/AssetWriterInternal.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace tessera::media {

using foundation::Error;
using foundation::Value;

namespace {

// Video time stamps are kept on a 90 kHz clock: fine enough for any capture
// rate, and what players expect of H.264 tracks.
constexpr int kVideoTimescale = 90000;
// Frame rate assumed for a lone frame's duration; the actual frame times
// come from the samples, and rate control follows them.
constexpr int kNominalFrameRate = 30;
// The size error in openEncoder spells this number out in its text, so change both together.
constexpr int kMaximumWriterDimension = 8192;
// Chunk in which audio (and gap-filling silence) is pushed to the encoder.
constexpr int64_t kAudioChunk = 4096;

// Full-range and video-range bi-planar buffers both map to NV12 here; encodeVideo tells the scaler
// about the range separately.
AVPixelFormat avPixelFormat(PixelFormat format) {
  if (format == PixelFormat::kBGRA32) return AV_PIX_FMT_BGRA;
  return isPlanarYUV(format) ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_NV12;
}

// Lends a three-plane buffer's planes to the encoder as a frame of its own:
// the encoder copies the picture in as it takes it, and the buffer stays
// alive for as long as the frame refers to it.
AVFrame* frameViewOf(const std::shared_ptr<const PixelBuffer>& buffer) {
  AVFrame* view = av_frame_alloc();
  if (!view) return nullptr;
  // A shared_ptr on the heap is the buffer's opaque value: its deleter runs when the last
  // reference to the AVBuffer goes, which may be after the encode job has ended, and only then
  // lets go of the pixels.
  auto* keeper = new std::shared_ptr<const PixelBuffer>(buffer);
  // Marked read-only because the pixels still belong to the caller's buffer; anything wanting to
  // change the frame has to copy it first.
  view->buf[0] = av_buffer_create(
      buffer->baseAddress(), buffer->dataSize(),
      [](void* opaque, uint8_t*) { delete static_cast<std::shared_ptr<const PixelBuffer>*>(opaque); }, keeper,
      AV_BUFFER_FLAG_READONLY);
  // On failure FFmpeg has not taken the keeper over, so it is deleted by hand.
  if (!view->buf[0]) {
    delete keeper;
    av_frame_free(&view);
    return nullptr;
  }
  view->format = AV_PIX_FMT_YUV420P;
  view->width = buffer->width();
  view->height = buffer->height();
  for (size_t plane = 0; plane < 3; ++plane) {
    view->data[plane] = buffer->baseAddressOfPlane(plane);
    view->linesize[plane] = static_cast<int>(buffer->bytesPerRowOfPlane(plane));
  }
  return view;
}

AVSampleFormat avSampleFormat(const AudioFormat& format) {
  if (format.sampleFormat == AudioSampleFormat::kInt16) {
    return format.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
  }
  return format.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
}

// Decides whether the current resampler can go on being used; a field added to AudioFormat that
// affects conversion has to be compared here too.
bool sameAudioFormat(const AudioFormat& a, const AudioFormat& b) {
  return a.sampleRate == b.sampleRate && a.channelCount == b.channelCount && a.sampleFormat == b.sampleFormat &&
         a.interleaved == b.interleaved;
}

// Used by openEncoder when an audio input has null settings: mono AAC at 44.1 kHz and 64 kbit/s.
// Video has no such fallback.
Value defaultAudioSettings() {
  std::vector<uint8_t> layout = channelLayoutRecord(kChannelLayoutTagMono);
  return Value::dictionary({{kAudioFormatIDKey, static_cast<int64_t>(kAudioFormatMPEG4AAC)},
                            {kAudioNumberOfChannelsKey, 1},
                            {kAudioSampleRateKey, 44100.0},
                            {kAudioChannelLayoutKey, Value(layout)},
                            {kAudioEncoderBitRateKey, 64000}});
}

// Hands back setError's result, so openEncoder can store the reason and leave in one statement.
bool invalidSettings(Error* error, const std::string& text) {
  return foundation::setError(error, assetWriterError(kAssetWriterInvalidSettingsError, text));
}

}  // namespace

// ---- AssetWriterInput ----

std::shared_ptr<AssetWriterInput> AssetWriterInput::create(MediaType mediaType, Value outputSettings) {
  return std::shared_ptr<AssetWriterInput>(new AssetWriterInput(mediaType, std::move(outputSettings)));
}

AssetWriterInput::AssetWriterInput(MediaType mediaType, Value outputSettings)
    : impl_(std::make_shared<Impl>(mediaType, std::move(outputSettings))) {}

AssetWriterInput::~AssetWriterInput() = default;

MediaType AssetWriterInput::mediaType() const { return impl_->mediaType; }
const Value& AssetWriterInput::outputSettings() const { return impl_->settings; }

bool AssetWriterInput::expectsMediaDataInRealTime() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->realTime;
}

void AssetWriterInput::setExpectsMediaDataInRealTime(bool value) {
  base::MutexLock lock(impl_->mutex);
  impl_->realTime = value;
}

AffineTransform AssetWriterInput::transform() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->transform;
}

void AssetWriterInput::setTransform(const AffineTransform& transform) {
  base::MutexLock lock(impl_->mutex);
  // The transform is frozen once the owning writer has left Unknown; a later call is ignored
  // without a word. An input without a writer can still be changed.
  auto owner = impl_->writer.lock();
  if (owner && owner->status.load() != AssetWriterStatus::Unknown) return;
  impl_->transform = transform;
}

bool AssetWriterInput::isReadyForMoreMediaData() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->readyLocked();
}

// Blocks until the input has room, until it can never have room again, or until the time is up. A
// negative timeout waits without limit, zero only looks.
bool AssetWriterInput::waitUntilReadyForMoreMediaData(double timeoutSeconds) const {
  base::MutexLock lock(impl_->mutex);
  auto done = [&] {
    impl_->mutex.assertHeld();  // the waits run their predicate locked
    return impl_->readyLocked() || impl_->neverReadyAgainLocked();
  };
  if (timeoutSeconds < 0) {
    lock.wait(impl_->readiness, done);
  } else {
    lock.waitFor(impl_->readiness, std::chrono::duration<double>(timeoutSeconds), done);
  }
  // Asked afresh, because the wait also ends when the input is finished or the writer stops, and
  // both must give false.
  return impl_->readyLocked();
}

// Checks the sample and queues its encoding. True means accepted, not encoded: a later encoder
// failure shows in the writer's status, and a discard may still drop the sample.
bool AssetWriterInput::appendSampleBuffer(const std::shared_ptr<SampleBuffer>& sampleBuffer) {
  if (impl_->mediaType != MediaType::kAudio || !sampleBuffer || !sampleBuffer->isAudio() ||
      !sampleBuffer->isValid()) {
    return false;
  }
  MediaTime time = sampleBuffer->outputPresentationTimeStamp();
  // owner() takes the input's mutex itself, so it is called before the lock below. The writer may
  // stop in between, which is why readyLocked() looks at its state again under the lock.
  auto owner = impl_->owner();
  if (!time.isNumeric() || !owner || !owner->isWriting()) return false;
  MediaTime start = owner->sessionStartTime();
  if (!start.isValid()) return false;

  base::MutexLock lock(impl_->mutex);
  if (!impl_->readyLocked()) return false;
  auto self = impl_;
  // The job captures the sample and the session start, so it needs nothing from the caller once
  // this returns. The offset, time less start, is what encodedDuration can later report.
  impl_->submitLocked(owner, time - start, [self, sampleBuffer, start](AssetWriter::Impl& writer) {
    self->encodeAudio(writer, *sampleBuffer, start);
  });
  return true;
}

void AssetWriterInput::markAsFinished() { impl_->finish(); }

bool AssetWriterInput::isFinished() const {
  base::MutexLock lock(impl_->mutex);
  return impl_->finished;
}

void AssetWriterInput::requestMediaDataWhenReady(std::shared_ptr<dispatch::Queue> queue, dispatch::Block block) {
  if (!queue || !block) return;
  {
    // A second request replaces the queue and block of the first. The lock ends before
    // schedulePull(), which takes the same mutex.
    base::MutexLock lock(impl_->mutex);
    if (impl_->finished) return;
    impl_->pullQueue = std::move(queue);
    impl_->pullBlock = std::move(block);
  }
  impl_->schedulePull();
}

// ---- Impl: readiness and hand-off ----

AssetWriterInput::Impl::~Impl() { closeEncoder(); }

std::shared_ptr<AssetWriter::Impl> AssetWriterInput::Impl::owner() const {
  base::MutexLock lock(mutex);
  return writer.lock();
}

// The one test for accepting a sample. The comparison is strict: with a limit of 3, the append
// that finds three samples pending is refused until a job has finished.
bool AssetWriterInput::Impl::readyLocked() const {
  auto owner = writer.lock();
  return owner && owner->isWriting() && !owner->discarding.load() && !finished && pending < pendingLimit();
}

// Ends waits that could not succeed. Unknown is not such a case, since the writer may still be
// started; a finished input, a writer that is gone or discarding, or one past Writing is.
bool AssetWriterInput::Impl::neverReadyAgainLocked() const {
  auto owner = writer.lock();
  if (finished || !owner || owner->discarding.load()) return true;
  AssetWriterStatus s = owner->status.load();
  return s != AssetWriterStatus::Unknown && s != AssetWriterStatus::Writing;
}

// Call without holding the mutex, because schedulePull() locks it.
void AssetWriterInput::Impl::notify() {
  readiness.notify_all();
  schedulePull();
}

// Keeps at most one run of the pull block queued or running, and starts one only while there is
// room. When the input is full the chain stops, and the notify() after a finished job starts it
// again.
void AssetWriterInput::Impl::schedulePull() {
  std::shared_ptr<dispatch::Queue> queue;
  dispatch::Block block;
  {
    base::MutexLock lock(mutex);
    if (!pullBlock || pullScheduled || !readyLocked()) return;
    pullScheduled = true;
    queue = pullQueue;
    block = pullBlock;
  }
  // The block runs without the mutex, so it can append or mark the input finished itself. It is a
  // copy: a run already queued when finish() is called still happens once.
  queue->async([self = shared_from_this(), block] {
    block();
    {
      base::MutexLock lock(self->mutex);
      self->pullScheduled = false;
    }
    // Looks again after each run, because a notify() that came while pullScheduled was set did
    // nothing; without this the pulling could stall with room to spare.
    self->schedulePull();
  });
}

// Refuses further samples but leaves those already queued to be encoded. Waiters are woken because
// neverReadyAgainLocked() has just become true.
void AssetWriterInput::Impl::finish() {
  {
    base::MutexLock lock(mutex);
    finished = true;
    // Dropping the block also breaks any cycle through what it captured.
    pullBlock = nullptr;
    pullQueue = nullptr;
  }
  readiness.notify_all();
}

int AssetWriterInput::Impl::settingsWidth() const {
  // Clamped before narrowing, so a huge setting cannot wrap into a plausible one: 4294967936 would
  // become 640 as a 32-bit number, but gives INT32_MAX here, which openEncoder refuses.
  return static_cast<int>(std::clamp<int64_t>(settings[kVideoWidthKey].asInt64(), 0, INT32_MAX));
}

int AssetWriterInput::Impl::settingsHeight() const {
  return static_cast<int>(std::clamp<int64_t>(settings[kVideoHeightKey].asInt64(), 0, INT32_MAX));
}

// The video counterpart of appendSampleBuffer. The picture must have exactly the size in the
// settings; scaling is not offered, only conversion of the pixel format.
bool AssetWriterInput::Impl::appendVideo(const std::shared_ptr<PixelBuffer>& buffer, const MediaTime& time) {
  if (mediaType != MediaType::kVideo || !buffer || !time.isNumeric()) return false;
  if (buffer->width() != settingsWidth() || buffer->height() != settingsHeight()) return false;
  PixelFormat format = buffer->pixelFormat();
  if (format != PixelFormat::kBGRA32 && !isBiPlanarYUV(format) && !isPlanarYUV(format)) return false;
  auto owner = this->owner();
  if (!owner || !owner->isWriting()) return false;
  MediaTime start = owner->sessionStartTime();
  if (!start.isValid()) return false;

  base::MutexLock lock(mutex);
  if (!readyLocked()) return false;
  // Times must rise strictly; a repeated or earlier one is refused. The time is recorded even for
  // a frame dropped just below, so the rule also holds across the session start.
  if (lastVideoTime.isValid() && time <= lastVideoTime) return false;
  lastVideoTime = time;
  // A frame from before the session start counts as accepted but is not encoded, so the caller
  // does not take it for an error.
  if (time < start) return true;
  // Session time in track ticks: a frame half a second after the start gets 0.5 * 90000 = 45000.
  int64_t pts = (time - start).convertScale(kVideoTimescale).value;
  auto self = shared_from_this();
  submitLocked(owner, time - start,
               [self, buffer, pts](AssetWriter::Impl& writer) { self->encodeVideo(writer, buffer, pts); });
  return true;
}

// Queues one job and counts it. REQUIRES: the input's mutex held, so that the readiness check and
// the count are one step and two appends cannot take the same last slot.
void AssetWriterInput::Impl::submitLocked(const std::shared_ptr<AssetWriter::Impl>& owner, const MediaTime& offset,
                                          std::function<void(AssetWriter::Impl&)> work) {
  ++pending;
  // The job holds both the writer and this input alive until it has run, even if the program drops
  // them meanwhile.
  owner->queue->async([owner, self = shared_from_this(), offset, work = std::move(work)] {
    // A sample dropped by a discard is not encoded: the movie ends before it.
    if (owner->isWriting() && self->codec && !owner->discarding.load()) {
      work(*owner);
      base::MutexLock lock(owner->mutex);
      // Only ever moves forward, since sound and picture jobs interleave and one track may lag
      // behind the other.
      if (owner->encodedUntil < offset) owner->encodedUntil = offset;
    }
    {
      base::MutexLock lock(self->mutex);
      // Done for skipped jobs too; otherwise a dropped sample would keep its slot for good. The
      // writer's mutex was released above, so the two locks are not held together.
      --self->pending;
    }
    self->notify();
  });
}

// ---- Impl: encoders (writer queue only) ----

bool AssetWriterInput::Impl::openEncoder(AVFormatContext* format, Error* error) {
  const bool video = mediaType == MediaType::kVideo;
  // A copy, so filling in the audio defaults does not change what outputSettings() reports.
  Value config = settings;
  if (video && !config.isDictionary()) return invalidSettings(error, "A video track needs output settings");
  if (!video && config.isNull()) config = defaultAudioSettings();

  const AVCodec* encoder = nullptr;
  if (video) {
    if (config[kVideoCodecKey].asString() != kVideoCodecH264) {
      return invalidSettings(error, "Unsupported video codec \"" + config[kVideoCodecKey].description() + "\"");
    }
    int width = settingsWidth(), height = settingsHeight();
    // Odd sizes are refused because 4:2:0 chroma has half the width and height of the picture.
    if (width <= 0 || height <= 0 || width > kMaximumWriterDimension || height > kMaximumWriterDimension || width % 2 != 0 ||
        height % 2 != 0) {
      return invalidSettings(error, "Video size " + std::to_string(width) + "x" + std::to_string(height) +
                                        " is not a positive even size of at most 8192");
    }
    encoder = avcodec_find_encoder_by_name("libx264");
    if (!encoder) {
      return foundation::setError(error, assetWriterError(kAssetWriterEncoderError, "No H.264 encoder available"));
    }
    codec = avcodec_alloc_context3(encoder);
    codec->width = width;
    codec->height = height;
    codec->pix_fmt = AV_PIX_FMT_YUV420P;
    // Must match the scale appendVideo converts to, as its numbers go to the encoder unchanged.
    codec->time_base = AVRational{1, kVideoTimescale};
    codec->framerate = AVRational{kNominalFrameRate, 1};
    codec->sample_aspect_ratio = AVRational{1, 1};
    // Frames are converted with the BT.601 video-range matrix; say so.
    codec->colorspace = AVCOL_SPC_SMPTE170M;
    codec->color_range = AVCOL_RANGE_MPEG;
    codec->color_primaries = AVCOL_PRI_BT709;
    codec->color_trc = AVCOL_TRC_BT709;
    // With a positive bit rate the encoder aims at that average; without one it holds a constant
    // quality and the size follows the content.
    int64_t bitRate = config[kVideoCompressionPropertiesKey][kVideoAverageBitRateKey].asInt64();
    if (bitRate > 0) {
      codec->bit_rate = bitRate;
    } else {
      av_opt_set(codec->priv_data, "crf", kH264ConstantRateFactor, 0);
    }
    // Live recording must keep up on two cores: a fast preset, no look-ahead
    // or reordering (each frame leaves the encoder at once), two threads.
    codec->thread_count = 2;
    // The encoder reads these private options when it is opened, so they have to be set before
    // avcodec_open2.
    av_opt_set(codec->priv_data, "preset", kH264EncoderPreset, 0);
    av_opt_set(codec->priv_data, "tune", "zerolatency", 0);
    // That tune also makes the stream claim a constant rate (the nominal one)
    // in its headers, which a recording paced by a busy camera does not
    // hold: frames keep their own times, and the stream claims none.
    av_opt_set(codec->priv_data, "x264-params", "force-cfr=0", 0);
  } else {
    if (config[kAudioFormatIDKey].asInt64() != static_cast<int64_t>(kAudioFormatMPEG4AAC)) {
      return invalidSettings(error, "Unsupported audio format " + config[kAudioFormatIDKey].description());
    }
    int64_t channels = config[kAudioNumberOfChannelsKey].asInt64();
    if (channels < 1 || channels > 8) {
      return invalidSettings(error, "Unsupported audio channel count " + std::to_string(channels));
    }
    const Value& layout = config[kAudioChannelLayoutKey];
    if (!layout.isNull()) {
      uint32_t tag = 0;
      if (!layout.isData() || layout.asData().size() < 12) {
        return invalidSettings(error, "The audio channel layout is not a layout record");
      }
      std::memcpy(&tag, layout.asData().data(), sizeof tag);
      // The low 16 bits of the tag hold its channel count: a tag ending in 1 with two channels in
      // the settings is refused. A zero tag is not compared.
      if (tag != 0 && static_cast<int64_t>(tag & 0xffff) != channels) {
        return invalidSettings(error, "The audio channel layout does not match " + std::to_string(channels) +
                                          " channel(s)");
      }
    }
    encoder = avcodec_find_encoder_by_name("aac");
    if (!encoder) {
      return foundation::setError(error, assetWriterError(kAssetWriterEncoderError, "No AAC encoder available"));
    }
    double rate = config[kAudioSampleRateKey].asDouble();
    bool supported = false;
    // The list ends with a zero. The rate is compared as a double, so 44100.5 is refused rather
    // than cut to 44100.
    for (const int* r = encoder->supported_samplerates; r && *r; ++r) supported = supported || rate == *r;
    if (!supported) {
      return invalidSettings(error, "Unsupported audio sample rate " + config[kAudioSampleRateKey].description());
    }
    codec = avcodec_alloc_context3(encoder);
    codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    codec->sample_rate = static_cast<int>(rate);
    av_channel_layout_default(&codec->ch_layout, static_cast<int>(channels));
    // One tick is one sample, so audio time stamps below are plain sample counts: at 44100 Hz, one
    // second is 44100.
    codec->time_base = AVRational{1, codec->sample_rate};
    int64_t bitRate = config[kAudioEncoderBitRateKey].asInt64();
    if (bitRate > 0) {
      codec->bit_rate = bitRate;
    } else {
      av_opt_set(codec->priv_data, "crf", kH264ConstantRateFactor, 0);
    }
  }
  // Containers with this flag keep the codec's parameter sets in the header, so the encoder must
  // put them in its extradata, and be told before it opens.
  if (format->oformat->flags & AVFMT_GLOBALHEADER) codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;

  int result = avcodec_open2(codec, encoder, nullptr);
  if (result < 0) {
    closeEncoder();
    return foundation::setError(
        error, assetWriterError(kAssetWriterEncoderError,
                                std::string("Cannot open the ") + (video ? "H.264" : "AAC") +
                                    " encoder: " + avErrorText(result)));
  }
  stream = avformat_new_stream(format, nullptr);
  frame = av_frame_alloc();
  packet = av_packet_alloc();
  if (!stream || !frame || !packet || avcodec_parameters_from_context(stream->codecpar, codec) < 0) {
    closeEncoder();
    return foundation::setError(error, assetWriterError(kAssetWriterEncoderError, "Out of memory"));
  }
  stream->time_base = codec->time_base;
  if (video) {
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = codec->width;
    frame->height = codec->height;
  } else {
    frame->format = AV_SAMPLE_FMT_FLTP;
    // The number of samples per channel the encoder takes at a time, known only once it is open.
    frame->nb_samples = codec->frame_size;
    frame->sample_rate = codec->sample_rate;
    av_channel_layout_copy(&frame->ch_layout, &codec->ch_layout);
    fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, codec->ch_layout.nb_channels, codec->frame_size * 4);
  }
  // Allocates from the format and size set above, so those assignments have to come first.
  if (av_frame_get_buffer(frame, 0) < 0 || (!video && !fifo)) {
    closeEncoder();
    return foundation::setError(error, assetWriterError(kAssetWriterEncoderError, "Out of memory"));
  }
  return true;
}

// Encodes one frame and writes those packets whose duration has become known, normally the frame
// before. False means the writer has failed and the encoder may already be gone, so callers must
// stop.
bool AssetWriterInput::Impl::encodeVideo(AssetWriter::Impl& owner, const std::shared_ptr<const PixelBuffer>& buffer,
                                         int64_t pts) {
  // Two times closer than one tick of the track clock show nothing new.
  if (pts <= lastFramePts) return true;
  PixelFormat format = buffer->pixelFormat();
  // Planes already in the encoder's layout and size go in as they are.
  const bool direct = isPlanarYUV(format) && buffer->width() == codec->width && buffer->height() == codec->height;
  AVFrame* input = frame;
  AVFrame* view = nullptr;
  if (direct) {
    view = frameViewOf(buffer);
    input = view;
    if (!view) {
      owner.failOnQueue(assetWriterError(kAssetWriterEncoderError, "Out of memory for video", owner.path));
      return false;
    }
  } else {
    // Kept from frame to frame and rebuilt only when the pixel format changes; the size cannot,
    // since appendVideo checks it. A failed rebuild leaves it null and is caught below.
    if (!scaler || format != scalerFormat) {
      sws_freeContext(scaler);
      scaler = sws_getContext(buffer->width(), buffer->height(), avPixelFormat(format), codec->width, codec->height,
                              AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
      scalerFormat = format;
      if (scaler && format == PixelFormat::kYUV420BiPlanarFullRange) {
        // Full-range input is squeezed to the video range the stream declares: source range 1,
        // destination range 0, brightness 0, and contrast and saturation at 1.0 in 16.16 fixed
        // point.
        const int* coefficients = sws_getCoefficients(SWS_CS_ITU601);
        sws_setColorspaceDetails(scaler, coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
      }
    }
    // The encoder may still refer to the picture sent last; this gives the frame fresh memory in
    // that case instead of writing over it.
    if (!scaler || av_frame_make_writable(frame) < 0) {
      owner.failOnQueue(assetWriterError(kAssetWriterEncoderError, "Cannot convert video frames", owner.path));
      return false;
    }
    const uint8_t* source[3] = {};
    int strides[3] = {};
    if (buffer->isPlanar()) {
      for (size_t plane = 0; plane < buffer->planeCount(); ++plane) {
        source[plane] = buffer->baseAddressOfPlane(plane);
        strides[plane] = static_cast<int>(buffer->bytesPerRowOfPlane(plane));
      }
    } else {
      source[0] = buffer->baseAddress();
      strides[0] = static_cast<int>(buffer->bytesPerRow());
    }
    sws_scale(scaler, source, strides, 0, buffer->height(), frame->data, frame->linesize);
  }
  input->pts = pts;
  if (lastFramePts >= 0) {
    // Only now is the previous frame's duration known: with frames at 0 and 3000, the second sets
    // the first to 3000 ticks, 1/30 s.
    lastFrameDuration = pts - lastFramePts;
    if (shortestFrameDuration == 0 || lastFrameDuration < shortestFrameDuration) {
      shortestFrameDuration = lastFrameDuration;
    }
    frameDurations[lastFramePts] = lastFrameDuration;
  }
  lastFramePts = pts;
  // A fragment starts at a keyframe asked for about every fragment span:
  // the first frame is one anyway; later, the frame after which the next
  // would run past the span is made one.
  const int64_t span = std::llround(owner.fragmentSeconds * kVideoTimescale);
  const int64_t gap = shortestFrameDuration > 0 ? shortestFrameDuration : kVideoTimescale / kNominalFrameRate;
  // The converted frame is reused, so a keyframe request left from an earlier picture has to be
  // cleared.
  input->pict_type = AV_PICTURE_TYPE_NONE;
  if (nextFragmentKeyframe < 0) {
    nextFragmentKeyframe = pts + span;
  } else if (pts + gap > nextFragmentKeyframe) {
    input->pict_type = AV_PICTURE_TYPE_I;
    fragmentKeyframes.push_back(pts);
    nextFragmentKeyframe = pts + span;
  }

  int result = avcodec_send_frame(codec, input);
  // Drops only this function's reference; the encoder keeps its own if it needs one. Does nothing
  // when the frame was converted.
  av_frame_free(&view);
  if (result < 0) {
    owner.failOnQueue(
        assetWriterError(kAssetWriterEncoderError, "The H.264 encoder failed: " + avErrorText(result), owner.path));
    return false;
  }
  return receivePackets(owner) && releaseHeldPackets(owner, false);
}

// Takes out every packet the encoder has ready. Both normal ends return true: EAGAIN when it wants
// more input, EOF when it has been drained.
bool AssetWriterInput::Impl::receivePackets(AssetWriter::Impl& owner) {
  for (;;) {
    int result = avcodec_receive_packet(codec, packet);
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return true;
    if (result < 0) {
      owner.failOnQueue(
          assetWriterError(kAssetWriterEncoderError, "The encoder failed: " + avErrorText(result), owner.path));
      return false;
    }
    if (mediaType == MediaType::kVideo) {
      // Held until the next frame tells how long this one shows.
      AVPacket* held = av_packet_alloc();
      av_packet_move_ref(held, packet);
      heldPackets.push_back(held);
    } else {
      // A movie without pictures is cut by its sound.
      bool startsFragment = false;
      if (owner.cutsBySound && packet->pts != AV_NOPTS_VALUE) {
        const double at = static_cast<double>(packet->pts) * av_q2d(codec->time_base);
        // With a one-second span from 0 at 44100 Hz and packets of 1024 samples, the packet at
        // 44032 (0.998 s) stays in the fragment and the one at 45056 (1.022 s) starts the next,
        // from which the following second is counted.
        if (at >= owner.fragmentStart + owner.fragmentSeconds) {
          startsFragment = true;
          owner.fragmentStart = at;
        }
      }
      if (!owner.writePacket(packet, stream, codec, startsFragment)) return false;  // the failure tore the encoder down
    }
  }
}

// Writes held packets in order, stopping at the first whose duration is unknown. When flushing no
// frame will follow, so the last one is given a duration and the queue is emptied.
bool AssetWriterInput::Impl::releaseHeldPackets(AssetWriter::Impl& owner, bool flushing) {
  if (flushing && lastFramePts >= 0) {
    // The last frame shows for one interval of the frames' own rate. Not for
    // the gap before it: a live recording on a busy machine drops frames, and
    // a last frame after seconds of drops would run the movie on, showing
    // it, for as long again past the end of what was recorded.
    frameDurations[lastFramePts] =
        shortestFrameDuration > 0 ? shortestFrameDuration : kVideoTimescale / kNominalFrameRate;
  }
  while (!heldPackets.empty()) {
    AVPacket* next = heldPackets.front();
    auto known = frameDurations.find(next->pts);
    if (known == frameDurations.end() && !flushing) break;
    next->duration = known != frameDurations.end() ? known->second : lastFrameDuration;
    if (known != frameDurations.end()) frameDurations.erase(known);
    // Taken off the queue before the write: a failing write tears the encoder down, and
    // closeEncoder() would otherwise free the same packet as the code below.
    heldPackets.pop_front();
    while (!fragmentKeyframes.empty() && fragmentKeyframes.front() < next->pts) fragmentKeyframes.pop_front();
    // Matched by time stamp, because the request was noted when the frame went in and the packet
    // may come out later.
    const bool startsFragment = !fragmentKeyframes.empty() && fragmentKeyframes.front() == next->pts;
    if (startsFragment) fragmentKeyframes.pop_front();
    AVStream* target = stream;
    AVCodecContext* context = codec;
    bool written = owner.writePacket(next, target, context, startsFragment);
    av_packet_free(&next);
    if (!written) return false;
    ++framesWritten;
  }
  return true;
}

// Keeps the resampler while the input format stays the same, since it carries samples over from
// one buffer to the next.
bool AssetWriterInput::Impl::configureResampler(const AudioFormat& input) {
  if (resampler && sameAudioFormat(input, resamplerInput)) return true;
  swr_free(&resampler);
  AVChannelLayout inputLayout{};
  av_channel_layout_default(&inputLayout, input.channelCount);
  int result = swr_alloc_set_opts2(&resampler, &codec->ch_layout, AV_SAMPLE_FMT_FLTP, codec->sample_rate,
                                   &inputLayout, avSampleFormat(input), static_cast<int>(std::lround(input.sampleRate)),
                                   0, nullptr);
  av_channel_layout_uninit(&inputLayout);
  // Freed on failure, so that the next call does not take a half-made resampler for a usable one.
  if (result < 0 || swr_init(resampler) < 0) {
    swr_free(&resampler);
    return false;
  }
  resamplerInput = input;
  return true;
}

// Converts one buffer to the encoder's rate and channels, then places it by its time: the first
// sets the start of the track, later ones are compared with where the sound written so far ends.
bool AssetWriterInput::Impl::encodeAudio(AssetWriter::Impl& owner, const SampleBuffer& sample,
                                         const MediaTime& sessionStart) {
  const AudioFormat& input = sample.audioFormat();
  int64_t count = sample.frameCount();
  if (count <= 0 || input.channelCount <= 0) return true;
  if (!configureResampler(input)) {
    owner.failOnQueue(assetWriterError(kAssetWriterEncoderError, "Cannot convert the audio samples", owner.path));
    return false;
  }
  const int channels = codec->ch_layout.nb_channels;
  // An upper bound that includes samples the resampler still holds; the real number is what
  // swr_convert returns. The buffers in converted only grow, so most calls need no allocation.
  int capacity = swr_get_out_samples(resampler, static_cast<int>(count));
  if (capacity < 0) capacity = 0;
  converted.resize(channels);
  std::vector<uint8_t*> out(channels);
  for (int c = 0; c < channels; ++c) {
    if (converted[c].size() < static_cast<size_t>(capacity)) converted[c].resize(capacity);
    out[c] = reinterpret_cast<uint8_t*>(converted[c].data());
  }
  std::vector<const uint8_t*> in(sample.bufferCount());
  for (size_t b = 0; b < in.size(); ++b) in[b] = sample.bufferData(b);
  int got = swr_convert(resampler, out.data(), capacity, in.data(), static_cast<int>(count));
  if (got < 0) {
    owner.failOnQueue(assetWriterError(kAssetWriterEncoderError, "Cannot convert the audio samples", owner.path));
    return false;
  }

  const int64_t rate = codec->sample_rate;
  MediaTime offset = sample.outputPresentationTimeStamp() - sessionStart;
  int64_t position = std::llround(offset.seconds() * static_cast<double>(rate));
  int64_t skip = 0;
  if (!audioStarted) {
    // Samples from before the session start are cut off.
    if (position < 0) {
      // At 44100 Hz a buffer starting 0.01 s early has position -441: its first 441 samples are
      // skipped and the rest starts at 0.
      skip = -position;
      position = 0;
    }
    // The whole buffer lies before the start, or the resampler gave nothing yet. audioStarted
    // stays false, so the next buffer sets the start instead.
    if (skip >= got) return true;
    audioStarted = true;
    nextWritePts = nextEncodePts = position;
  } else {
    // Small jitter in capture times is ignored; a real gap is filled with
    // silence and an overlap dropped, so sound stays in step with the picture.
    int64_t drift = position - nextWritePts;
    // A twentieth of a second, 2205 samples at 44100 Hz. A drift of 2000 is left alone; one of
    // 4410 gets 4410 samples of silence, and one of -4410 loses up to that many from the front of
    // the buffer.
    int64_t tolerance = rate / 20;
    if (drift > tolerance) {
      if (!pushAudio(owner, nullptr, drift, true)) return false;
    } else if (drift < -tolerance) {
      skip = std::min<int64_t>(-drift, got);
    }
  }
  std::vector<float*> planes(channels);
  for (int c = 0; c < channels; ++c) planes[c] = converted[c].data() + skip;
  return pushAudio(owner, planes.data(), got - skip, false);
}

// Feeds samples, or silence when planes is null, through the fifo in chunks and encodes after
// each, so a long gap does not pile up in memory. A count of zero does nothing, which is what a
// wholly overlapping buffer comes to.
bool AssetWriterInput::Impl::pushAudio(AssetWriter::Impl& owner, float* const* planes, int64_t count,
                                       bool silence) {
  const int channels = codec->ch_layout.nb_channels;
  std::vector<float> zeros;
  if (silence) zeros.assign(static_cast<size_t>(std::min(count, kAudioChunk)), 0.0f);
  std::vector<void*> pointers(channels);
  for (int64_t done = 0; done < count;) {
    int chunk = static_cast<int>(std::min(count - done, kAudioChunk));
    // All channels share one block of zeros; it is never longer than a chunk, so it is not
    // advanced like the real planes.
    for (int c = 0; c < channels; ++c) pointers[c] = silence ? zeros.data() : planes[c] + done;
    if (av_audio_fifo_write(fifo, pointers.data(), chunk) < chunk) {
      owner.failOnQueue(assetWriterError(kAssetWriterEncoderError, "Out of memory for audio", owner.path));
      return false;
    }
    done += chunk;
    // Counts samples put into the fifo, while nextEncodePts counts those taken out; the difference
    // is what still waits there.
    nextWritePts += chunk;
    if (!encodeAudioFrames(owner, false)) return false;
  }
  return true;
}

bool AssetWriterInput::Impl::encodeAudioFrames(AssetWriter::Impl& owner, bool flushing) {
  const int frameSize = codec->frame_size;
  for (;;) {
    int available = av_audio_fifo_size(fifo);
    // A remainder smaller than a frame waits for more sound, except when flushing, where it goes
    // out as a short last frame.
    if (available == 0 || (available < frameSize && !flushing)) return true;
    int n = std::min(available, frameSize);
    // Set to the full size first, because a new buffer is allocated for this many samples; the
    // true count follows below.
    frame->nb_samples = frameSize;
    if (av_frame_make_writable(frame) < 0) {
      owner.failOnQueue(assetWriterError(kAssetWriterEncoderError, "Out of memory for audio", owner.path));
      return false;
    }
    frame->nb_samples = n;
    av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->data), n);
    frame->pts = nextEncodePts;
    nextEncodePts += n;
    int result = avcodec_send_frame(codec, frame);
    if (result < 0) {
      owner.failOnQueue(
          assetWriterError(kAssetWriterEncoderError, "The AAC encoder failed: " + avErrorText(result), owner.path));
      return false;
    }
    if (!receivePackets(owner)) return false;
  }
}

// Empties each stage in the order data passes through it: resampler, fifo, encoder, held packets.
// An earlier stage must go first, as its remains still have to pass through the later ones.
bool AssetWriterInput::Impl::flushEncoder(AssetWriter::Impl& owner) {
  if (!codec) return true;
  if (mediaType == MediaType::kAudio && audioStarted && resampler) {
    const int channels = codec->ch_layout.nb_channels;
    int capacity = std::max(swr_get_out_samples(resampler, 0), 0);
    std::vector<uint8_t*> out(channels);
    for (int c = 0; c < channels; ++c) {
      if (converted[c].size() < static_cast<size_t>(capacity)) converted[c].resize(capacity);
      out[c] = reinterpret_cast<uint8_t*>(converted[c].data());
    }
    // Null input asks the resampler for the samples it was holding back.
    int got = capacity > 0 ? swr_convert(resampler, out.data(), capacity, nullptr, 0) : 0;
    std::vector<float*> planes(channels);
    for (int c = 0; c < channels; ++c) planes[c] = converted[c].data();
    if (got > 0 && !pushAudio(owner, planes.data(), got, false)) return false;
    if (!encodeAudioFrames(owner, true)) return false;
  }
  // A null frame tells the encoder that no more will come; it accepts nothing afterwards. EOF here
  // means it had been told before.
  int result = avcodec_send_frame(codec, nullptr);
  if (result < 0 && result != AVERROR_EOF) {
    owner.failOnQueue(
        assetWriterError(kAssetWriterEncoderError, "The encoder failed: " + avErrorText(result), owner.path));
    return false;
  }
  if (!receivePackets(owner)) return false;
  return mediaType != MediaType::kVideo || releaseHeldPackets(owner, true);
}

// Can run more than once, as a failure and the destructor both lead here: what is freed is also
// set to null or cleared.
void AssetWriterInput::Impl::closeEncoder() {
  for (AVPacket* held : heldPackets) av_packet_free(&held);
  heldPackets.clear();
  frameDurations.clear();
  fragmentKeyframes.clear();
  avcodec_free_context(&codec);
  av_frame_free(&frame);
  av_packet_free(&packet);
  sws_freeContext(scaler);
  scaler = nullptr;
  swr_free(&resampler);
  if (fifo) av_audio_fifo_free(fifo);
  fifo = nullptr;
  // The stream belongs to the container's format context, so it is only forgotten here, not freed.
  stream = nullptr;
}

}  // namespace tessera::media
