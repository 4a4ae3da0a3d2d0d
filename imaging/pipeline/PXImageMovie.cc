/*
 * Feeds decoded video frames into the filter pipeline from a URL, an asset or a player item.
 * startProcessing() picks the path: a player item is polled by a timer, while the others go
 * through an asset reader, either in a loop on the current thread or pulled by a movie writer
 * through callbacks. The paths meet in processMovieFrame(), which converts a frame to RGB in a
 * pooled framebuffer and hands it to the targets on the processing queue. Pointers shared between
 * threads are copied out under stateMutex_ and used after it is released.
 */
#include "imaging/pipeline/PXImageMovie.h"

#include <chrono>
#include <thread>

#include "imaging/pipeline/GLProgram.h"
#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFilter.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageFramebufferCache.h"
#include "imaging/pipeline/PXImageInput.h"
#include "imaging/pipeline/PXImageLog.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "imaging/pipeline/PXImageShaderText.h"
#include "imaging/pipeline/PXImageVideoCamera.h"
#include "imaging/pipeline/PXImageYUVConversion.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/TimerSource.h"
#include "platform/gl/GLES.h"
#include "platform/media/Asset.h"
#include "platform/media/AssetReader.h"
#include "platform/media/AssetReaderOutput.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/MediaClock.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/PlayerItem.h"
#include "platform/media/SampleBuffer.h"
#include "platform/media/TextureCache.h"

namespace tessera {

using media::MediaTime;

namespace {

constexpr double kDisplayRefreshInterval = 1.0 / 60.0;

// Read from the steady clock, so a change of the wall clock cannot upset the frame pacing; only
// differences between two readings mean anything.
double absoluteTimeSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

foundation::Value pixelFormatSettings(media::PixelFormat format) {
  return foundation::Value::dictionary({{media::kPixelBufferPixelFormatTypeKey, static_cast<int64_t>(format)}});
}

}  // namespace

// The screen-refresh timer of player-item mode: ticks at the display's rate
// on its own queue with the host time of the tick, while not paused. The
// platform has no display link of its own; a dispatch timer keeps the pace.
class PXImageMovieDisplayLink {
 public:
  using Callback = std::function<void(const MediaTime& timestamp, const MediaTime& duration)>;

  // The timer is set up but not resumed, which matches paused_ starting as true. Ticks run on the
  // link's own serial queue, so they do not overlap.
  explicit PXImageMovieDisplayLink(Callback callback)
      : timer_(dispatch::TimerSource::create(dispatch::Queue::createSerial("zoz.harrowfield.PXImage.displayLink"))) {
    const MediaTime duration = MediaTime::fromSeconds(kDisplayRefreshInterval, media::kHostTimeScale);
    timer_->setTimer(0.0, kDisplayRefreshInterval, 0.001);
    timer_->setEventHandler([callback = std::move(callback), duration] { callback(media::hostTimeNow(), duration); });
  }
  ~PXImageMovieDisplayLink() { invalidate(); }
  PXImageMovieDisplayLink(const PXImageMovieDisplayLink&) = delete;
  PXImageMovieDisplayLink& operator=(const PXImageMovieDisplayLink&) = delete;

  // A new link is paused.
  void setPaused(bool paused) {
    base::MutexLock lock(mutex_);
    // Repeated requests stop here, so suspend() and resume() strictly alternate. After
    // invalidate() the timer is left alone, because that call has already done the last resume if
    // one was needed.
    if (paused == paused_ || invalid_) return;
    paused_ = paused;
    if (paused) {
      timer_->suspend();
    } else {
      timer_->resume();
    }
  }
  bool isPaused() const {
    base::MutexLock lock(mutex_);
    return paused_;
  }
  void invalidate() {
    base::MutexLock lock(mutex_);
    if (invalid_) return;
    invalid_ = true;
    timer_->cancel();
    // A suspended timer only finishes cancelling once resumed.
    if (paused_) timer_->resume();
  }

 private:
  mutable base::Mutex mutex_;
  std::shared_ptr<dispatch::TimerSource> timer_ GUARDED_BY(mutex_);
  bool paused_ GUARDED_BY(mutex_) = true;
  bool invalid_ GUARDED_BY(mutex_) = false;
};

// ---- Creation ----

std::shared_ptr<PXImageMovie> PXImageMovie::createWithURL(const foundation::Url& url) {
  auto movie = allocate<PXImageMovie>();
  movie->yuvConversionSetup();
  movie->url_ = url;
  return movie;
}

std::shared_ptr<PXImageMovie> PXImageMovie::createWithAsset(std::shared_ptr<media::Asset> asset) {
  auto movie = allocate<PXImageMovie>();
  movie->yuvConversionSetup();
  movie->asset_ = std::move(asset);
  return movie;
}

std::shared_ptr<PXImageMovie> PXImageMovie::createWithPlayerItem(std::shared_ptr<media::PlayerItem> playerItem) {
  auto movie = allocate<PXImageMovie>();
  movie->yuvConversionSetup();
  movie->playerItem_ = std::move(playerItem);
  return movie;
}

PXImageMovie::~PXImageMovie() {
  std::shared_ptr<PXImageMovieDisplayLink> displayLink;
  std::shared_ptr<media::PlayerItemVideoOutput> output;
  std::shared_ptr<media::PlayerItem> item;
  {
    base::MutexLock lock(stateMutex_);
    displayLink = std::move(displayLink_);
    output = std::move(playerItemOutput_);
    item = playerItem_;
  }
  if (displayLink) displayLink->invalidate();
  if (item && output) item->removeOutput(output);
  if (luminanceTexture_ || chrominanceTexture_) {
    // The textures are dropped with the GL context current, and the wait keeps this valid for the
    // lambda.
    performSyncOnProcessingQueue([this] {
      PXImageContext::useImageProcessingContext();
      luminanceTexture_.reset();
      chrominanceTexture_.reset();
    });
  }
}

void PXImageMovie::yuvConversionSetup() {
  if (!PXImageContext::supportsFastTextureUpload()) return;
  performSyncOnProcessingQueue([this] {
    preferredConversion_ = colorConversionMatrix709;
    isFullYUVRange_ = true;
    prepareYUVConversionProgram(yuvFullRangeConversionFragmentShaderText, yuvConversionProgram_,
                                {yuvConversionPositionAttribute_, yuvConversionTextureCoordinateAttribute_,
                                 yuvConversionLuminanceTextureUniform_, yuvConversionChrominanceTextureUniform_,
                                 yuvConversionMatrixUniform_});
  });
}

void PXImageMovie::enableSynchronizedEncodingUsingMovieWriter(const std::shared_ptr<PXImageMovieWriter>& movieWriter) {
  {
    // The block ends before the writer is called, so the mutex is not held meanwhile. A null
    // writer detaches the current one, and processAsset() then reads in its own loop.
    base::MutexLock lock(stateMutex_);
    synchronizedMovieWriter_ = movieWriter;
  }
  if (movieWriter) movieWriter->setEncodingLiveVideo(false);
}

// ---- Starting and ending ----

void PXImageMovie::startProcessing() {
  // A player item wins over a URL, and a URL over an asset set directly: with a URL the asset is
  // loaded again at each start and replaces asset_.
  std::shared_ptr<media::PlayerItem> item = playerItem();
  if (item) {
    processPlayerItem();
    return;
  }
  // Every source that repeats keeps looping until ended, not only a URL's:
  // without it, the reading loop of a repeating asset would stop at once.
  keepLooping_ = shouldRepeat_.load();
  // Pacing restarts with each pass. Without this, a repeated movie would compare its first time
  // stamp with the last one of the pass before.
  previousFrameTime_ = MediaTime::zero();
  previousActualFrameTime_ = absoluteTimeSeconds();
  std::optional<foundation::Url> source = url();
  if (!source) {
    processAsset();
    return;
  }
  foundation::Value options =
      foundation::Value::dictionary({{media::kAssetPreferPreciseDurationAndTimingKey, true}});
  std::shared_ptr<media::Asset> inputAsset = media::Asset::createWithURL(*source, options);
  // The handler holds the movie, so it survives until loading ends even if its maker lets go.
  auto self = std::static_pointer_cast<PXImageMovie>(shared_from_this());
  // The handler runs on the default-priority global queue, where the
  // free-running read then takes place.
  inputAsset->loadValuesAsynchronouslyForKeys({media::kAssetTracksKey}, [self, inputAsset] {
    if (inputAsset->statusOfValueForKey(media::kAssetTracksKey) != media::KeyValueStatus::Loaded) {
      // Nothing can be read: said once, as for a reader that cannot start.
      pxImageLog("Error reading from file at URL: %s", self->urlDescription().c_str());
      return;
    }
    self->setAsset(inputAsset);
    self->processAsset();
  });
}

void PXImageMovie::endProcessing() {
  // Cleared first, so the reading loop of a repeating movie on another thread stops at its next
  // check.
  keepLooping_ = false;
  std::shared_ptr<PXImageMovieDisplayLink> displayLink;
  std::shared_ptr<PXImageMovieWriter> writer;
  std::shared_ptr<PXImageMovieDelegate> listener;
  bool playerItemMode = false;
  {
    base::MutexLock lock(stateMutex_);
    displayLink = displayLink_;
    writer = synchronizedMovieWriter_;
    playerItemMode = playerItem_ != nullptr;
    // The local copy outlives this reset, since the timer still has to be stopped below.
    if (playerItemMode) displayLink_.reset();
    listener = delegate_.lock();
    // Taken and emptied in one step. The end of a file can lead here twice, once from
    // readNextVideoFrameFromOutput() and once from processAsset(), and the delegate is told only
    // the first time.
    delegate_.reset();
  }
  if (displayLink) displayLink->setPaused(true);
  // Runs without stateMutex_: a frame being processed on the queue takes that mutex, so holding it
  // while waiting for the queue would deadlock.
  performSyncOnProcessingQueue([this] {
    for (size_t i = 0; i < targets_.size(); ++i) {
      std::shared_ptr<PXImageInput> target = targets_[i];
      target->endProcessing();
    }
  });
  if (writer) {
    // The callbacks set in processAsset() hold the movie, and the movie holds the writer.
    // Replacing them breaks that circle and makes later calls report that no sample was delivered.
    writer->setVideoInputReadyCallback([] { return false; });
    writer->setAudioInputReadyCallback([] { return false; });
  }
  if (playerItemMode && displayLink) displayLink->invalidate();
  if (listener) listener->didCompletePlayingMovie();
}

void PXImageMovie::cancelProcessing() {
  if (std::shared_ptr<media::AssetReader> reader = assetReader()) reader->cancelReading();
  endProcessing();
}

// ---- Reading ----

std::shared_ptr<media::AssetReader> PXImageMovie::createAssetReader() {
  std::shared_ptr<media::Asset> source = asset();
  foundation::Error error;
  std::shared_ptr<media::AssetReader> reader = media::AssetReader::create(source, &error);
  if (!reader) return nullptr;
  const bool fastUpload = PXImageContext::supportsFastTextureUpload();
  std::vector<std::shared_ptr<media::AssetTrack>> videoTracks = source->tracksWithMediaType(media::MediaType::kVideo);
  // Only the first video track is read. A source without one still gets a reader, which then has
  // at most an audio output.
  if (!videoTracks.empty()) {
    auto output = media::AssetReaderTrackOutput::create(
        videoTracks.front(), pixelFormatSettings(fastUpload ? media::PixelFormat::kYUV420BiPlanarFullRange
                                                            : media::PixelFormat::kBGRA32));
    isFullYUVRange_ = fastUpload;
    output->setAlwaysCopiesSampleData(false);
    reader->addOutput(output);
  }
  std::vector<std::shared_ptr<media::AssetTrack>> audioTracks = source->tracksWithMediaType(media::MediaType::kAudio);
  std::shared_ptr<PXImageMovieWriter> target = audioEncodingTarget();
  // Without a target no audio output is added, so processAsset() leaves the audio marked finished
  // and the end of the video alone ends the movie.
  if (!audioTracks.empty() && target) {
    target->setShouldInvalidateAudioSampleWhenDone(true);
    auto output = media::AssetReaderTrackOutput::create(audioTracks.front(), foundation::Value());
    output->setAlwaysCopiesSampleData(false);
    reader->addOutput(output);
  }
  return reader;
}

void PXImageMovie::processAsset() {
  std::shared_ptr<media::AssetReader> reader = createAssetReader();
  {
    base::MutexLock lock(stateMutex_);
    reader_ = reader;
  }
  std::shared_ptr<media::AssetReaderOutput> readerVideoTrackOutput, readerAudioTrackOutput;
  // Audio counts as finished until an audio output turns up, because the read functions end the
  // movie only when both tracks are finished. The video flag works the other way round: cleared
  // here, then set if there is no video output.
  audioEncodingIsFinished_ = true;
  // A movie started again reads its video afresh.
  videoEncodingIsFinished_ = false;
  if (reader) {
    for (const auto& output : reader->outputs()) {
      if (output->mediaType() == media::MediaType::kAudio) {
        audioEncodingIsFinished_ = false;
        readerAudioTrackOutput = output;
      } else {
        readerVideoTrackOutput = output;
      }
    }
  }
  if (!readerVideoTrackOutput) videoEncodingIsFinished_ = true;

  if (!reader || !reader->startReading()) {
    pxImageLog("Error reading from file at URL: %s", urlDescription().c_str());
    return;
  }

  auto self = std::static_pointer_cast<PXImageMovie>(shared_from_this());
  // With a writer this function returns at once and the writer drives the reading: each callback
  // delivers at most one sample and returns whether it did. The self captures keep the movie alive
  // until endProcessing() swaps the callbacks out.
  if (std::shared_ptr<PXImageMovieWriter> writer = synchronizedMovieWriter()) {
    writer->setVideoInputReadyCallback(
        [self, readerVideoTrackOutput] { return self->readNextVideoFrameFromOutput(readerVideoTrackOutput); });
    writer->setAudioInputReadyCallback(
        [self, readerAudioTrackOutput] { return self->readNextAudioSampleFromOutput(readerAudioTrackOutput); });
    writer->enableSynchronizationCallbacks();
    return;
  }

  // For a movie that does not repeat, only the reader's status ends this loop; for a repeating one
  // endProcessing() also stops it through keepLooping_. Each turn reads one video frame and then
  // one audio sample, so the two tracks are read in alternation.
  while (reader->status() == media::AssetReaderStatus::Reading && (!shouldRepeat_ || keepLooping_)) {
    readNextVideoFrameFromOutput(readerVideoTrackOutput);
    if (readerAudioTrackOutput && !audioEncodingIsFinished_) readNextAudioSampleFromOutput(readerAudioTrackOutput);
  }

  if (reader->status() == media::AssetReaderStatus::Completed) {
    reader->cancelReading();
    if (keepLooping_) {
      {
        base::MutexLock lock(stateMutex_);
        reader_.reset();
      }
      // The next pass starts from the main queue rather than by a direct call, so the call stack
      // does not grow with each repeat. That pass makes its own reader; the finished one is not
      // used again.
      dispatch::Queue::main()->async([self] { self->startProcessing(); });
    } else {
      endProcessing();
    }
  } else if (reader->status() == media::AssetReaderStatus::Failed) {
    // A movie that breaks off part way (a damaged file) is said so, like one
    // that cannot be read at all.
    pxImageLog("Error reading from file at URL: %s", urlDescription().c_str());
  }
}

bool PXImageMovie::readNextVideoFrameFromOutput(const std::shared_ptr<media::AssetReaderOutput>& readerVideoTrackOutput) {
  std::shared_ptr<media::AssetReader> reader = assetReader();
  if (reader && reader->status() == media::AssetReaderStatus::Reading && !videoEncodingIsFinished_) {
    std::shared_ptr<media::SampleBuffer> sampleBufferRef =
        readerVideoTrackOutput ? readerVideoTrackOutput->copyNextSampleBuffer() : nullptr;
    if (!sampleBufferRef) {
      // No sample means the track has nothing more to give. While looping the flag stays clear and
      // processAsset() restarts the movie once the reader reports completion; otherwise the track
      // that finishes last ends the processing.
      if (!keepLooping_) {
        videoEncodingIsFinished_ = true;
        if (audioEncodingIsFinished_) endProcessing();
      }
      return false;
    }
    if (playAtActualSpeed_) {
      // Sleep until the frame is due, measured from the previous frame.
      const MediaTime currentSampleTime = sampleBufferRef->outputPresentationTimeStamp();
      // If the last frame was at 1.000 s, this one is at 1.040 s and 0.015 s of real time has
      // passed since, the thread sleeps for 0.025 s, or 25000 microseconds. A frame that is
      // already late is processed at once; none is dropped to catch up.
      const double frameTimeDifference = (currentSampleTime - previousFrameTime_).seconds();
      const double currentActualTime = absoluteTimeSeconds();
      const double actualTimeDifference = currentActualTime - previousActualFrameTime_;
      if (frameTimeDifference > actualTimeDifference) {
        std::this_thread::sleep_for(std::chrono::microseconds(
            static_cast<int64_t>(1000000.0 * (frameTimeDifference - actualTimeDifference))));
      }
      previousFrameTime_ = currentSampleTime;
      // Read again after the sleep: with the earlier reading the sleep would count as elapsed time
      // and the next wait would be too short.
      previousActualFrameTime_ = absoluteTimeSeconds();
    }
    // The wait keeps the sample valid while its planes are uploaded and drawn; only after that may
    // it be invalidated.
    performSyncOnProcessingQueue([&] { processMovieFrame(sampleBufferRef); });
    sampleBufferRef->invalidate();
    return true;
  }
  // With a writer pulling the samples, this call may be the one that finds the reader done, so the
  // end is announced here. Without a writer that is left to processAsset().
  if (synchronizedMovieWriter() && reader && reader->status() == media::AssetReaderStatus::Completed) endProcessing();
  return false;
}

bool PXImageMovie::readNextAudioSampleFromOutput(const std::shared_ptr<media::AssetReaderOutput>& readerAudioTrackOutput) {
  std::shared_ptr<media::AssetReader> reader = assetReader();
  if (reader && reader->status() == media::AssetReaderStatus::Reading && !audioEncodingIsFinished_) {
    std::shared_ptr<media::SampleBuffer> audioSampleBufferRef =
        readerAudioTrackOutput ? readerAudioTrackOutput->copyNextSampleBuffer() : nullptr;
    if (audioSampleBufferRef) {
      // A sample read after the target was removed is dropped but still counts as delivered.
      if (std::shared_ptr<PXImageMovieWriter> target = audioEncodingTarget()) {
        target->processAudioBuffer(audioSampleBufferRef);
      }
      return true;
    }
    if (!keepLooping_) {
      audioEncodingIsFinished_ = true;
      if (videoEncodingIsFinished_) endProcessing();
    }
    return false;
  }
  if (synchronizedMovieWriter() && reader) {
    // Failed and Cancelled end the movie here too, because with a writer no loop in this class
    // watches the reader's status.
    const media::AssetReaderStatus status = reader->status();
    if (status == media::AssetReaderStatus::Completed || status == media::AssetReaderStatus::Failed ||
        status == media::AssetReaderStatus::Cancelled) {
      endProcessing();
    }
  }
  return false;
}

// ---- Frames ----

void PXImageMovie::processMovieFrame(const std::shared_ptr<media::SampleBuffer>& movieSampleBuffer) {
  const MediaTime currentSampleTime = movieSampleBuffer->outputPresentationTimeStamp();
  {
    // Noted for progress(). Player-item frames enter through the other overload and leave this
    // time unchanged.
    base::MutexLock lock(stateMutex_);
    processingFrameTime_ = currentSampleTime;
  }
  processMovieFrame(movieSampleBuffer->imageBuffer(), currentSampleTime);
}

void PXImageMovie::processMovieFrame(const std::shared_ptr<media::PixelBuffer>& movieFrame,
                                     const MediaTime& currentSampleTime) {
  if (!movieFrame) return;
  const int bufferWidth = movieFrame->width();
  const int bufferHeight = movieFrame->height();

  const std::string matrix = movieFrame->attachment(media::kYCbCrMatrixAttachment);
  // Only frames tagged as ITU-R 601 get a 601 matrix, chosen by range; a frame with any other tag
  // is treated as 709.
  if (matrix != media::kYCbCrMatrixITU_R_601_4) {
    preferredConversion_ = colorConversionMatrix709;
  } else {
    preferredConversion_ = isFullYUVRange_ ? colorConversionMatrix601FullRange : colorConversionMatrix601;
  }
  const double startTime = absoluteTimeSeconds();
  PXImageContext::useImageProcessingContext();

  if (!PXImageContext::supportsFastTextureUpload() || movieFrame->planeCount() == 0) return;
  if (bufferWidth != imageBufferWidth_ || bufferHeight != imageBufferHeight_) {
    imageBufferWidth_ = bufferWidth;
    imageBufferHeight_ = bufferHeight;
  }
  // Plane 1 holds the chrominance, which 4:2:0 stores at half size each way: a 1920 by 1080 frame
  // has 960 by 540 there.
  uploadYUVPlanes(movieFrame, movieFrame->widthOfPlane(1), movieFrame->heightOfPlane(1), false, luminanceTexture_,
                  chrominanceTexture_);

  convertYUVToRGBOutput();

  const ui::Size size{static_cast<double>(bufferWidth), static_cast<double>(bufferHeight)};
  // Every target gets its size and framebuffer before any of them is told to draw. With two
  // targets that keep the framebuffer the count goes from 1 to 3, the unlock() below makes it 2,
  // and the last target to finish sends it back to the pool. With no targets it goes back right
  // away.
  for (size_t i = 0; i < targets_.size(); ++i) {
    std::shared_ptr<PXImageInput> target = targets_[i];
    const int64_t textureIndex = targetTextureIndices_[i];
    target->setInputSize(size, textureIndex);
    target->setInputFramebuffer(outputFramebuffer_, textureIndex);
  }
  // The targets hold their own locks now; a target added later must not be
  // handed this frame once it is back in the pool.
  if (outputFramebuffer_) outputFramebuffer_->unlock();
  outputFramebuffer_.reset();
  for (size_t i = 0; i < targets_.size(); ++i) {
    std::shared_ptr<PXImageInput> target = targets_[i];
    target->newFrameReadyAtTime(currentSampleTime, targetTextureIndices_[i]);
  }
  luminanceTexture_.reset();
  chrominanceTexture_.reset();

  if (runBenchmark_) pxImageLog("Current frame time : %f ms", 1000.0 * (absoluteTimeSeconds() - startTime));
}

void PXImageMovie::convertYUVToRGBOutput() {
  PXImageContext::setActiveShaderProgram(yuvConversionProgram_);
  // The framebuffer arrives with one lock, which processMovieFrame() gives back. It may be a
  // reused one that still shows an old picture, hence the clear to opaque black.
  outputFramebuffer_ = PXImageContext::sharedFramebufferCache()->fetchFramebufferForSize(
      ui::Size{static_cast<double>(imageBufferWidth_), static_cast<double>(imageBufferHeight_)}, GPUTextureOptions{},
      false);
  outputFramebuffer_->activateFramebuffer();

  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  // Without a program (it failed to link) the frame stays black.
  if (!yuvConversionProgram_) return;

  // The sampler uniforms take the unit numbers 4 and 5, not the texture names. New framebuffer
  // textures are bound on unit 1 and so do not disturb these two.
  glActiveTexture(GL_TEXTURE4);
  glBindTexture(GL_TEXTURE_2D, luminanceTexture_ ? luminanceTexture_->name() : 0);
  glUniform1i(yuvConversionLuminanceTextureUniform_, 4);
  glActiveTexture(GL_TEXTURE5);
  glBindTexture(GL_TEXTURE_2D, chrominanceTexture_ ? chrominanceTexture_->name() : 0);
  glUniform1i(yuvConversionChrominanceTextureUniform_, 5);
  glUniformMatrix3fv(yuvConversionMatrixUniform_, 1, GL_FALSE, preferredConversion_);

  glEnableVertexAttribArray(static_cast<GLuint>(yuvConversionPositionAttribute_));
  glEnableVertexAttribArray(static_cast<GLuint>(yuvConversionTextureCoordinateAttribute_));
  // Stride 0 means tightly packed pairs of floats. The arrays lie in client memory and are read at
  // the draw, which needs GL_ARRAY_BUFFER to be unbound.
  glVertexAttribPointer(static_cast<GLuint>(yuvConversionPositionAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        PXImageFilter::fullScreenQuadVertices());
  glVertexAttribPointer(static_cast<GLuint>(yuvConversionTextureCoordinateAttribute_), 2, GL_FLOAT, GL_FALSE, 0,
                        PXImageFilter::textureCoordinatesForRotation(GPUTextureRotationNone));
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

// ---- Player item ----

void PXImageMovie::processPlayerItem() {
  std::shared_ptr<media::PlayerItem> item = playerItem();
  if (!item) return;
  auto self = std::static_pointer_cast<PXImageMovie>(shared_from_this());
  std::weak_ptr<PXImageMovie> weak = self;
  performSyncOnProcessingQueue([&] {
    // The callback holds the movie weakly: the movie owns the link, and a strong pointer would
    // keep both alive.
    auto displayLink = std::make_shared<PXImageMovieDisplayLink>([weak](const MediaTime& timestamp, const MediaTime& duration) {
      if (auto movie = weak.lock()) movie->displayLinkCallback(timestamp, duration);
    });
    const media::PixelFormat format = PXImageContext::supportsFastTextureUpload()
                                          ? media::PixelFormat::kYUV420BiPlanarFullRange
                                          : media::PixelFormat::kBGRA32;
    auto output = media::PlayerItemVideoOutput::create(pixelFormatSettings(format));
    output->setDelegate(std::static_pointer_cast<media::PlayerItemOutputPullDelegate>(self),
                        PXImageContext::sharedContextQueue());
    {
      base::MutexLock lock(stateMutex_);
      // Both are stored before the notification is requested, so outputMediaDataWillChange() finds
      // the link it has to resume. Until then the link stays paused.
      displayLink_ = displayLink;
      playerItemOutput_ = output;
    }
    item->addOutput(output);
    output->requestNotificationOfMediaDataChangeWithAdvanceInterval(0.1);
  });
}

void PXImageMovie::outputMediaDataWillChange(const std::shared_ptr<media::PlayerItemVideoOutput>&) {
  std::shared_ptr<PXImageMovieDisplayLink> displayLink;
  {
    base::MutexLock lock(stateMutex_);
    displayLink = displayLink_;
  }
  // A null link means that endProcessing() has run; a late notification then starts nothing.
  if (displayLink) displayLink->setPaused(false);
}

void PXImageMovie::displayLinkCallback(const MediaTime& timestamp, const MediaTime& duration) {
  std::shared_ptr<media::PlayerItemVideoOutput> output;
  {
    base::MutexLock lock(stateMutex_);
    output = playerItemOutput_;
  }
  if (!output) return;
  // The picture for the next refresh, not the one now on the screen.
  const MediaTime outputItemTime = output->itemTimeForHostTime(timestamp + duration);
  // The timer ticks 60 times a second, so a movie of 30 frames a second has a new picture on about
  // every second tick; the other ticks end here.
  if (!output->hasNewPixelBufferForItemTime(outputItemTime)) return;
  std::shared_ptr<media::PixelBuffer> pixelBuffer = output->copyPixelBufferForItemTime(outputItemTime, nullptr);
  if (!pixelBuffer) return;
  performSyncOnProcessingQueue([&] {
    // endProcessing() drops the link before it ends the targets on this
    // queue; a tick that was already under way must not hand them a frame
    // after their end (a writer would take it into a finished movie).
    {
      base::MutexLock lock(stateMutex_);
      if (!displayLink_) return;
    }
    processMovieFrame(pixelBuffer, outputItemTime);
  });
}

// ---- Progress and properties ----

float PXImageMovie::progress() {
  std::shared_ptr<media::AssetReader> reader = assetReader();
  if (!reader) return 0.0f;
  if (reader->status() == media::AssetReaderStatus::Completed) return 1.0f;
  if (reader->status() != media::AssetReaderStatus::Reading) return 0.0f;
  MediaTime current;
  {
    base::MutexLock lock(stateMutex_);
    current = processingFrameTime_;
  }
  // The reader's own asset: a composition's as well as a movie's.
  const MediaTime duration = reader->asset()->duration();
  // Keeps zero timescales and an empty duration out of the divisions. A frame at 300/600, or 0.5
  // s, in a movie of 1200/600, or 2 s, gives 0.25.
  if (current.timescale <= 0 || duration.timescale <= 0 || duration.value <= 0) return 0.0f;
  const float current_seconds = static_cast<float>(current.value) / static_cast<float>(current.timescale);
  const float total_seconds = static_cast<float>(duration.value) / static_cast<float>(duration.timescale);
  return current_seconds / total_seconds;
}

std::shared_ptr<PXImageMovieWriter> PXImageMovie::audioEncodingTarget() const {
  base::MutexLock lock(stateMutex_);
  return audioEncodingTarget_;
}

void PXImageMovie::setAudioEncodingTarget(const std::shared_ptr<PXImageMovieWriter>& newValue) {
  {
    base::MutexLock lock(stateMutex_);
    audioEncodingTarget_ = newValue;
  }
  // The writer is told after the mutex is released. A null target means that the next reader gets
  // no audio output.
  if (newValue && !newValue->hasAudioTrack()) newValue->setHasAudioTrack(true);
}

std::shared_ptr<media::AssetReader> PXImageMovie::assetReader() const {
  base::MutexLock lock(stateMutex_);
  return reader_;
}

std::shared_ptr<PXImageMovieWriter> PXImageMovie::synchronizedMovieWriter() const {
  base::MutexLock lock(stateMutex_);
  return synchronizedMovieWriter_;
}

std::optional<foundation::Url> PXImageMovie::url() const {
  base::MutexLock lock(stateMutex_);
  return url_;
}

void PXImageMovie::setUrl(std::optional<foundation::Url> url) {
  base::MutexLock lock(stateMutex_);
  url_ = std::move(url);
}

std::shared_ptr<media::Asset> PXImageMovie::asset() const {
  base::MutexLock lock(stateMutex_);
  return asset_;
}

void PXImageMovie::setAsset(std::shared_ptr<media::Asset> asset) {
  base::MutexLock lock(stateMutex_);
  asset_ = std::move(asset);
}

std::shared_ptr<media::PlayerItem> PXImageMovie::playerItem() const {
  base::MutexLock lock(stateMutex_);
  return playerItem_;
}

void PXImageMovie::setPlayerItem(std::shared_ptr<media::PlayerItem> playerItem) {
  base::MutexLock lock(stateMutex_);
  playerItem_ = std::move(playerItem);
}

std::shared_ptr<PXImageMovieDelegate> PXImageMovie::delegate() const {
  base::MutexLock lock(stateMutex_);
  // Gives null once the delegate is gone; the movie does not keep it alive.
  return delegate_.lock();
}

void PXImageMovie::setDelegate(const std::shared_ptr<PXImageMovieDelegate>& delegate) {
  base::MutexLock lock(stateMutex_);
  delegate_ = delegate;
}

std::string PXImageMovie::urlDescription() const {
  std::optional<foundation::Url> source = url();
  // A movie made from an asset alone has no URL, so its read failures are logged with this
  // placeholder.
  return source ? source->absoluteString() : std::string("(null)");
}

}  // namespace tessera
