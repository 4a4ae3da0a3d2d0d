// The host clock that stamps every captured sample: a monotonic clock in
// nanoseconds, shared by video frames and audio buffers so both sit on one
// time line. Safe from any thread.
#pragma once

#include "platform/media/MediaTime.h"

namespace tessera::media {

inline constexpr int32_t kHostTimeScale = 1000000000;

// Now on the host clock (timescale kHostTimeScale).
MediaTime hostTimeNow();

}  // namespace tessera::media
