// PlayerItemVideoOutput: takes the pictures of a PlayerItem's first video
// track as its player presents them. A display asks, for the time it will
// show next (itemTimeForHostTime), whether a picture newer than the last one
// taken is due (hasNewPixelBufferForItemTime), and takes it
// (copyPixelBufferForItemTime): the latest picture at or before that time.
// Pictures come as pixel buffers in the format the attributes ask for
// (kPixelBufferPixelFormatTypeKey; BGRA when absent). Time runs forward only.
//
// A pull delegate asks to hear when pictures are about to come
// (requestNotificationOfMediaDataChangeWithAdvanceInterval): once, on its
// queue, when the item starts playing (at once when it already plays).
//
// Thread-safety: every method may be called from any thread; the picture
// calls are meant for one display thread.
#pragma once

#include <memory>
#include <mutex>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Value.h"
#include "platform/media/MediaTime.h"
#include "platform/media/PixelBuffer.h"

namespace tessera::dispatch {
class Queue;
}

namespace tessera::media {

class PlayerItem;
class PlayerItemVideoOutput;

class PlayerItemOutputPullDelegate {
 public:
  virtual ~PlayerItemOutputPullDelegate() = default;
  virtual void outputMediaDataWillChange(const std::shared_ptr<PlayerItemVideoOutput>& sender) { (void)sender; }
};

class PlayerItemVideoOutput : public std::enable_shared_from_this<PlayerItemVideoOutput> {
 public:
  static std::shared_ptr<PlayerItemVideoOutput> create(const foundation::Value& pixelBufferAttributes);
  ~PlayerItemVideoOutput();
  PlayerItemVideoOutput(const PlayerItemVideoOutput&) = delete;
  PlayerItemVideoOutput& operator=(const PlayerItemVideoOutput&) = delete;

  // Held weakly; called on `delegateQueue` (the default global queue when null).
  void setDelegate(const std::shared_ptr<PlayerItemOutputPullDelegate>& delegate,
                   std::shared_ptr<dispatch::Queue> delegateQueue);
  void requestNotificationOfMediaDataChangeWithAdvanceInterval(double interval);

  // The item time shown at a host time; invalid while on no item.
  MediaTime itemTimeForHostTime(const MediaTime& hostTime);
  bool hasNewPixelBufferForItemTime(const MediaTime& itemTime);
  // The picture showing at `itemTime` (*itemTimeForDisplay: its own time),
  // or null when there is none newer than the last one taken.
  std::shared_ptr<PixelBuffer> copyPixelBufferForItemTime(const MediaTime& itemTime, MediaTime* itemTimeForDisplay);

 private:
  friend class PlayerItem;
  struct Decoding;
  explicit PlayerItemVideoOutput(PixelFormat format);
  void attach(const std::shared_ptr<PlayerItem>& item);
  void detach();
  // The item started playing: a pending notice goes out.
  void playbackStarted();
  void notifyDelegate();
  // Moves the pictures on to `itemTime`; true when one is due there.
  bool advanceTo(const MediaTime& itemTime) REQUIRES(mutex_);

  const PixelFormat format_;
  mutable base::Mutex mutex_;
  std::weak_ptr<PlayerItem> item_ GUARDED_BY(mutex_);
  std::weak_ptr<PlayerItemOutputPullDelegate> delegate_ GUARDED_BY(mutex_);
  std::shared_ptr<dispatch::Queue> delegateQueue_ GUARDED_BY(mutex_);
  bool notificationRequested_ GUARDED_BY(mutex_) = false;
  std::unique_ptr<Decoding> decoding_ GUARDED_BY(mutex_);
};

}  // namespace tessera::media
