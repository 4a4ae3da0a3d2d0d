/*
 * Opens a movie file with libavformat and turns its video and audio streams into tracks, once per
 * asset. The load runs either in the background, through loadValuesAsynchronouslyForKeys, or on
 * the thread that calls tracks(): whichever call moves status_ from Unknown to Loading under
 * mutex_ causes the one run of load(). Later callers leave a handler in waiting_ or block on
 * loaded_ until load() publishes its result. Loaded and Failed are final.
 */
#include "platform/media/Asset.h"

#include <algorithm>

#include "platform/dispatch/Queue.h"
#include "platform/media/internal/AssetReaderInternal.h"

extern "C" {
#include <libavformat/avformat.h>
}

namespace tessera::media {

using foundation::Error;

AssetTrack::AssetTrack(MediaType mediaType, int32_t trackID, AssetTrackFormat format,
                       std::vector<AssetTrackSegment> segments)
    : mediaType_(mediaType), trackID_(trackID), format_(format), segments_(std::move(segments)) {}

AssetTrackFormat AssetTrack::format() const {
  base::MutexLock lock(mutex_);
  return format_;
}

// Takes the latest segment end, so gaps count and the segments need no order: segments over 0-4 s
// and 6-8 s give 8 s. No segments give zero.
MediaTime AssetTrack::duration() const {
  base::MutexLock lock(mutex_);
  MediaTime end = MediaTime::zero();
  for (const AssetTrackSegment& segment : segments_) end = std::max(end, segment.targetEnd());
  return end;
}

std::vector<AssetTrackSegment> AssetTrack::segments() const {
  base::MutexLock lock(mutex_);
  return segments_;
}

std::shared_ptr<Asset> Asset::createWithURL(const foundation::Url& url, const foundation::Value&) {
  std::shared_ptr<Asset> asset(new Asset());
  asset->url_ = url;
  return asset;
}

// The key list is ignored because one load serves both keys. A null handler still starts the load.
void Asset::loadValuesAsynchronouslyForKeys(std::vector<std::string>, CompletionHandler handler) {
  {
    base::MutexLock lock(mutex_);
    if (status_ == KeyValueStatus::Loaded || status_ == KeyValueStatus::Failed) {
      if (handler) dispatch::Queue::global()->async(std::move(handler));
      return;
    }
    if (handler) waiting_.push_back(std::move(handler));
    if (status_ == KeyValueStatus::Loading) return;
    status_ = KeyValueStatus::Loading;
  }
  // The queued task holds a shared pointer, so the asset outlives its load even if the caller
  // drops it.
  std::shared_ptr<Asset> self = shared_from_this();
  dispatch::Queue::global()->async([self] { self->load(); });
}

void Asset::load() {
  const std::string path = url_ ? url_->path() : std::string();
  Error error;
  std::vector<std::shared_ptr<AssetTrack>> found;
  MediaTime longest = MediaTime::zero();
  if (AVFormatContext* format = openMovieFile(path, &error)) {
    for (unsigned i = 0; i < format->nb_streams; ++i) {
      const AVStream* stream = format->streams[i];
      const AVCodecParameters* parameters = stream->codecpar;
      if (parameters->codec_type != AVMEDIA_TYPE_VIDEO && parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      const bool video = parameters->codec_type == AVMEDIA_TYPE_VIDEO;
      AssetTrackFormat facts;
      if (video) {
        facts.naturalWidth = parameters->width;
        facts.naturalHeight = parameters->height;
        // The average rate may be unset; the stream's base rate then stands in. 30000/1001 becomes
        // about 29.97.
        AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        facts.nominalFrameRate = rate.den > 0 ? static_cast<float>(av_q2d(rate)) : 0.0f;
      } else {
        facts.sampleRate = parameters->sample_rate;
        facts.channelCount = parameters->ch_layout.nb_channels;
      }
      AssetTrackSegment whole;
      whole.path = path;
      whole.streamIndex = static_cast<int>(i);
      whole.wholeStream = true;
      // Stream durations count time_base units: 90000 units of 1/30000 s make 3 s. An unknown
      // duration is negative in libavformat, so the test sends it to the container's duration,
      // counted in microseconds, or leaves zero.
      if (stream->duration > 0 && stream->time_base.den > 0) {
        whole.duration = MediaTime::make(stream->duration * stream->time_base.num, stream->time_base.den);
      } else if (format->duration > 0) {
        whole.duration = MediaTime::make(format->duration, AV_TIME_BASE);
      }
      longest = std::max(longest, whole.duration);
      // The ID is the stream index plus one, counted over skipped streams too: video at 0, data at
      // 1 and audio at 2 give tracks 1 and 3.
      found.push_back(std::make_shared<AssetTrack>(video ? MediaType::kVideo : MediaType::kAudio,
                                                   static_cast<int32_t>(i + 1), facts,
                                                   std::vector<AssetTrackSegment>{whole}));
    }
    avformat_close_input(&format);
    if (found.empty()) {
      error = assetReaderError(kAssetReaderFileError, "The movie has no video or audio track", path);
    }
  }

  std::vector<CompletionHandler> handlers;
  {
    base::MutexLock lock(mutex_);
    if (found.empty()) {
      status_ = KeyValueStatus::Failed;
      error_ = error;
    } else {
      status_ = KeyValueStatus::Loaded;
      tracks_ = std::move(found);
      duration_ = longest;
    }
    // Taken under the same lock that sets the final status: a handler is either in this list or
    // finds the load finished, so none is lost or run twice.
    handlers.swap(waiting_);
  }
  loaded_.notify_all();
  for (CompletionHandler& handler : handlers) dispatch::Queue::global()->async(std::move(handler));
}

// A key other than the two answers Unknown even after loading; *error is written only on Failed.
KeyValueStatus Asset::statusOfValueForKey(const std::string& key, Error* error) const {
  if (key != kAssetTracksKey && key != kAssetDurationKey) return KeyValueStatus::Unknown;
  base::MutexLock lock(mutex_);
  if (status_ == KeyValueStatus::Failed && error) *error = error_;
  return status_;
}

std::vector<std::shared_ptr<AssetTrack>> Asset::tracks() {
  bool loadHere = false;
  {
    base::MutexLock lock(mutex_);
    if (status_ == KeyValueStatus::Unknown) {
      status_ = KeyValueStatus::Loading;
      loadHere = true;
    } else {
      lock.wait(loaded_, [&] {
        mutex_.assertHeld();  // the wait runs its predicate locked
        return status_ != KeyValueStatus::Loading;
      });
    }
  }
  // Called without the lock, since load() takes mutex_ itself to publish.
  if (loadHere) load();
  base::MutexLock lock(mutex_);
  return tracks_;
}

std::vector<std::shared_ptr<AssetTrack>> Asset::tracksWithMediaType(MediaType mediaType) {
  std::vector<std::shared_ptr<AssetTrack>> matching;
  for (auto& track : tracks()) {
    if (track->mediaType() == mediaType) matching.push_back(track);
  }
  return matching;
}

MediaTime Asset::duration() {
  tracks();
  base::MutexLock lock(mutex_);
  return duration_;
}

}  // namespace tessera::media
