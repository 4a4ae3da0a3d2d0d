// PlayerItem: an Asset as a Player presents it: its time line, which runs
// while the player plays, and the video outputs that take pictures from it
// at the times a display asks for.
//
// The item's time runs at the player's rate from where it stood when the
// rate last changed, and stays within zero and the asset's duration.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Url.h"
#include "platform/media/MediaTime.h"

namespace tessera::media {

class Asset;
class Player;
class PlayerItemVideoOutput;

class PlayerItem : public std::enable_shared_from_this<PlayerItem> {
 public:
  static std::shared_ptr<PlayerItem> create(std::shared_ptr<Asset> asset);
  static std::shared_ptr<PlayerItem> createWithURL(const foundation::Url& url);
  PlayerItem(const PlayerItem&) = delete;
  PlayerItem& operator=(const PlayerItem&) = delete;

  const std::shared_ptr<Asset>& asset() const { return asset_; }
  // The asset's duration (its tracks are loaded for it when needed).
  MediaTime duration();

  // The item time now, and at a time of the host clock (hostTimeNow()).
  MediaTime currentTime();
  MediaTime itemTimeForHostTime(const MediaTime& hostTime);
  // The rate the item's time runs at: 0 paused, 1 playing.
  float rate() const;

  // An output joins one item at a time; adding it again changes nothing.
  void addOutput(const std::shared_ptr<PlayerItemVideoOutput>& output);
  void removeOutput(const std::shared_ptr<PlayerItemVideoOutput>& output);
  std::vector<std::shared_ptr<PlayerItemVideoOutput>> outputs() const;

 private:
  friend class Player;
  explicit PlayerItem(std::shared_ptr<Asset> asset) : asset_(std::move(asset)) {}
  // Changes the rate from now on; starting to play tells the outputs.
  void setRate(float rate);

  const std::shared_ptr<Asset> asset_;
  mutable base::Mutex mutex_;
  float rate_ GUARDED_BY(mutex_) = 0.0f;
  MediaTime anchorItemTime_ GUARDED_BY(mutex_) = MediaTime::zero();
  MediaTime anchorHostTime_ GUARDED_BY(mutex_) = MediaTime::zero();
  std::vector<std::shared_ptr<PlayerItemVideoOutput>> outputs_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
