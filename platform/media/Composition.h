// Composition: an edited movie made of ranges of file tracks, placed one
// after another (or with gaps) on tracks of its own. It is an Asset: a
// reader reads it like a file, and readers made for compositions (the
// video-composition and audio-mix outputs) also blend its tracks.
//
// Thread-safety: build the composition (add tracks, insert ranges) before
// anything reads it; every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/media/Asset.h"

namespace tessera::media {

class CompositionTrack : public AssetTrack {
 public:
  using AssetTrack::AssetTrack;

  // Places [start, start + duration) of `ofTrack` (a track of a movie file,
  // of this track's media type) at `atTime` on this track. What lay at or
  // after `atTime` moves later by `duration`; a range cut by `atTime` is
  // split around the insertion. Returns false, changing nothing, with
  // *error set for a track of another kind or not of a file, or a range
  // that is empty or starts before zero.
  bool insertTimeRange(const MediaTime& start, const MediaTime& duration, const std::shared_ptr<AssetTrack>& ofTrack,
                       const MediaTime& atTime, foundation::Error* error = nullptr);
};

class Composition : public Asset {
 public:
  static std::shared_ptr<Composition> create();

  // A new, empty track; its ID follows the last one's.
  std::shared_ptr<CompositionTrack> addMutableTrackWithMediaType(MediaType mediaType);

  // A composition is in memory: its keys are always loaded.
  void loadValuesAsynchronouslyForKeys(std::vector<std::string> keys, CompletionHandler handler) override;
  KeyValueStatus statusOfValueForKey(const std::string& key, foundation::Error* error = nullptr) const override;
  std::vector<std::shared_ptr<AssetTrack>> tracks() override;
  MediaTime duration() override;

 private:
  Composition() = default;

  mutable base::Mutex compositionMutex_;
  std::vector<std::shared_ptr<AssetTrack>> compositionTracks_ GUARDED_BY(compositionMutex_);
};

}  // namespace tessera::media
