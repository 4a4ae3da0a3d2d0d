/*
 * Derives item time from an anchor, a pair of item and host times, plus a rate. Each rate change
 * first moves the anchor to the present, so time runs on without a jump. One mutex guards anchor,
 * rate and outputs, and outputs are called only after it is released.
 */
#include "platform/media/PlayerItem.h"

#include <algorithm>

#include "platform/media/Asset.h"
#include "platform/media/MediaClock.h"
#include "platform/media/PlayerItemVideoOutput.h"

namespace tessera::media {
namespace {

// Item times are kept on the movie time scale that frame rates divide evenly.
constexpr int32_t kItemTimeScale = 600;

}  // namespace

std::shared_ptr<PlayerItem> PlayerItem::create(std::shared_ptr<Asset> asset) {
  return std::shared_ptr<PlayerItem>(new PlayerItem(std::move(asset)));
}

std::shared_ptr<PlayerItem> PlayerItem::createWithURL(const foundation::Url& url) {
  return create(Asset::createWithURL(url));
}

MediaTime PlayerItem::duration() { return asset_ ? asset_->duration() : MediaTime::zero(); }

MediaTime PlayerItem::currentTime() { return itemTimeForHostTime(hostTimeNow()); }

MediaTime PlayerItem::itemTimeForHostTime(const MediaTime& hostTime) {
  // Read before locking, as getting the duration may load tracks.
  const double end = duration().seconds();
  double seconds = 0.0;
  {
    base::MutexLock lock(mutex_);
    // With the anchor at item time 2 s and rate 0.5, 4 s of host time give 4 s.
    seconds = anchorItemTime_.seconds() + (hostTime - anchorHostTime_).seconds() * rate_;
  }
  seconds = std::clamp(seconds, 0.0, std::max(end, 0.0));
  return MediaTime::fromSeconds(seconds, kItemTimeScale);
}

float PlayerItem::rate() const {
  base::MutexLock lock(mutex_);
  return rate_;
}

void PlayerItem::setRate(float rate) {
  const MediaTime now = hostTimeNow();
  // Must use the old rate, and must precede the lock because the call takes the same mutex.
  const MediaTime itemNow = itemTimeForHostTime(now);
  std::vector<std::shared_ptr<PlayerItemVideoOutput>> told;
  {
    base::MutexLock lock(mutex_);
    // Going from rate 1 to 2 is no start and tells nobody.
    const bool starting = rate_ == 0.0f && rate != 0.0f;
    anchorItemTime_ = itemNow;
    anchorHostTime_ = now;
    rate_ = rate;
    if (starting) told = outputs_;
  }
  for (auto& output : told) output->playbackStarted();
}

void PlayerItem::addOutput(const std::shared_ptr<PlayerItemVideoOutput>& output) {
  if (!output) return;
  bool playing = false;
  {
    base::MutexLock lock(mutex_);
    if (std::find(outputs_.begin(), outputs_.end(), output) != outputs_.end()) return;
    outputs_.push_back(output);
    // Read under the lock that adds the output: a later start finds it in outputs_, an earlier one
    // is seen here.
    playing = rate_ != 0.0f;
  }
  output->attach(shared_from_this());
  if (playing) output->playbackStarted();
}

void PlayerItem::removeOutput(const std::shared_ptr<PlayerItemVideoOutput>& output) {
  {
    base::MutexLock lock(mutex_);
    auto found = std::find(outputs_.begin(), outputs_.end(), output);
    if (found == outputs_.end()) return;
    outputs_.erase(found);
  }
  output->detach();
}

std::vector<std::shared_ptr<PlayerItemVideoOutput>> PlayerItem::outputs() const {
  base::MutexLock lock(mutex_);
  return outputs_;
}

}  // namespace tessera::media
