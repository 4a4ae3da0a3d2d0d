#include "imaging/pipeline/PXImageMovieWriter.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"
#include "platform/gl/Context.h"
#include "platform/gl/DriverLock.h"
#include "platform/gl/Fence.h"
#include "platform/gl/GLES.h"
#include "platform/media/AssetWriterInput.h"
#include "platform/media/AssetWriterInputPixelBufferAdaptor.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/AudioCapture.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/SampleBuffer.h"

namespace tessera {

using foundation::Error;
using foundation::Value;
using media::AssetWriterStatus;
using media::MediaTime;

namespace {

constexpr float kSquareVertices[] = {-1.0f, -1.0f, 1.0f, -1.0f, -1.0f, 1.0f, 1.0f, 1.0f};

int truncated(double side) { return static_cast<int>(side); }

// Converts the input straight into the encoder's 4:2:0 layout (BT.601,
// video range): the luma plane, then one plane of Cb, Cr pairs. The target
// is a quarter of the movie's width and one and a half times its height;
// each of its RGBA texels holds four bytes of the planes as they lie in
// memory, so reading it back fills a whole pixel buffer at 1.5 bytes per
// pixel: a luma texel four pixels of a row, a chroma texel two pairs (a
// chroma row is a target row).
// The two planes are drawn apart, each by a program of its own with no
// branch (the software rasteriser pays for both sides of one at every
// texel), and the vertices carry where a texel's first sample falls on the
// input: the fragment only samples there and a `step` on, and weighs what it
// read. Interleaved pairs take one sample per chroma position for both of
// its values, half the samples of separate planes. The input is sampled
// where the movie's pixels fall on it, which turns and scales it on the way;
// a chroma sample sits where four luma pixels meet, so the input's linear
// filtering averages them.
constexpr const char* kPlanarYUVVertexShaderText = PXIMAGE_SHADER_TEXT(
    attribute vec4 position;
    attribute vec2 firstSample;
    uniform vec2 step;
    varying vec2 sample0;
    varying vec2 sample1;
    varying vec2 sample2;
    varying vec2 sample3;
    void main() {
      gl_Position = position;
      sample0 = firstSample;
      sample1 = firstSample + step;
      sample2 = firstSample + 2.0 * step;
      sample3 = firstSample + 3.0 * step;
    });
constexpr const char* kLumaFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    uniform sampler2D inputImageTexture;
    varying vec2 sample0;
    varying vec2 sample1;
    varying vec2 sample2;
    varying vec2 sample3;
    const vec3 weights = vec3(0.299, 0.587, 0.114) * (219.0 / 255.0);
    void main() {
      gl_FragColor = vec4(dot(texture2D(inputImageTexture, sample0).rgb, weights),
                          dot(texture2D(inputImageTexture, sample1).rgb, weights),
                          dot(texture2D(inputImageTexture, sample2).rgb, weights),
                          dot(texture2D(inputImageTexture, sample3).rgb, weights)) +
                     16.0 / 255.0;
    });
constexpr const char* kChromaFragmentShaderText = PXIMAGE_SHADER_TEXT(
    precision highp float;
    uniform sampler2D inputImageTexture;
    varying vec2 sample0;
    varying vec2 sample1;
    const vec3 blueWeights = vec3(-0.168736, -0.331264, 0.5) * (224.0 / 255.0);
    const vec3 redWeights = vec3(0.5, -0.418688, -0.081312) * (224.0 / 255.0);
    void main() {
      vec3 first = texture2D(inputImageTexture, sample0).rgb;
      vec3 second = texture2D(inputImageTexture, sample1).rgb;
      gl_FragColor = vec4(dot(first, blueWeights), dot(first, redWeights), dot(second, blueWeights),
                          dot(second, redWeights)) +
                     128.0 / 255.0;
    });

// One context, with its queue, serves every writer of the process, made with
// the first. A context of its own per writer cost each recording a new GL
// context (with the driver's threads and memory, which did not all go back)
// and its shader compiles, on the caller's thread. Never destroyed, like the
// shared processing context: frames may be in flight while the process ends.
const std::shared_ptr<PXImageContext>& movieWriterSharedContext() {
  static auto* shared = new std::shared_ptr<PXImageContext>([] {
    auto context = PXImageContext::create();
    if (auto processing = PXImageContext::sharedImageProcessingContext()->context()) {
      context->useSharegroup(processing->shareGroup());
    }
    return context;
  }());
  return *shared;
}

// The planar path needs whole texels per luma row and per chroma row.
bool fitsPlanarYUV(int width, int height) { return width > 0 && height > 0 && width % 8 == 0 && height % 2 == 0; }

// Takes one of `bound` places; false, taking none, when all are taken.
bool takePlace(std::atomic<int>& inFlight, int bound) {
  int taken = inFlight.load();
  do {
    if (taken >= bound) return false;
  } while (!inFlight.compare_exchange_weak(taken, taken + 1));
  return true;
}

Value defaultAudioSettings() {
  return Value::dictionary(
      {{media::kAudioFormatIDKey, static_cast<int64_t>(media::kAudioFormatMPEG4AAC)},
       {media::kAudioNumberOfChannelsKey, 1},
       {media::kAudioSampleRateKey, static_cast<double>(static_cast<float>(media::kAudioCaptureSampleRate))},
       {media::kAudioChannelLayoutKey, Value(media::channelLayoutRecord(media::kChannelLayoutTagMono))},
       {media::kAudioEncoderBitRateKey, 64000}});
}

// "1 video frame", "3 audio buffers".
std::string counted(uint64_t count, const char* what) {
  return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
}

}  // namespace

// Drops are counted here and said in sums: a busy machine can drop dozens a
// second, and a line for each floods the terminal; so does a line every
// second through a recording that drops all along. The first drop after a
// quiet spell opens a second, and at its end one line says what that second
// dropped: the user learns at once that the machine does not keep up. While
// drops go on, the next lines each sum kDropSummarySeconds, enough to tell
// a rate and that it lasts. A summing span that dropped nothing ends the
// spell silently; the next drop opens a second again. The line at the
// recording's end gives the totals, and silences a span still open.
struct PXImageMovieWriter::DropTally : std::enable_shared_from_this<DropTally> {
  std::mutex mutex;
  uint64_t videoInSpan = 0;
  uint64_t audioInSpan = 0;
  uint64_t videoTotal = 0;
  uint64_t audioTotal = 0;
  bool spanOpen = false;
  bool ended = false;

  void add(bool video) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++(video ? videoInSpan : audioInSpan);
      ++(video ? videoTotal : audioTotal);
      if (spanOpen || ended) return;
      spanOpen = true;
    }
    openSpan(1.0);
  }

  void openSpan(double seconds) {
    dispatch::Queue::global()->after(seconds,
                                     [self = shared_from_this(), seconds] { self->sayLastSpan(seconds); });
  }

  void sayLastSpan(double seconds) {
    uint64_t video = 0, audio = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (ended) return;
      video = std::exchange(videoInSpan, 0);
      audio = std::exchange(audioInSpan, 0);
      // A span that dropped nothing ends the spell; one that did opens the
      // next span at once, so that it counts from here.
      spanOpen = video + audio > 0;
    }
    if (video + audio == 0) return;
    char span[32] = "second";
    if (seconds != 1.0) std::snprintf(span, sizeof span, "%g seconds", seconds);
    pxImageLog("Had to drop %s and %s in the last %s", counted(video, "video frame").c_str(),
               counted(audio, "audio buffer").c_str(), span);
    openSpan(kDropSummarySeconds);
  }

  // The totals, once; false when nothing was dropped (or they were taken).
  bool end(uint64_t* video, uint64_t* audio) {
    std::lock_guard<std::mutex> lock(mutex);
    if (ended) return false;
    ended = true;
    *video = videoTotal;
    *audio = audioTotal;
    return videoTotal + audioTotal > 0;
  }
};

// ---- Creation ----

std::shared_ptr<PXImageMovieWriter> PXImageMovieWriter::create(const foundation::Url& movieURL, ui::Size size) {
  return create(movieURL, size, media::kFileTypeMovie, Value());
}

std::shared_ptr<PXImageMovieWriter> PXImageMovieWriter::create(const foundation::Url& movieURL, ui::Size size,
                                                               const std::string& fileType,
                                                               const Value& outputSettings) {
  auto writer = std::make_shared<PXImageMovieWriter>(Key{}, movieURL, size, fileType);
  const Value& live = outputSettings[kEncodingLiveVideoKey];
  writer->encodingLiveVideo_ = live.isNumber() ? live.asBool() : true;

  auto context = movieWriterSharedContext();
  writer->movieWriterContext_ = context;
  const int width = truncated(size.width), height = truncated(size.height);
  bool planar = fitsPlanarYUV(width, height);
  if (outputSettings.isDictionary() && (outputSettings[media::kVideoWidthKey].asInt64() != width ||
                                        outputSettings[media::kVideoHeightKey].asInt64() != height)) {
    planar = false;
  }
  writer->planarYUV_ = planar;
  // The programs are made on the writer's queue, ahead of any frame, and not
  // waited for: a recording starts without holding up its caller (the
  // first one compiles the shaders, the context keeps them for the next).
  std::weak_ptr<PXImageMovieWriter> weak = writer;
  performAsyncOnContextQueue(context, [weak, context, planar] {
    auto writer = weak.lock();
    if (!writer) return;
    context->useAsCurrentContext();
    if (planar) {
      // The encoder's own layout is made on the GPU: a quarter of the bytes
      // of a BGRA frame come back, and nothing converts them afterwards.
      for (auto [plane, fragmentShader] : {std::pair{&writer->lumaPlane_, kLumaFragmentShaderText},
                                           std::pair{&writer->chromaPlane_, kChromaFragmentShaderText}}) {
        std::shared_ptr<GLProgram> program =
            linkedProgram(context->programForVertexShaderString(kPlanarYUVVertexShaderText, fragmentShader),
                          [](GLProgram& program) {
                            program.addAttribute("position");
                            program.addAttribute("firstSample");
                          });
        if (!program) return;  // logged; frames are dropped
        plane->positionAttribute = static_cast<int32_t>(program->attributeIndex("position"));
        plane->firstSampleAttribute = static_cast<int32_t>(program->attributeIndex("firstSample"));
        plane->inputTextureUniform = program->uniformIndex("inputImageTexture");
        plane->stepUniform = program->uniformIndex("step");
        plane->program = program;
      }
      writer->warmUpDraw();
      return;
    }
    // Sizes the planar layout cannot hold are drawn at the movie's size and
    // read back whole; the swizzle makes the RGBA read land in the BGRA
    // order of the pixel buffers.
    std::shared_ptr<GLProgram> program = linkedProgram(
        context->programForVertexShaderString(defaultVertexShaderText, colorSwizzlingFragmentShaderText),
        addTexturedQuadAttributes);
    if (program) {
      writer->colorSwizzlingPositionAttribute_ = static_cast<int32_t>(program->attributeIndex("position"));
      writer->colorSwizzlingTextureCoordinateAttribute_ =
          static_cast<int32_t>(program->attributeIndex("inputTextureCoordinate"));
      writer->colorSwizzlingInputTextureUniform_ = program->uniformIndex("inputImageTexture");
      context->setContextShaderProgram(program);
      glEnableVertexAttribArray(writer->colorSwizzlingPositionAttribute_);
      glEnableVertexAttribArray(writer->colorSwizzlingTextureCoordinateAttribute_);
    }
    writer->colorSwizzlingProgram_ = program;
    if (program) writer->warmUpDraw();
  });
  writer->initializeMovieWithOutputSettings(outputSettings);
  return writer;
}

PXImageMovieWriter::PXImageMovieWriter(Key, const foundation::Url& movieURL, ui::Size size,
                                       const std::string& fileType)
    : movieURL_(movieURL),
      fileType_(fileType),
      videoSize_(size),
      startTime_(MediaTime::invalid()),
      previousFrameTime_(MediaTime::negativeInfinity()),
      previousAudioTime_(MediaTime::negativeInfinity()),
      drops_(std::make_shared<DropTally>()) {}

PXImageMovieWriter::~PXImageMovieWriter() {
  if (firstInputFramebuffer_) firstInputFramebuffer_->unlock();
  // The GL names go on the writer's queue without waiting for it: a writer
  // let go of on the main thread must not wait for frames still in flight.
  if (movieWriterContext_ && (movieFramebuffer_ || movieRenderbuffer_)) {
    performAsyncOnContextQueue(movieWriterContext_, [context = movieWriterContext_, framebuffer = movieFramebuffer_,
                                                     renderbuffer = movieRenderbuffer_] {
      context->useAsCurrentContext();
      if (framebuffer) glDeleteFramebuffers(1, &framebuffer);
      if (renderbuffer) glDeleteRenderbuffers(1, &renderbuffer);
    });
  }
}

void PXImageMovieWriter::initializeMovieWithOutputSettings(const Value& outputSettings) {
  isRecording_ = false;
  enabled_ = true;
  Error error;
  assetWriter_ = media::AssetWriter::create(movieURL_.path(), fileType_, &error);
  if (!assetWriter_) {
    pxImageLog("Error: %s", error.description().c_str());
    // Nobody can have set a failure block yet; the error is reported when
    // recording is started, so it is not lost.
    creationError_ = error;
    return;
  }
  // A kill while recording loses at most the last second.
  assetWriter_->setMovieFragmentInterval(MediaTime::make(1000, 1000));

  Value videoSettings;
  if (outputSettings.isDictionary()) {
    videoSettings = outputSettings;
    videoSettings.remove(kEncodingLiveVideoKey);
  } else {
    videoSettings = Value::dictionary({{media::kVideoCodecKey, media::kVideoCodecH264},
                                       {media::kVideoWidthKey, truncated(videoSize_.width)},
                                       {media::kVideoHeightKey, truncated(videoSize_.height)}});
  }
  assetWriterVideoInput_ = media::AssetWriterInput::create(media::MediaType::kVideo, videoSettings);
  assetWriterVideoInput_->setExpectsMediaDataInRealTime(encodingLiveVideo_);
  assetWriterPixelBufferInput_ = media::AssetWriterInputPixelBufferAdaptor::create(
      assetWriterVideoInput_,
      Value::dictionary(
          {{media::kPixelBufferPixelFormatTypeKey,
            static_cast<int64_t>(planarYUV_ ? media::PixelFormat::kYUV420BiPlanarVideoRange : media::PixelFormat::kBGRA32)},
           {media::kPixelBufferWidthKey, truncated(videoSize_.width)},
           {media::kPixelBufferHeightKey, truncated(videoSize_.height)}}));
  assetWriter_->addInput(assetWriterVideoInput_);
}

void PXImageMovieWriter::setHasAudioTrack(bool newValue) { setHasAudioTrack(newValue, Value()); }

void PXImageMovieWriter::setHasAudioTrack(bool newValue, const Value& audioOutputSettings) {
  hasAudioTrack_ = newValue;
  if (!newValue || !assetWriter_) return;
  base::MutexLock lock(stateMutex_);
  if (assetWriterAudioInput_) return;  // one audio track per movie
  Value settings;
  if (!shouldPassthroughAudio_) settings = audioOutputSettings.isNull() ? defaultAudioSettings() : audioOutputSettings;
  auto input = media::AssetWriterInput::create(media::MediaType::kAudio, settings);
  if (!assetWriter_->addInput(input)) {
    pxImageLog("Cannot add an audio track to a movie whose writing has started: %s", movieURL_.path().c_str());
    return;
  }
  input->setExpectsMediaDataInRealTime(encodingLiveVideo_);
  assetWriterAudioInput_ = input;
}

std::shared_ptr<media::AssetWriterInput> PXImageMovieWriter::audioInput() const {
  base::MutexLock lock(stateMutex_);
  return assetWriterAudioInput_;
}

// ---- Recording ----

void PXImageMovieWriter::startRecording() {
  alreadyFinishedRecording_ = false;
  {
    base::MutexLock lock(timeMutex_);
    startTime_ = MediaTime::invalid();
    firstWrittenFrameTime_ = MediaTime::invalid();
    lastWrittenFrameTime_ = MediaTime::invalid();
  }
  if (!assetWriter_) {
    // Reported here, where the owner has had the chance to set its blocks.
    reportFailure(*creationError_);
    return;
  }
  bool started = true;
  syncOnWriterQueue([&] {
    if (!audioInputReadyCallback()) {
      startWritingIfNeeded();
      started = assetWriter_->status() == AssetWriterStatus::Writing;
    }
  });
  // A movie that cannot be written is not "recording": its frames would
  // only be dropped one by one.
  if (started) isRecording_ = true;
}

void PXImageMovieWriter::syncOnWriterQueue(const std::function<void()>& block) {
  const std::shared_ptr<dispatch::Queue>& queue = movieWriterContext_->contextQueue();
  if (queue->isCurrent()) return block();
  // The queue's blocks take the GL lock to draw: a caller holding it gives
  // it up while it waits.
  gl::DriverLock::Released released;
  queue->sync(block);
}

void PXImageMovieWriter::startRecordingInOrientation(const media::AffineTransform& orientationTransform) {
  if (assetWriterVideoInput_) assetWriterVideoInput_->setTransform(orientationTransform);
  startRecording();
}

void PXImageMovieWriter::startWritingIfNeeded() {
  if (!assetWriter_ || assetWriter_->status() != AssetWriterStatus::Unknown) return;
  if (!assetWriter_->startWriting()) {
    Error error = assetWriter_->error().value_or(Error::withDescription(
        media::kAssetWriterErrorDomain, media::kAssetWriterInvalidStateError, "The movie could not be started"));
    pxImageLog("Error: %s", error.description().c_str());
    reportFailure(error);
  }
}

void PXImageMovieWriter::startSessionIfNeeded(const MediaTime& time, bool videoDrivesStart) {
  {
    base::MutexLock lock(timeMutex_);
    if (startTime_.isValid()) return;
  }
  syncOnWriterQueue([&] {
    // Video and audio may both arrive first; the earlier one that gets here wins.
    {
      base::MutexLock lock(timeMutex_);
      if (startTime_.isValid()) return;
    }
    bool synchronised = videoDrivesStart ? static_cast<bool>(videoInputReadyCallback())
                                         : static_cast<bool>(audioInputReadyCallback());
    if (!synchronised) startWritingIfNeeded();
    assetWriter_->startSessionAtSourceTime(time);
    base::MutexLock lock(timeMutex_);
    startTime_ = time;
  });
}

void PXImageMovieWriter::markInputsFinished() {
  if (assetWriterVideoInput_ && !videoEncodingIsFinished_.exchange(true)) assetWriterVideoInput_->markAsFinished();
  if (auto audio = audioInput(); audio && !audioEncodingIsFinished_.exchange(true)) audio->markAsFinished();
}

void PXImageMovieWriter::finishRecording() { finishRecordingWithCompletionHandler(nullptr); }

void PXImageMovieWriter::finishRecordingWithCompletionHandler(CompletionBlock handler) {
  std::weak_ptr<PXImageMovieWriter> weak = weak_from_this();
  performSyncOnContextQueue(movieWriterContext_, [&] {
    isRecording_ = false;
    auto queueHandler = [&] {
      if (handler) movieWriterContext_->contextQueue()->async(handler);
    };
    AssetWriterStatus status = assetWriter_ ? assetWriter_->status() : AssetWriterStatus::Unknown;
    if (status == AssetWriterStatus::Unknown) {
      pxImageLog("Finishing a movie that was never started: nothing is written to %s", movieURL_.path().c_str());
      // A file that could not even be created is the reason nothing was
      // written; the owner hears of it even when recording never started.
      if (!assetWriter_ && creationError_) reportFailure(*creationError_);
      queueHandler();
      return;
    }
    if (status == AssetWriterStatus::Completed || status == AssetWriterStatus::Cancelled) {
      queueHandler();
      return;
    }
    if (status == AssetWriterStatus::Failed) {
      // A failed movie is never reported as finished: the failure goes out
      // first. The handler runs on the asset writer's queue, after the block
      // that failed has dealt with the unfinished file (removed, or kept
      // when it holds recorded seconds).
      reportAssetWriterFailureIfAny();
      assetWriter_->finishWriting(handler);
      return;
    }
    markInputsFinished();
    // Every frame handed over is drawn by now; the framebuffer is not needed
    // for the rest of the writer's life.
    releaseDataFBO();
    assetWriter_->finishWriting([weak, handler] {
      if (auto self = weak.lock()) {
        self->reportAssetWriterFailureIfAny();
        self->sayDropTotals();
      }
      if (handler) handler();
    });
  });
  // A frame waiting for a place goes: nothing more is taken.
  wakeFrameWaiters();
}

void PXImageMovieWriter::cutRecordingShort(CompletionBlock handler) {
  cutShort_ = true;
  if (!assetWriter_ || assetWriter_->status() != AssetWriterStatus::Writing) return;
  assetWriter_->discardSamplesNotYetEncoded();
  // The frame being drawn on the writer's queue may take seconds on a busy
  // machine: the movie is completed beside it (its append is refused).
  markInputsFinished();
  wakeFrameWaiters();
  std::weak_ptr<PXImageMovieWriter> weak = weak_from_this();
  assetWriter_->finishWriting([weak, handler = std::move(handler)] {
    if (auto self = weak.lock()) {
      self->reportAssetWriterFailureIfAny();
      self->sayDropTotals();
    }
    if (handler) handler();
  });
}

void PXImageMovieWriter::cancelRecording() {
  if (assetWriter_ && assetWriter_->status() == AssetWriterStatus::Completed) return;
  isRecording_ = false;
  performSyncOnContextQueue(movieWriterContext_, [&] {
    alreadyFinishedRecording_ = true;
    if (!assetWriter_) return;
    if (assetWriter_->status() == AssetWriterStatus::Writing) markInputsFinished();
    assetWriter_->cancelWriting();
  });
  wakeFrameWaiters();
}

void PXImageMovieWriter::reportFailure(const Error& error) {
  isRecording_ = false;
  if (failureReported_.exchange(true)) return;
  FailureBlock block = failureBlock();
  if (block) {
    block(error);
  } else if (auto listener = delegate()) {
    listener->movieRecordingFailedWithError(error);
  }
}

void PXImageMovieWriter::reportAssetWriterFailureIfAny() {
  if (!assetWriter_ || assetWriter_->status() != AssetWriterStatus::Failed) return;
  Error error = assetWriter_->error().value_or(Error::withDescription(
      media::kAssetWriterErrorDomain, media::kAssetWriterFileWriteError, "The movie could not be written"));
  // A movie refused at its end for holding nothing, or no picture, is no
  // fault of the writing: the owner tells the user why nothing was saved,
  // in one line of its own.
  if (error.domain() != media::kAssetWriterErrorDomain || error.code() != media::kAssetWriterInvalidStateError) {
    pxImageLog("Error: %s", error.description().c_str());
  }
  reportFailure(error);
}

// ---- Video ----

void PXImageMovieWriter::setInputFramebuffer(const std::shared_ptr<PXImageFramebuffer>& newInputFramebuffer,
                                             int64_t) {
  firstInputFramebuffer_ = newInputFramebuffer;
  if (firstInputFramebuffer_) firstInputFramebuffer_->lock();
}

void PXImageMovieWriter::setInputRotation(GPUTextureRotation newInputRotation, int64_t) {
  inputRotation_ = newInputRotation;
}

void PXImageMovieWriter::newFrameReadyAtTime(const MediaTime& frameTime, int64_t) {
  // The framebuffer is handed on (or unlocked) exactly once.
  std::shared_ptr<PXImageFramebuffer> framebuffer = std::move(firstInputFramebuffer_);
  firstInputFramebuffer_.reset();
  auto drop = [&] {
    if (framebuffer) framebuffer->unlock();
  };
  if (!isRecording_ || !framebuffer || !assetWriter_) return drop();
  {
    base::MutexLock lock(timeMutex_);
    if (!frameTime.isNumeric() || frameTime == previousFrameTime_ || frameTime == lastFrameTimeHandedOver_) {
      return drop();
    }
    lastFrameTimeHandedOver_ = frameTime;
  }
  // A frame handed over waits on the writer's queue with its framebuffer,
  // while the pool makes another for the next frame: live, the frames there
  // are bounded, and one beyond waits here, holding up the chain (and the
  // camera, which skips what it films meanwhile) so that the movie takes the
  // frames the preview shows.
  const bool live = encodingLiveVideo();
  if (live && !takeFramePlace()) {
    if (isRecording_ && !cutShort_) countDrop(true);
    return drop();
  }
  startSessionIfNeeded(frameTime, true);

  // The writer's context reads this texture next, once the commands that
  // draw it are done: the writer's queue waits for them, not this one, which
  // goes on to the next frame.
  std::shared_ptr<gl::Fence> drawn = gl::Fence::insert();

  // Onto the writer's queue without the GL lock: it is taken only to draw
  // and read back, so waits for the drawing, the encoder and appends never
  // hold up the drawing of the next frames.
  std::weak_ptr<PXImageMovieWriter> weak = weak_from_this();
  movieWriterContext_->contextQueue()->async([weak, framebuffer, frameTime, live, drawn]() mutable {
    auto self = weak.lock();
    // Unlocks the framebuffer and lets go of it on the processing queue: the
    // last reference deletes GL objects there, synchronously, which this
    // queue must never wait for. Its place is free from then on.
    auto release = [&framebuffer, &self, live] {
      framebuffer->unlock();
      performAsyncOnProcessingQueue([framebuffer = std::move(framebuffer)] {});
      if (self && live) self->freeFramePlace();
    };
    if (!self || self->cutShort_) return release();
    if (self->assetWriter_->status() == AssetWriterStatus::Failed) {
      release();
      self->reportAssetWriterFailureIfAny();
      return;
    }
    // A frame the encoder will not take is not drawn.
    if (live && !self->encoderTakes(*self->assetWriterVideoInput_, self->videoEncodingIsFinished_)) {
      release();
      if (!self->cutShort_ && self->assetWriter_->status() == AssetWriterStatus::Writing) self->countDrop(true);
      return;
    }
    if (self->planarYUV_ && !self->chromaPlane_.program) return release();
    // Without a pixel buffer to read into (the encoder is behind and its
    // pool is spent) nothing is drawn: a draw that is never read back stays
    // queued in this context, reading the input after the pool has handed
    // it to the processing context to draw into.
    std::shared_ptr<media::PixelBufferPool> pool = self->assetWriterPixelBufferInput_->pixelBufferPool();
    std::shared_ptr<media::PixelBuffer> pixelBuffer = pool ? pool->createPixelBuffer() : nullptr;
    if (!pixelBuffer) return release();
    // The rasteriser's threads finish a frame's drawing and its conversion
    // while no lock is held: the GL lock is taken to issue the commands and
    // to copy the planes out, and other threads draw in between.
    gl::waitFor(drawn);
    {
      gl::DriverLock driver;
      gl::CurrentContextRestorer restore;
      self->movieWriterContext_->useAsCurrentContext();
      if (self->planarYUV_) {
        self->convertToPlanarYUV(framebuffer);
      } else {
        self->renderAtInternalSizeUsingFramebuffer(framebuffer);
      }
      std::shared_ptr<gl::Fence> converted = gl::Fence::insert();
      {
        // Only this queue uses the writer's context: it stays current.
        gl::DriverLock::Released released;
        gl::waitFor(converted);
      }
      self->readBackFrame(pixelBuffer);
      self->letGoOfInput();
    }
    release();
    self->appendFrame(frameTime, pixelBuffer);
  });
}

bool PXImageMovieWriter::takeFramePlace() {
  if (takePlace(framesInFlight_, kMaximumFramesInFlight)) return true;
  // The writer's queue needs the GL lock to free a place.
  gl::DriverLock::Released released;
  bool taken = false;
  std::unique_lock<std::mutex> lock(framePlaceMutex_);
  // The wait may ask again once it has its answer: a place is taken once.
  base::Clock::waitUntil(framePlaceFreed_, lock, base::Clock::deadlineAfter(kLivePlaceWaitSeconds), [&] {
    if (!taken) taken = takePlace(framesInFlight_, kMaximumFramesInFlight);
    return taken || !isRecording_ || cutShort_;
  });
  return taken;
}

void PXImageMovieWriter::freeFramePlace() {
  --framesInFlight_;
  wakeFrameWaiters();
}

void PXImageMovieWriter::wakeFrameWaiters() {
  // Taken, so that a waiter between its look and its wait hears this.
  { std::lock_guard<std::mutex> lock(framePlaceMutex_); }
  framePlaceFreed_.notify_all();
}

bool PXImageMovieWriter::encoderTakes(media::AssetWriterInput& input, const std::atomic<bool>& finished) {
  if (input.isReadyForMoreMediaData()) return true;
  if (encodingLiveVideo()) return input.waitUntilReadyForMoreMediaData(kLiveEncoderWaitSeconds);
  while (!input.isReadyForMoreMediaData() && !finished && assetWriter_->status() == AssetWriterStatus::Writing) {
    input.waitUntilReadyForMoreMediaData(0.1);
  }
  return input.isReadyForMoreMediaData();
}

void PXImageMovieWriter::countDrop(bool video) { drops_->add(video); }

void PXImageMovieWriter::sayDropTotals() {
  uint64_t video = 0, audio = 0;
  if (!drops_->end(&video, &audio)) return;
  std::string holds = "no movie was written";
  if (assetWriter_ && assetWriter_->status() == AssetWriterStatus::Completed) {
    base::MutexLock lock(timeMutex_);
    char figures[160];
    std::snprintf(figures, sizeof figures, "the movie is %.2f s long and holds %s over %.2f s",
                  assetWriter_->encodedDuration().seconds(), counted(writtenVideoFrames_, "video frame").c_str(),
                  firstWrittenFrameTime_.isValid() ? (lastWrittenFrameTime_ - firstWrittenFrameTime_).seconds() : 0.0);
    holds = figures;
  }
  pxImageLog("Recording ended having dropped %s and %s in all; %s", counted(video, "video frame").c_str(),
             counted(audio, "audio buffer").c_str(), holds.c_str());
}

void PXImageMovieWriter::letGoOfInput() {
  // The read-back above has finished every command that sampled the input.
  // The binding goes too: the texture returns to the pool, where the
  // processing context draws into it, re-specifies or deletes it, and it
  // must not stay bound in this context meanwhile.
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, 0);
}

void PXImageMovieWriter::readBackFrame(const std::shared_ptr<media::PixelBuffer>& pixelBuffer) {
  pixelBuffer->lockBaseAddress();
  const int width = truncated(videoSize_.width), height = truncated(videoSize_.height);
  if (planarYUV_) {
    // The planes lie back to back, exactly as the target holds them.
    glReadPixels(0, 0, width / 4, height * 3 / 2, GL_RGBA, GL_UNSIGNED_BYTE, pixelBuffer->baseAddress());
  } else if (const size_t rowBytes = static_cast<size_t>(width) * 4; pixelBuffer->bytesPerRow() == rowBytes) {
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixelBuffer->baseAddress());
  } else {
    readBackRows_.resize(rowBytes * height);
    glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, readBackRows_.data());
    for (int row = 0; row < height; ++row) {
      std::memcpy(pixelBuffer->baseAddress() + row * pixelBuffer->bytesPerRow(), readBackRows_.data() + row * rowBytes,
                  rowBytes);
    }
  }
}

void PXImageMovieWriter::appendFrame(const MediaTime& frameTime, const std::shared_ptr<media::PixelBuffer>& pixelBuffer) {
  if (encoderTakes(*assetWriterVideoInput_, videoEncodingIsFinished_)) {
    if (assetWriter_->status() != AssetWriterStatus::Writing) {
      pxImageLog("Couldn't write a frame");
    } else if (!assetWriterPixelBufferInput_->appendPixelBuffer(pixelBuffer, frameTime)) {
      pxImageLog("Problem appending pixel buffer at time: %s", frameTime.description().c_str());
      reportAssetWriterFailureIfAny();
    } else {
      base::MutexLock lock(timeMutex_);
      if (frameTime >= startTime_) {
        if (!firstWrittenFrameTime_.isValid()) firstWrittenFrameTime_ = frameTime;
        lastWrittenFrameTime_ = frameTime;
        ++writtenVideoFrames_;
      }
    }
  } else if (!cutShort_ && assetWriter_->status() == AssetWriterStatus::Writing) {
    countDrop(true);
    reportAssetWriterFailureIfAny();
  }
  pixelBuffer->unlockBaseAddress();
  base::MutexLock lock(timeMutex_);
  previousFrameTime_ = frameTime;
}

void PXImageMovieWriter::createDataFBO() {
  glActiveTexture(GL_TEXTURE1);
  glGenFramebuffers(1, &movieFramebuffer_);
  glBindFramebuffer(GL_FRAMEBUFFER, movieFramebuffer_);
  glGenRenderbuffers(1, &movieRenderbuffer_);
  glBindRenderbuffer(GL_RENDERBUFFER, movieRenderbuffer_);
  const ui::Size target = targetSize();
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8_OES, truncated(target.width), truncated(target.height));
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, movieRenderbuffer_);
  GLenum status = glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) pxImageLog("Incomplete movie framebuffer: 0x%04x", status);
}

void PXImageMovieWriter::destroyDataFBO() {
  performSyncOnContextQueue(movieWriterContext_, [this] { releaseDataFBO(); });
}

void PXImageMovieWriter::releaseDataFBO() {
  if (!movieFramebuffer_ && !movieRenderbuffer_) return;
  movieWriterContext_->useAsCurrentContext();
  if (movieFramebuffer_) {
    glDeleteFramebuffers(1, &movieFramebuffer_);
    movieFramebuffer_ = 0;
  }
  if (movieRenderbuffer_) {
    glDeleteRenderbuffers(1, &movieRenderbuffer_);
    movieRenderbuffer_ = 0;
  }
}

void PXImageMovieWriter::warmUpDraw() {
  // A blank input of the movie's size, made as the chain makes its frames.
  const GLuint texture = PXImageFramebuffer::generateTextureWithStorage(videoSize_, GPUTextureOptions());
  glBindTexture(GL_TEXTURE_2D, 0);
  const auto input = PXImageFramebuffer::createWithOverriddenTexture(videoSize_, texture);
  if (planarYUV_) {
    convertToPlanarYUV(input);
  } else {
    renderAtInternalSizeUsingFramebuffer(input);
  }
  glFinish();
  letGoOfInput();
  glDeleteTextures(1, &texture);
}

void PXImageMovieWriter::setFilterFBO() {
  if (!movieFramebuffer_) createDataFBO();
  glBindFramebuffer(GL_FRAMEBUFFER, movieFramebuffer_);
  const ui::Size target = targetSize();
  glViewport(0, 0, truncated(target.width), truncated(target.height));
}

ui::Size PXImageMovieWriter::targetSize() const {
  if (!planarYUV_) return videoSize_;
  return ui::Size{static_cast<double>(truncated(videoSize_.width) / 4),
                  static_cast<double>(truncated(videoSize_.height) * 3 / 2)};
}

void PXImageMovieWriter::convertToPlanarYUV(const std::shared_ptr<PXImageFramebuffer>& inputFramebuffer) {
  setFilterFBO();
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, inputFramebuffer->texture());
  // The rotation table gives the input coordinates of the movie's corners:
  // top left, top right, bottom left (then bottom right). A movie pixel
  // (column, row), centres at half-integers, samples origin + across *
  // column / width + down * row / height.
  const float* corners = PXImageFilter::textureCoordinatesForRotation(inputRotation_.load());
  const double originS = corners[0], originT = corners[1];
  const double acrossS = corners[2] - corners[0], acrossT = corners[3] - corners[1];
  const double downS = corners[4] - corners[0], downT = corners[5] - corners[1];
  const int width = truncated(videoSize_.width), height = truncated(videoSize_.height);
  const int targetWidth = width / 4, targetHeight = height * 3 / 2;
  // The target's rows [bottom, top), whose texel (x, y) has its first
  // sample at movie pixel `pixelOf(x, y)` (linear in both), the next ones
  // `stepColumns` movie columns on. A vertex sits on a texel's corner, half
  // a texel from the centres the fragments are sampled at.
  auto draw = [&](const PlanarProgram& plane, int bottom, int top, double stepColumns, auto pixelOf) {
    float vertices[6 * 4];
    float* next = vertices;
    for (auto [x, y] : {std::pair{0, bottom}, std::pair{targetWidth, bottom}, std::pair{0, top},
                        std::pair{targetWidth, bottom}, std::pair{targetWidth, top}, std::pair{0, top}}) {
      const auto [column, row] = pixelOf(x - 0.5, y - 0.5);
      for (double value : {2.0 * x / targetWidth - 1.0, 2.0 * y / targetHeight - 1.0,
                           originS + acrossS * column / width + downS * row / height,
                           originT + acrossT * column / width + downT * row / height}) {
        *next++ = static_cast<float>(value);
      }
    }
    movieWriterContext_->setContextShaderProgram(plane.program);
    glUniform1i(plane.inputTextureUniform, 4);
    glUniform2f(plane.stepUniform, static_cast<float>(acrossS * stepColumns / width),
                static_cast<float>(acrossT * stepColumns / width));
    glEnableVertexAttribArray(plane.positionAttribute);
    glEnableVertexAttribArray(plane.firstSampleAttribute);
    glVertexAttribPointer(plane.positionAttribute, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), vertices);
    glVertexAttribPointer(plane.firstSampleAttribute, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(float), vertices + 2);
    glDrawArrays(GL_TRIANGLES, 0, 6);
  };

  // When the input has the movie's size, each luma sample falls on the
  // centre of one input pixel, where filtering between four of them gives
  // that pixel: the nearest one is read instead, and with no filtering at
  // all the software rasteriser takes no level of detail per pixel either.
  const ui::Size input = inputFramebuffer->size();
  const bool swaps = GPUTextureRotationSwapsWidthAndHeight(inputRotation_.load());
  const bool pixelForPixel = truncated(swaps ? input.height : input.width) == width &&
                             truncated(swaps ? input.width : input.height) == height;
  PXImageFilter::NearestSampling nearest;
  if (pixelForPixel) nearest.begin();
  // Luma: texel (x, y) holds row y's pixels 4x to 4x + 3.
  draw(lumaPlane_, 0, height, 1.0, [](double x, double y) { return std::pair{x * 4.0 + 0.5, y + 0.5}; });
  nearest.end(GL_TEXTURE4);
  // Chroma: target row height + r is chroma row r; texel x holds the pairs
  // of chroma columns 2x and 2x + 1, each where a 2 x 2 block of movie
  // pixels meets.
  draw(chromaPlane_, height, targetHeight, 2.0,
       [height](double x, double y) { return std::pair{x * 4.0 + 1.0, (y - height) * 2.0 + 1.0}; });
}

void PXImageMovieWriter::renderAtInternalSizeUsingFramebuffer(
    const std::shared_ptr<PXImageFramebuffer>& inputFramebufferToUse) {
  movieWriterContext_->useAsCurrentContext();
  setFilterFBO();
  movieWriterContext_->setContextShaderProgram(colorSwizzlingProgram_);
  glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  if (colorSwizzlingProgram_ && inputFramebufferToUse) {
    glActiveTexture(GL_TEXTURE4);
    glBindTexture(GL_TEXTURE_2D, inputFramebufferToUse->texture());
    glUniform1i(colorSwizzlingInputTextureUniform_, 4);
    glEnableVertexAttribArray(colorSwizzlingPositionAttribute_);
    glEnableVertexAttribArray(colorSwizzlingTextureCoordinateAttribute_);
    glVertexAttribPointer(colorSwizzlingPositionAttribute_, 2, GL_FLOAT, GL_FALSE, 0, kSquareVertices);
    glVertexAttribPointer(colorSwizzlingTextureCoordinateAttribute_, 2, GL_FLOAT, GL_FALSE, 0,
                          PXImageFilter::textureCoordinatesForRotation(inputRotation_.load()));
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
}

// ---- Audio ----

void PXImageMovieWriter::processAudioBuffer(const std::shared_ptr<media::SampleBuffer>& sampleBuffer) {
  if (!isRecording_ || !hasAudioTrack_ || !sampleBuffer || !assetWriter_) return;
  MediaTime time = sampleBuffer->outputPresentationTimeStamp();
  if (!time.isNumeric()) return;
  startSessionIfNeeded(time, false);

  auto input = audioInput();
  if (!input) return;
  if (assetWriter_->status() == AssetWriterStatus::Failed) return reportAssetWriterFailureIfAny();
  // Live, a buffer goes to the writer's queue (where it waits for the
  // encoder) only while it has a place there; the source is never held up.
  const bool live = encodingLiveVideo();
  if (live && !takePlace(audioBuffersInFlight_, kMaximumAudioBuffersInFlight)) {
    countDrop(false);
    if (shouldInvalidateAudioSampleWhenDone()) sampleBuffer->invalidate();
    return;
  }
  {
    base::MutexLock lock(timeMutex_);
    previousAudioTime_ = time;
  }
  if (AudioProcessingCallback callback = audioProcessingCallback()) {
    for (size_t index = 0; index < sampleBuffer->bufferCount(); ++index) {
      uint8_t* data = sampleBuffer->bufferData(index);
      callback(&data, sampleBuffer->frameCount());
    }
  }
  if (live) {
    // No GL work: the writer's queue without the GL lock.
    std::weak_ptr<PXImageMovieWriter> weak = weak_from_this();
    movieWriterContext_->contextQueue()->async([weak, sampleBuffer, time] {
      if (auto self = weak.lock()) {
        self->appendAudio(sampleBuffer, time);
        --self->audioBuffersInFlight_;
      }
    });
  } else {
    appendAudio(sampleBuffer, time);
  }
}

void PXImageMovieWriter::appendAudio(const std::shared_ptr<media::SampleBuffer>& sampleBuffer,
                                     const MediaTime& time) {
  if (cutShort_) {
    if (shouldInvalidateAudioSampleWhenDone()) sampleBuffer->invalidate();
    return;
  }
  auto input = audioInput();
  if (encoderTakes(*input, audioEncodingIsFinished_)) {
    if (assetWriter_->status() != AssetWriterStatus::Writing) {
      // A writer that is not writing takes nothing and says nothing.
    } else if (!input->appendSampleBuffer(sampleBuffer)) {
      pxImageLog("Problem appending audio buffer at time: %s", time.description().c_str());
      reportAssetWriterFailureIfAny();
    }
  } else if (!cutShort_ && assetWriter_->status() == AssetWriterStatus::Writing) {
    countDrop(false);
  }
  if (shouldInvalidateAudioSampleWhenDone()) sampleBuffer->invalidate();
}

// ---- Synchronised mode ----

void PXImageMovieWriter::enableSynchronizationCallbacks() {
  if (!assetWriter_) return;
  std::weak_ptr<PXImageMovieWriter> weak = weak_from_this();
  auto pullLoop = [weak](bool video) {
    return [weak, video] {
      auto self = weak.lock();
      if (!self) return;
      if (self->isPaused()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return;
      }
      auto input = video ? self->assetWriterVideoInput_ : self->audioInput();
      std::atomic<bool>& finished = video ? self->videoEncodingIsFinished_ : self->audioEncodingIsFinished_;
      while (input->isReadyForMoreMediaData() && !self->isPaused()) {
        InputReadyCallback callback = video ? self->videoInputReadyCallback() : self->audioInputReadyCallback();
        if (!callback) break;
        if (!callback() && !finished) {
          performAsyncOnContextQueue(self->movieWriterContext_, [weak, input, video] {
            auto writer = weak.lock();
            if (!writer || writer->assetWriter_->status() != AssetWriterStatus::Writing) return;
            std::atomic<bool>& done = video ? writer->videoEncodingIsFinished_ : writer->audioEncodingIsFinished_;
            if (!done.exchange(true)) input->markAsFinished();
          });
          // Marking the input finished ends the pulls; until it is, the
          // input asks again and the source answers NO again.
          break;
        }
      }
    };
  };
  if (videoInputReadyCallback()) {
    if (assetWriter_->status() != AssetWriterStatus::Writing) startWritingIfNeeded();
    auto queue = dispatch::Queue::createSerial("zoz.harrowfield.PXImage.videoReadingQueue");
    {
      base::MutexLock lock(stateMutex_);
      videoQueue_ = queue;
    }
    assetWriterVideoInput_->requestMediaDataWhenReady(queue, pullLoop(true));
  }
  if (audioInputReadyCallback()) {
    if (assetWriter_->status() != AssetWriterStatus::Writing) startWritingIfNeeded();
    auto input = audioInput();
    if (!input) return;
    auto queue = dispatch::Queue::createSerial("zoz.harrowfield.PXImage.audioReadingQueue");
    {
      base::MutexLock lock(stateMutex_);
      audioQueue_ = queue;
    }
    input->requestMediaDataWhenReady(queue, pullLoop(false));
  }
}

// ---- Ending ----

void PXImageMovieWriter::endProcessing() {
  if (CompletionBlock block = completionBlock()) {
    if (!alreadyFinishedRecording_.exchange(true)) block();
  } else if (auto listener = delegate()) {
    listener->movieRecordingCompleted();
  }
}

// ---- Properties ----

void PXImageMovieWriter::setEncodingLiveVideo(bool value) {
  encodingLiveVideo_ = value;
  if (isRecording_) return;
  if (assetWriterVideoInput_) assetWriterVideoInput_->setExpectsMediaDataInRealTime(value);
  if (auto audio = audioInput()) audio->setExpectsMediaDataInRealTime(value);
}

PXImageMovieWriter::CompletionBlock PXImageMovieWriter::completionBlock() const {
  base::MutexLock lock(stateMutex_);
  return completionBlock_;
}

void PXImageMovieWriter::setCompletionBlock(CompletionBlock block) {
  base::MutexLock lock(stateMutex_);
  completionBlock_ = std::move(block);
}

PXImageMovieWriter::FailureBlock PXImageMovieWriter::failureBlock() const {
  base::MutexLock lock(stateMutex_);
  return failureBlock_;
}

void PXImageMovieWriter::setFailureBlock(FailureBlock block) {
  base::MutexLock lock(stateMutex_);
  failureBlock_ = std::move(block);
}

PXImageMovieWriter::InputReadyCallback PXImageMovieWriter::videoInputReadyCallback() const {
  base::MutexLock lock(stateMutex_);
  return videoInputReadyCallback_;
}

void PXImageMovieWriter::setVideoInputReadyCallback(InputReadyCallback callback) {
  base::MutexLock lock(stateMutex_);
  videoInputReadyCallback_ = std::move(callback);
}

PXImageMovieWriter::InputReadyCallback PXImageMovieWriter::audioInputReadyCallback() const {
  base::MutexLock lock(stateMutex_);
  return audioInputReadyCallback_;
}

void PXImageMovieWriter::setAudioInputReadyCallback(InputReadyCallback callback) {
  base::MutexLock lock(stateMutex_);
  audioInputReadyCallback_ = std::move(callback);
}

PXImageMovieWriter::AudioProcessingCallback PXImageMovieWriter::audioProcessingCallback() const {
  base::MutexLock lock(stateMutex_);
  return audioProcessingCallback_;
}

void PXImageMovieWriter::setAudioProcessingCallback(AudioProcessingCallback callback) {
  base::MutexLock lock(stateMutex_);
  audioProcessingCallback_ = std::move(callback);
}

std::shared_ptr<PXImageMovieWriterDelegate> PXImageMovieWriter::delegate() const {
  base::MutexLock lock(stateMutex_);
  return delegate_.lock();
}

void PXImageMovieWriter::setDelegate(const std::shared_ptr<PXImageMovieWriterDelegate>& delegate) {
  base::MutexLock lock(stateMutex_);
  delegate_ = delegate;
}

std::vector<media::MetadataItem> PXImageMovieWriter::metaData() const {
  return assetWriter_ ? assetWriter_->metadata() : std::vector<media::MetadataItem>{};
}

void PXImageMovieWriter::setMetaData(std::vector<media::MetadataItem> items) {
  if (assetWriter_) assetWriter_->setMetadata(std::move(items));
}

media::AffineTransform PXImageMovieWriter::transform() const {
  if (!assetWriterVideoInput_) return media::AffineTransform{0, 0, 0, 0, 0, 0};
  return assetWriterVideoInput_->transform();
}

void PXImageMovieWriter::setTransform(const media::AffineTransform& transform) {
  if (assetWriterVideoInput_) assetWriterVideoInput_->setTransform(transform);
}

MediaTime PXImageMovieWriter::duration() const {
  base::MutexLock lock(timeMutex_);
  if (!startTime_.isValid()) return MediaTime::zero();
  if (!previousFrameTime_.isNegativeInfinity()) return previousFrameTime_ - startTime_;
  if (!previousAudioTime_.isNegativeInfinity()) return previousAudioTime_ - startTime_;
  return MediaTime::zero();
}

uint64_t PXImageMovieWriter::writtenVideoFrames() const {
  base::MutexLock lock(timeMutex_);
  return writtenVideoFrames_;
}

MediaTime PXImageMovieWriter::recordedDuration() const {
  base::MutexLock lock(timeMutex_);
  if (!startTime_.isValid()) return MediaTime::zero();
  MediaTime last = startTime_;
  if (lastFrameTimeHandedOver_.isNumeric() && last < lastFrameTimeHandedOver_) last = lastFrameTimeHandedOver_;
  if (previousAudioTime_.isNumeric() && last < previousAudioTime_) last = previousAudioTime_;
  return last - startTime_;
}

MediaTime PXImageMovieWriter::videoDuration() const {
  base::MutexLock lock(timeMutex_);
  if (!firstWrittenFrameTime_.isValid()) return MediaTime::zero();
  return lastWrittenFrameTime_ - firstWrittenFrameTime_;
}

}  // namespace tessera
