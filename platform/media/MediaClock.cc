/*
 * Turns readings of the process clock and the steady clock into media times through one shared
 * conversion.
 */
#include "platform/media/MediaClock.h"

#include <chrono>

#include "platform/base/Clock.h"

namespace tessera::media {
namespace {

// A point 1.5 s after the clock's epoch becomes 1500000000/1000000000.
MediaTime fromTimePoint(std::chrono::steady_clock::time_point time) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch());
  return MediaTime::make(ns.count(), kHostTimeScale);
}

}  // namespace

MediaTime hostTimeNow() { return fromTimePoint(base::Clock::current()->monotonicNow()); }

MediaTime captureTimeNow() { return fromTimePoint(std::chrono::steady_clock::now()); }

}  // namespace tessera::media
