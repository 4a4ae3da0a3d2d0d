// PXImageFramebufferCache: the pool of idle framebuffers, keyed by size,
// texture options and kind (texture-only or with a framebuffer object).
// Fetching takes the most recently returned framebuffer of the wanted kind,
// or makes a new one; a framebuffer whose lock count drops to zero comes back
// by itself. The pool lets go of every idle framebuffer when the application
// is warned that memory runs low.
//
// Thread-safety: every method may be called from any thread; the pool's
// state is only touched on the processing queue (fetching runs there
// synchronously, returning and purging asynchronously).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "imaging/pipeline/GPUTypes.h"
#include "platform/ui/Geometry.h"

namespace tessera {

namespace foundation {
class NotificationObserver;
}

class PXImageFramebuffer;

class PXImageFramebufferCache : public std::enable_shared_from_this<PXImageFramebufferCache> {
 public:
  // A new, empty pool that listens for the memory warning.
  static std::shared_ptr<PXImageFramebufferCache> create();
  ~PXImageFramebufferCache();
  PXImageFramebufferCache(const PXImageFramebufferCache&) = delete;
  PXImageFramebufferCache& operator=(const PXImageFramebufferCache&) = delete;

  // The pool key of a kind of framebuffer, e.g.
  // "720.0x1280.0-9729:9729:33071:33071:6408:32993:5121" ("-NOFB" appended
  // for texture-only ones).
  static std::string hashForSize(ui::Size size, const GPUTextureOptions& textureOptions, bool onlyTexture);

  // An idle framebuffer of that kind, or a new one; returned locked once.
  std::shared_ptr<PXImageFramebuffer> fetchFramebufferForSize(ui::Size size, const GPUTextureOptions& textureOptions,
                                                              bool onlyTexture);
  std::shared_ptr<PXImageFramebuffer> fetchFramebufferForSize(ui::Size size, bool onlyTexture);
  // Clears the framebuffer's locks at once, then files it as idle (on the
  // processing queue).
  void returnFramebufferToCache(const std::shared_ptr<PXImageFramebuffer>& framebuffer);
  // Lets go of every idle framebuffer (on the processing queue); framebuffers
  // out with their users are not touched and come back normally.
  void purgeAllUnassignedFramebuffers();

  // Framebuffers whose pixels a captured image still holds (on the queue).
  void addFramebufferToActiveImageCaptureList(const std::shared_ptr<PXImageFramebuffer>& framebuffer);
  void removeFramebufferFromActiveImageCaptureList(const std::shared_ptr<PXImageFramebuffer>& framebuffer);

 private:
  PXImageFramebufferCache() = default;

  std::unordered_map<std::string, std::shared_ptr<PXImageFramebuffer>> framebufferCache_;
  std::unordered_map<std::string, int64_t> framebufferTypeCounts_;
  std::vector<std::shared_ptr<PXImageFramebuffer>> activeImageCaptureList_;
  std::shared_ptr<foundation::NotificationObserver> memoryWarningObserver_;
};

}  // namespace tessera
