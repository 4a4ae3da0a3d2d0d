// Asset: a movie to be read (a QuickTime or MPEG-4 file, or an edited
// Composition), and AssetTrack, one of its video or audio tracks.
//
// A file asset learns its tracks by opening the file, which may take a
// while: load the "tracks" key in the background first
// (loadValuesAsynchronouslyForKeys), then ask statusOfValueForKey. A file
// that is missing, is no movie, or is cut short before its index fails to
// load, with an Error telling why. Asking for tracks() before loading loads
// them on the calling thread.
//
// Each track knows where its samples come from as a list of segments: a
// file's own track is one segment covering its whole stream; a composition
// track strings ranges of file tracks together on its own time line.
//
// Thread-safety: every method may be called from any thread. A
// Composition's tracks are edited while it is being set up, before anything
// reads it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/media/MediaTime.h"
#include "platform/media/SampleBuffer.h"

namespace tessera::media {

// Options of Asset::createWithURL (a number: true asks for exact timing;
// this reader's timing is always exact).
inline constexpr const char* kAssetPreferPreciseDurationAndTimingKey = "PreferPreciseDurationAndTiming";
// The keys that can be loaded; both come with the same look into the file.
inline constexpr const char* kAssetTracksKey = "tracks";
inline constexpr const char* kAssetDurationKey = "duration";

enum class KeyValueStatus { Unknown = 0, Loading = 1, Loaded = 2, Failed = 3, Cancelled = 4 };

// A range of one stream of a movie file, placed on a track's time line.
struct AssetTrackSegment {
  std::string path;
  int streamIndex = 0;
  bool wholeStream = false;  // the whole stream at its own times (a file's track)
  MediaTime sourceStart = MediaTime::zero();
  MediaTime duration = MediaTime::zero();
  MediaTime targetStart = MediaTime::zero();

  MediaTime sourceEnd() const { return sourceStart + duration; }
  MediaTime targetEnd() const { return targetStart + duration; }
};

// The facts of a track, as its first source says.
struct AssetTrackFormat {
  int naturalWidth = 0;  // video, pixels
  int naturalHeight = 0;
  float nominalFrameRate = 0.0f;
  int sampleRate = 0;  // audio
  int channelCount = 0;
};

class AssetTrack {
 public:
  AssetTrack(MediaType mediaType, int32_t trackID, AssetTrackFormat format, std::vector<AssetTrackSegment> segments);
  virtual ~AssetTrack() = default;
  AssetTrack(const AssetTrack&) = delete;
  AssetTrack& operator=(const AssetTrack&) = delete;

  MediaType mediaType() const { return mediaType_; }
  // 1 and up, unique within the asset.
  int32_t trackID() const { return trackID_; }
  AssetTrackFormat format() const;
  int naturalWidth() const { return format().naturalWidth; }
  int naturalHeight() const { return format().naturalHeight; }
  float nominalFrameRate() const { return format().nominalFrameRate; }
  // The end of the track's last segment.
  MediaTime duration() const;
  std::vector<AssetTrackSegment> segments() const;

 protected:
  mutable base::Mutex mutex_;
  const MediaType mediaType_;
  const int32_t trackID_;
  AssetTrackFormat format_ GUARDED_BY(mutex_);
  std::vector<AssetTrackSegment> segments_ GUARDED_BY(mutex_);
};

class Asset : public std::enable_shared_from_this<Asset> {
 public:
  using CompletionHandler = std::function<void()>;

  // The movie file at `url` (a file URL); nothing is read yet.
  static std::shared_ptr<Asset> createWithURL(const foundation::Url& url,
                                              const foundation::Value& options = foundation::Value());
  virtual ~Asset() = default;
  Asset(const Asset&) = delete;
  Asset& operator=(const Asset&) = delete;

  // The file's URL; none for a composition.
  const std::optional<foundation::Url>& url() const { return url_; }

  // Loads what the keys need, in the background, then runs `handler` once
  // on the default-priority global queue, whatever the outcome.
  virtual void loadValuesAsynchronouslyForKeys(std::vector<std::string> keys, CompletionHandler handler);
  // The state of a key's value; on Failed, *error (when given) says why.
  virtual KeyValueStatus statusOfValueForKey(const std::string& key, foundation::Error* error = nullptr) const;

  // The tracks, loading them first when needed; none when loading failed.
  virtual std::vector<std::shared_ptr<AssetTrack>> tracks();
  std::vector<std::shared_ptr<AssetTrack>> tracksWithMediaType(MediaType mediaType);
  // The longest track's duration; zero when loading failed.
  virtual MediaTime duration();

 protected:
  Asset() = default;

 private:
  void load();

  std::optional<foundation::Url> url_;
  mutable base::Mutex mutex_;
  std::condition_variable loaded_;
  KeyValueStatus status_ GUARDED_BY(mutex_) = KeyValueStatus::Unknown;
  foundation::Error error_ GUARDED_BY(mutex_);
  std::vector<std::shared_ptr<AssetTrack>> tracks_ GUARDED_BY(mutex_);
  MediaTime duration_ GUARDED_BY(mutex_) = MediaTime::zero();
  std::vector<CompletionHandler> waiting_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
