/*
 * Decodes the item's first video track and hands out, for an item time, the latest picture at or
 * before it. Both the query and the copy go through advanceTo(), which opens the reader on first
 * need and moves only forwards; copying also marks the picture as taken, so later requests no
 * longer see it as new. One mutex guards decoder, item link and delegate, while delegate calls run
 * on a queue.
 */
#include "platform/media/PlayerItemVideoOutput.h"

#include "platform/dispatch/Queue.h"
#include "platform/media/Asset.h"
#include "platform/media/AssetWriterSettings.h"
#include "platform/media/PlayerItem.h"
#include "platform/media/internal/AssetReaderInternal.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace tessera::media {

struct PlayerItemVideoOutput::Decoding {
  std::unique_ptr<SegmentReader> reader;
  bool ended = false;
  FrameConverter converter;
  AVFrame* due = nullptr;  // the latest picture at or before the time asked last
  MediaTime dueTime;
  AVFrame* next = nullptr;  // the picture after it
  MediaTime nextTime;
  MediaTime lastTaken = MediaTime::invalid();

  ~Decoding() {
    av_frame_free(&due);
    av_frame_free(&next);
  }
};

std::shared_ptr<PlayerItemVideoOutput> PlayerItemVideoOutput::create(const foundation::Value& pixelBufferAttributes) {
  PixelFormat format = PixelFormat::kBGRA32;
  // Anything but the two bi-planar formats, including three-plane YUV, falls back to BGRA.
  const int64_t asked = pixelBufferAttributes[kPixelBufferPixelFormatTypeKey].asInt64();
  if (asked == static_cast<int64_t>(PixelFormat::kYUV420BiPlanarFullRange) ||
      asked == static_cast<int64_t>(PixelFormat::kYUV420BiPlanarVideoRange)) {
    format = static_cast<PixelFormat>(asked);
  }
  return std::shared_ptr<PlayerItemVideoOutput>(new PlayerItemVideoOutput(format));
}

PlayerItemVideoOutput::PlayerItemVideoOutput(PixelFormat format)
    : format_(format), decoding_(std::make_unique<Decoding>()) {}

PlayerItemVideoOutput::~PlayerItemVideoOutput() = default;

void PlayerItemVideoOutput::setDelegate(const std::shared_ptr<PlayerItemOutputPullDelegate>& delegate,
                                        std::shared_ptr<dispatch::Queue> delegateQueue) {
  base::MutexLock lock(mutex_);
  delegate_ = delegate;
  delegateQueue_ = std::move(delegateQueue);
}

void PlayerItemVideoOutput::requestNotificationOfMediaDataChangeWithAdvanceInterval(double) {
  std::shared_ptr<PlayerItem> item;
  {
    base::MutexLock lock(mutex_);
    item = item_.lock();
  }
  // Asking for the rate takes the item's mutex, so ours is released first. An item already running
  // notifies at once; otherwise the request waits for playbackStarted().
  if (item && item->rate() != 0.0f) {
    notifyDelegate();
    return;
  }
  base::MutexLock lock(mutex_);
  notificationRequested_ = true;
}

void PlayerItemVideoOutput::attach(const std::shared_ptr<PlayerItem>& item) {
  base::MutexLock lock(mutex_);
  item_ = item;
}

void PlayerItemVideoOutput::detach() {
  base::MutexLock lock(mutex_);
  item_.reset();
}

void PlayerItemVideoOutput::playbackStarted() {
  {
    base::MutexLock lock(mutex_);
    if (!notificationRequested_) return;
    // One request earns one notification; the flag is cleared before notifying so that the
    // delegate can ask again.
    notificationRequested_ = false;
  }
  notifyDelegate();
}

void PlayerItemVideoOutput::notifyDelegate() {
  std::weak_ptr<PlayerItemOutputPullDelegate> delegate;
  std::shared_ptr<dispatch::Queue> queue;
  {
    base::MutexLock lock(mutex_);
    delegate = delegate_;
    queue = delegateQueue_ ? delegateQueue_ : dispatch::Queue::global();
  }
  std::shared_ptr<PlayerItemVideoOutput> self = shared_from_this();
  // The task keeps the output alive until it runs but holds the delegate weakly, so a delegate
  // that has gone is skipped.
  queue->async([self, delegate] {
    if (auto listener = delegate.lock()) listener->outputMediaDataWillChange(self);
  });
}

MediaTime PlayerItemVideoOutput::itemTimeForHostTime(const MediaTime& hostTime) {
  std::shared_ptr<PlayerItem> item;
  {
    base::MutexLock lock(mutex_);
    item = item_.lock();
  }
  return item ? item->itemTimeForHostTime(hostTime) : MediaTime::invalid();
}

// The caller must hold mutex_, as both callers do.
bool PlayerItemVideoOutput::advanceTo(const MediaTime& itemTime) {
  Decoding& d = *decoding_;
  if (!d.reader && !d.ended) {
    std::shared_ptr<PlayerItem> item = item_.lock();
    std::vector<std::shared_ptr<AssetTrack>> video =
        item && item->asset() ? item->asset()->tracksWithMediaType(MediaType::kVideo)
                              : std::vector<std::shared_ptr<AssetTrack>>{};
    if (video.empty()) {
      d.ended = true;
    } else {
      d.reader = std::make_unique<SegmentReader>(video.front()->segments());
    }
  }
  // With pictures at 0, 40 and 80 ms and 50 ms asked for, 0 is replaced by 40 as due and 80 waits
  // in next.
  while (!d.ended && itemTime.isNumeric()) {
    if (!d.next) {
      foundation::Error error;
      std::optional<SegmentReader::Picture> picture = d.reader->nextPicture(&error);
      // End and error are treated alike; due is kept, so the last picture can still be taken.
      if (!picture) {
        d.ended = true;
        break;
      }
      // A new reference to the same data, so the picture does not depend on what the reader does
      // with its own frame.
      d.next = av_frame_clone(picture->frame);
      d.nextTime = picture->time;
    }
    if (d.nextTime > itemTime) break;
    av_frame_free(&d.due);
    d.due = d.next;
    d.dueTime = d.nextTime;
    // The frame now belongs to due; leaving the pointer here would free it twice.
    d.next = nullptr;
  }
  return d.due != nullptr && d.dueTime != d.lastTaken;
}

bool PlayerItemVideoOutput::hasNewPixelBufferForItemTime(const MediaTime& itemTime) {
  base::MutexLock lock(mutex_);
  return advanceTo(itemTime);
}

std::shared_ptr<PixelBuffer> PlayerItemVideoOutput::copyPixelBufferForItemTime(const MediaTime& itemTime,
                                                                             MediaTime* itemTimeForDisplay) {
  base::MutexLock lock(mutex_);
  if (!advanceTo(itemTime)) return nullptr;
  Decoding& d = *decoding_;
  std::shared_ptr<PixelBuffer> buffer = d.converter.convert(d.due, format_);
  // A failed conversion returns before the picture is marked as taken, so it can be asked for
  // again.
  if (!buffer) return nullptr;
  d.lastTaken = d.dueTime;
  if (itemTimeForDisplay) *itemTimeForDisplay = d.dueTime;
  return buffer;
}

}  // namespace tessera::media
