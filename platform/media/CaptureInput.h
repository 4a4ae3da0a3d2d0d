// CaptureDeviceInput: a capture device made ready to feed a capture session.
// It offers one port of the device's media type; the session connects ports
// to the outputs that take that media type.
//
// Immutable after creation: safe to share between threads.
#pragma once

#include <memory>
#include <vector>

#include "platform/media/SampleBuffer.h"

namespace tessera::foundation {
class Error;
}

namespace tessera::media {

class CaptureDevice;

struct CaptureInputPort {
  MediaType mediaType = MediaType::kVideo;
};

class CaptureDeviceInput {
 public:
  // Returns nullptr, with an error when given, for a null or disconnected device.
  static std::shared_ptr<CaptureDeviceInput> create(std::shared_ptr<CaptureDevice> device,
                                                    foundation::Error* error);
  CaptureDeviceInput(const CaptureDeviceInput&) = delete;
  CaptureDeviceInput& operator=(const CaptureDeviceInput&) = delete;

  const std::shared_ptr<CaptureDevice>& device() const { return device_; }
  const std::vector<CaptureInputPort>& ports() const { return ports_; }

 private:
  CaptureDeviceInput() = default;
  std::shared_ptr<CaptureDevice> device_;
  std::vector<CaptureInputPort> ports_;
};

}  // namespace tessera::media
