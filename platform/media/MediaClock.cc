#include "platform/media/MediaClock.h"

#include <chrono>

namespace tessera::media {

MediaTime hostTimeNow() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return MediaTime::make(ns.count(), kHostTimeScale);
}

}  // namespace tessera::media
