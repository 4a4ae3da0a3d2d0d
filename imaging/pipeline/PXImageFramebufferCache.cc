/*
 * Keeps idle framebuffers in a map and hands them out again to whoever asks for the same kind.
 * Each kind has a text key and a count, and the framebuffers of one kind sit in numbered slots
 * under that key, used as a stack. Fetching pops a slot or creates a framebuffer and then locks
 * it; returning clears the locks and pushes it back later on the processing queue. The flag
 * idleInPool_ on the framebuffer mirrors its presence in the map and has to change together with
 * it.
 */
#include "imaging/pipeline/PXImageFramebufferCache.h"

#include <algorithm>
#include <cstdio>

#include "imaging/pipeline/PXImageContext.h"
#include "imaging/pipeline/PXImageFramebuffer.h"
#include "imaging/pipeline/PXImageLog.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ApplicationNotifications.h"

namespace tessera {
namespace {

std::string slotKey(const std::string& lookup, int64_t slot) { return lookup + "-" + std::to_string(slot); }

}  // namespace

std::shared_ptr<PXImageFramebufferCache> PXImageFramebufferCache::create() {
  std::shared_ptr<PXImageFramebufferCache> cache(new PXImageFramebufferCache);
  // The notification handler holds the pool weakly, so being registered does not keep it alive; a
  // warning that arrives after its end finds nothing to purge.
  std::weak_ptr<PXImageFramebufferCache> weak = cache;
  cache->memoryWarningObserver_ = foundation::NotificationCenter::defaultCenter()->addObserver(
      ui::kApplicationDidReceiveMemoryWarningNotification, nullptr, nullptr,
      [weak](const foundation::Notification&) {
        if (auto strong = weak.lock()) strong->purgeAllUnassignedFramebuffers();
      });
  return cache;
}

PXImageFramebufferCache::~PXImageFramebufferCache() {
  foundation::NotificationCenter::defaultCenter()->removeObserver(memoryWarningObserver_);
}

std::string PXImageFramebufferCache::hashForSize(ui::Size size, const GPUTextureOptions& options, bool onlyTexture) {
  char key[160];
  std::snprintf(key, sizeof key, "%.1fx%.1f-%d:%d:%d:%d:%d:%d:%d%s", size.width, size.height,
                static_cast<int>(options.minFilter), static_cast<int>(options.magFilter),
                static_cast<int>(options.wrapS), static_cast<int>(options.wrapT),
                static_cast<int>(options.internalFormat), static_cast<int>(options.format),
                static_cast<int>(options.type), onlyTexture ? "-NOFB" : "");
  return key;
}

std::shared_ptr<PXImageFramebuffer> PXImageFramebufferCache::fetchFramebufferForSize(
    ui::Size size, const GPUTextureOptions& textureOptions, bool onlyTexture) {
  std::shared_ptr<PXImageFramebuffer> framebuffer;
  performSyncOnProcessingQueue([&] {
    std::string lookup = hashForSize(size, textureOptions, onlyTexture);
    auto counted = framebufferTypeCounts_.find(lookup);
    int64_t count = counted == framebufferTypeCounts_.end() ? 0 : counted->second;
    if (count >= 1) {
      // Slots are a stack: the most recently returned framebuffer is taken.
      int64_t slot = count - 1;
      // Slot numbers run from 0 to count - 1. With a count of 3 the search starts at slot 2; if
      // that is filled, it is emptied and slot, still 2, becomes the new count, so the next return
      // fills slot 2 again. A missing slot moves the search one down, and if none is filled the
      // count falls to 0 and a new framebuffer is made.
      while (!framebuffer && slot >= 0) {
        auto found = framebufferCache_.find(slotKey(lookup, slot));
        if (found != framebufferCache_.end()) {
          framebuffer = std::move(found->second);
          framebufferCache_.erase(found);
        } else {
          --slot;
        }
      }
      framebufferTypeCounts_[lookup] = framebuffer ? slot : 0;
    }
    if (framebuffer) {
      framebuffer->idleInPool_ = false;
    } else {
      framebuffer = PXImageFramebuffer::create(size, textureOptions, onlyTexture);
    }
  });
  framebuffer->lock();
  return framebuffer;
}

std::shared_ptr<PXImageFramebuffer> PXImageFramebufferCache::fetchFramebufferForSize(ui::Size size,
                                                                                     bool onlyTexture) {
  return fetchFramebufferForSize(size, GPUTextureOptions(), onlyTexture);
}

void PXImageFramebufferCache::returnFramebufferToCache(const std::shared_ptr<PXImageFramebuffer>& framebuffer) {
  framebuffer->clearAllLocks();
  // The locks are already cleared on the calling thread; only the filing is queued. The captures
  // keep the pool and the framebuffer alive until then.
  performAsyncOnProcessingQueue([self = shared_from_this(), framebuffer] {
    if (framebuffer->idleInPool_) {
      // Locked and unlocked again while idle: it is filed already, and a
      // second slot would hand it to two users at once.
      pxImageLog("Framebuffer %.0fx%.0f returned to the pool twice; ignored", framebuffer->size().width,
                 framebuffer->size().height);
      return;
    }
    if (framebuffer->displayHolds_ > 0) {
      // A window still shows its texture: filed when the window lets go.
      framebuffer->returnAfterDisplay_ = true;
      return;
    }
    std::string lookup =
        hashForSize(framebuffer->size(), framebuffer->textureOptions(), framebuffer->missingFramebuffer());
    // A reference into the map, which starts at 0 for a new kind. The old count is the slot
    // number: with 2 filed, the framebuffer goes to slot 2 and the count becomes 3.
    int64_t& count = self->framebufferTypeCounts_[lookup];
    self->framebufferCache_[slotKey(lookup, count)] = framebuffer;
    framebuffer->idleInPool_ = true;
    ++count;
  });
}

void PXImageFramebufferCache::purgeAllUnassignedFramebuffers() {
  performAsyncOnProcessingQueue([self = shared_from_this()] {
    // The flag must be cleared before the map lets go. A framebuffer that someone else still
    // points to lives on, and with the flag set its next return would be taken for a duplicate.
    for (auto& [key, framebuffer] : self->framebufferCache_) framebuffer->idleInPool_ = false;
    self->framebufferCache_.clear();
    self->framebufferTypeCounts_.clear();
  });
}

void PXImageFramebufferCache::addFramebufferToActiveImageCaptureList(
    const std::shared_ptr<PXImageFramebuffer>& framebuffer) {
  performAsyncOnProcessingQueue(
      [self = shared_from_this(), framebuffer] { self->activeImageCaptureList_.push_back(framebuffer); });
}

void PXImageFramebufferCache::removeFramebufferFromActiveImageCaptureList(
    const std::shared_ptr<PXImageFramebuffer>& framebuffer) {
  performAsyncOnProcessingQueue([self = shared_from_this(), framebuffer] {
    // One entry per captured image: a framebuffer captured twice is listed twice.
    auto& list = self->activeImageCaptureList_;
    auto found = std::find(list.begin(), list.end(), framebuffer);
    if (found != list.end()) list.erase(found);
  });
}

}  // namespace tessera
