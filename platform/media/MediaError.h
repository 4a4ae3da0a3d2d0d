// The error domain and codes of the capture side.
#pragma once

#include <cstdint>

namespace tessera::media {

inline constexpr const char* kMediaErrorDomain = "tessera.media.ErrorDomain";

enum MediaErrorCode : int64_t {
  // A still image was asked for while the previous one is still being taken.
  kMediaErrorStillImageCaptureInProgress = -11830,
  kMediaErrorSessionNotRunning = -11900,
  kMediaErrorDeviceNotAvailable = -11901,
  kMediaErrorNoConnection = -11902,
  kMediaErrorCaptureFailed = -11903,
};

}  // namespace tessera::media
