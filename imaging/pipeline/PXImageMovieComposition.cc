/*
 * Reads an edited composition instead of a single asset, feeding its frames and sound into the
 * movie source's pipeline. The reader built here blends all video tracks into one stream of
 * pictures and, when a writer wants sound, mixes all audio tracks into another. The composition,
 * its video instructions and its audio mix are shared under stateMutex_, and are picked up each
 * time a reader is created.
 */
#include "imaging/pipeline/PXImageMovieComposition.h"

#include "imaging/pipeline/PXImageMovieWriter.h"
#include "platform/media/AssetReader.h"
#include "platform/media/AssetReaderOutput.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/AudioMix.h"
#include "platform/media/Composition.h"
#include "platform/media/PixelBuffer.h"
#include "platform/media/VideoComposition.h"

namespace tessera {

std::shared_ptr<PXImageMovieComposition> PXImageMovieComposition::createWithComposition(
    std::shared_ptr<media::Composition> compositon, std::shared_ptr<media::VideoComposition> videoComposition,
    std::shared_ptr<media::AudioMix> audioMix) {
  // The fields are set without stateMutex_ because the movie has not been handed to anyone yet.
  auto movie = allocate<PXImageMovieComposition>();
  movie->yuvConversionSetup();
  movie->compositon_ = std::move(compositon);
  movie->videoComposition_ = std::move(videoComposition);
  movie->audioMix_ = std::move(audioMix);
  return movie;
}

std::shared_ptr<media::AssetReader> PXImageMovieComposition::createAssetReader() {
  // The getters take stateMutex_ one at a time, so the lock is not held here. The local pointer
  // keeps one composition for both track lookups, even if setCompositon runs meanwhile.
  std::shared_ptr<media::Composition> source = compositon();
  foundation::Error error;
  std::shared_ptr<media::AssetReader> reader = media::AssetReader::create(source, &error);
  if (!reader) return nullptr;

  auto videoOutput = media::AssetReaderVideoCompositionOutput::create(
      source->tracksWithMediaType(media::MediaType::kVideo),
      foundation::Value::dictionary({{media::kPixelBufferPixelFormatTypeKey,
                                      static_cast<int64_t>(media::PixelFormat::kYUV420BiPlanarFullRange)}}));
  std::shared_ptr<media::VideoComposition> composition = videoComposition();
  // The frames are wanted at the composition's own size.
  if (composition) composition->setRenderScale(1.0f);
  // A null composition is passed on as it is; only the render scale step above is skipped.
  videoOutput->setVideoComposition(composition);
  videoOutput->setAlwaysCopiesSampleData(false);
  reader->addOutput(videoOutput);
  // Must agree with the full-range pixel format requested above.
  isFullYUVRange_ = true;

  std::vector<std::shared_ptr<media::AssetTrack>> audioTracks = source->tracksWithMediaType(media::MediaType::kAudio);
  // Fetched once, so the writer tested is the writer configured. Without one, no audio output is
  // added, even if the composition has audio tracks.
  std::shared_ptr<PXImageMovieWriter> target = audioEncodingTarget();
  if (!audioTracks.empty() && target) {
    target->setShouldInvalidateAudioSampleWhenDone(true);
    auto audioOutput = media::AssetReaderAudioMixOutput::create(audioTracks, foundation::Value());
    audioOutput->setAudioMix(audioMix());
    audioOutput->setAlwaysCopiesSampleData(false);
    reader->addOutput(audioOutput);
  }
  return reader;
}

std::shared_ptr<media::Composition> PXImageMovieComposition::compositon() const {
  base::MutexLock lock(stateMutex_);
  return compositon_;
}

// A reader already built keeps its old source; the new one counts from the next
// createAssetReader().
void PXImageMovieComposition::setCompositon(std::shared_ptr<media::Composition> compositon) {
  base::MutexLock lock(stateMutex_);
  compositon_ = std::move(compositon);
}

std::shared_ptr<media::VideoComposition> PXImageMovieComposition::videoComposition() const {
  base::MutexLock lock(stateMutex_);
  return videoComposition_;
}

void PXImageMovieComposition::setVideoComposition(std::shared_ptr<media::VideoComposition> videoComposition) {
  base::MutexLock lock(stateMutex_);
  videoComposition_ = std::move(videoComposition);
}

std::shared_ptr<media::AudioMix> PXImageMovieComposition::audioMix() const {
  base::MutexLock lock(stateMutex_);
  return audioMix_;
}

void PXImageMovieComposition::setAudioMix(std::shared_ptr<media::AudioMix> audioMix) {
  base::MutexLock lock(stateMutex_);
  audioMix_ = std::move(audioMix);
}

}  // namespace tessera
