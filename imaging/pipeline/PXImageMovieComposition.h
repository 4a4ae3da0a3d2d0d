// PXImageMovieComposition: a movie source that plays an edited composition
// instead of a plain movie: its video tracks blended by a video composition
// (which renders at scale 1), its audio tracks mixed by an audio mix for the
// audio encoding target. Reading, pacing, synchronised encoding and ending
// are those of PXImageMovie; progress runs over the composition's duration.
//
// Thread-safety: as PXImageMovie.
#pragma once

#include <memory>

#include "imaging/pipeline/PXImageMovie.h"

namespace tessera {

namespace media {
class AudioMix;
class Composition;
class VideoComposition;
}  // namespace media

class PXImageMovieComposition : public PXImageMovie {
 public:
  using PXImageMovie::PXImageMovie;

  static std::shared_ptr<PXImageMovieComposition> createWithComposition(
      std::shared_ptr<media::Composition> compositon, std::shared_ptr<media::VideoComposition> videoComposition,
      std::shared_ptr<media::AudioMix> audioMix);

  // A reader of the composition: one video-composition output over all its
  // video tracks ('420f'), and, with an audio encoding target, one
  // audio-mix output over all its audio tracks.
  std::shared_ptr<media::AssetReader> createAssetReader() override;

  std::shared_ptr<media::Composition> compositon() const;
  void setCompositon(std::shared_ptr<media::Composition> compositon);
  std::shared_ptr<media::VideoComposition> videoComposition() const;
  void setVideoComposition(std::shared_ptr<media::VideoComposition> videoComposition);
  std::shared_ptr<media::AudioMix> audioMix() const;
  void setAudioMix(std::shared_ptr<media::AudioMix> audioMix);

 private:
  std::shared_ptr<media::Composition> compositon_;
  std::shared_ptr<media::VideoComposition> videoComposition_;
  std::shared_ptr<media::AudioMix> audioMix_;
};

}  // namespace tessera
