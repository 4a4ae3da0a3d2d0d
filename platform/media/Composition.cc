/*
 * Edits a track by rewriting its list of segments, each mapping a range of a movie file onto the
 * track's own time line. An insertion is checked first, then builds a full new list under the
 * track's lock and replaces the old one, so a refusal changes nothing. The composition holds the
 * tracks and derives its duration from them on each call.
 */
#include "platform/media/Composition.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/media/internal/AssetReaderInternal.h"

namespace tessera::media {

using foundation::Error;

bool CompositionTrack::insertTimeRange(const MediaTime& start, const MediaTime& duration,
                                       const std::shared_ptr<AssetTrack>& ofTrack, const MediaTime& atTime,
                                       Error* error) {
  auto refuse = [&](const std::string& why) {
    if (error) *error = assetReaderError(kAssetReaderInvalidSetupError, why);
    return false;
  };
  if (!ofTrack || ofTrack->mediaType() != mediaType_) return refuse("The inserted track is of another media type");
  std::vector<AssetTrackSegment> source = ofTrack->segments();
  if (source.size() != 1 || !source[0].wholeStream) return refuse("Only a movie file's track can be inserted");
  // The numeric test is needed beside the comparisons, because positive infinity sorts above zero
  // and would pass them.
  if (!start.isNumeric() || !duration.isNumeric() || !atTime.isNumeric() || start < MediaTime::zero() ||
      duration <= MediaTime::zero() || atTime < MediaTime::zero()) {
    return refuse("The inserted time range is empty or outside the track");
  }
  AssetTrackSegment inserted;
  inserted.path = source[0].path;
  inserted.streamIndex = source[0].streamIndex;
  inserted.sourceStart = start;
  inserted.duration = duration;
  inserted.targetStart = atTime;

  base::MutexLock lock(mutex_);
  if (segments_.empty()) format_ = ofTrack->format();
  std::vector<AssetTrackSegment> placed;
  for (const AssetTrackSegment& segment : segments_) {
    if (segment.targetStart >= atTime) {
      AssetTrackSegment moved = segment;
      moved.targetStart = segment.targetStart + duration;
      placed.push_back(moved);
    } else if (segment.targetEnd() > atTime) {
      // The cut falls inside this segment. With source 2 to 12 s placed at 0, inserting 3 s at 4
      // leaves source 2 to 6 at 0 and puts source 6 to 12 at 7.
      AssetTrackSegment before = segment, after = segment;
      before.duration = atTime - segment.targetStart;
      after.sourceStart = segment.sourceStart + before.duration;
      after.duration = segment.duration - before.duration;
      after.targetStart = atTime + duration;
      placed.push_back(before);
      placed.push_back(after);
    } else {
      placed.push_back(segment);
    }
  }
  placed.push_back(inserted);
  // Sorting moves the appended range between the segments that stayed and those that moved; no
  // start ties with it, since duration is above zero.
  std::stable_sort(placed.begin(), placed.end(),
                   [](const AssetTrackSegment& a, const AssetTrackSegment& b) { return a.targetStart < b.targetStart; });
  segments_ = std::move(placed);
  return true;
}

std::shared_ptr<Composition> Composition::create() { return std::shared_ptr<Composition>(new Composition()); }

std::shared_ptr<CompositionTrack> Composition::addMutableTrackWithMediaType(MediaType mediaType) {
  base::MutexLock lock(compositionMutex_);
  // IDs count from 1; the lock spans count and push, so concurrent calls cannot share an ID.
  auto track = std::make_shared<CompositionTrack>(mediaType, static_cast<int32_t>(compositionTracks_.size() + 1),
                                                  AssetTrackFormat{}, std::vector<AssetTrackSegment>{});
  compositionTracks_.push_back(track);
  return track;
}

void Composition::loadValuesAsynchronouslyForKeys(std::vector<std::string>, CompletionHandler handler) {
  if (handler) dispatch::Queue::global()->async(std::move(handler));
}

KeyValueStatus Composition::statusOfValueForKey(const std::string& key, Error*) const {
  if (key != kAssetTracksKey && key != kAssetDurationKey) return KeyValueStatus::Unknown;
  return KeyValueStatus::Loaded;
}

std::vector<std::shared_ptr<AssetTrack>> Composition::tracks() {
  base::MutexLock lock(compositionMutex_);
  return compositionTracks_;
}

MediaTime Composition::duration() {
  MediaTime longest = MediaTime::zero();
  // tracks() returns a copy, so the composition's lock is free again while each track reports its
  // duration.
  for (const auto& track : tracks()) longest = std::max(longest, track->duration());
  return longest;
}

}  // namespace tessera::media
