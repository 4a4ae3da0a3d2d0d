// The two clocks media times are read from, in nanoseconds. Safe from any
// thread.
//
// Captured samples are stamped on the capture clock: the system's monotonic
// clock, always. Devices deliver in real time, and the capture sources pace
// themselves on that clock, so video frames and audio buffers share one time
// line that neither stands still nor goes back, whatever clock the process
// reads.
//
// Playback reads the host clock: the process clock's monotonic reading
// (platform/base/Clock.h). The timers that pace a player's display run on
// that clock too, so a test's manual clock moves the item's time and its
// display ticks together. While the process reads the system clock, the two
// clocks give the same readings.
#pragma once

#include "platform/media/MediaTime.h"

namespace tessera::media {

inline constexpr int32_t kHostTimeScale = 1000000000;

// Now on the host clock (timescale kHostTimeScale), for playback.
MediaTime hostTimeNow();

// Now on the capture clock (timescale kHostTimeScale), for the stamps of
// captured samples.
MediaTime captureTimeNow();

}  // namespace tessera::media
