// The camera source alone, as the benchmarks' baseline for a camera start:
// the built-in front scene at the camera's 1280 x 720, bi-planar full-range
// YUV, at its own frame rate. One source (and its scene) is made at the
// first start of the process and started again at each later one, as the
// application's capture device makes its source once and reuses it.
//
// Thread-safety: call from any one thread; it blocks until the frame comes.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tessera::media {
class SampleBuffer;
}

namespace tessera::bench {

// Starts the source, waits at most `seconds` for its first frame, calls
// `arrived` (when given) as soon as that frame is in hand, then stops the
// source. The frame, or null with the reason in `why` (when given).
std::shared_ptr<media::SampleBuffer> firstSceneFrame(double seconds, const std::function<void()>& arrived,
                                                     std::string* why);

}  // namespace tessera::bench
