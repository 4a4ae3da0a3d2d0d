/*
 * Wraps a connected camera or microphone as a session input; the connection is checked once here,
 * so an input can outlast its device's connection, and the session asks again before it adds one.
 */
#include "platform/media/CaptureInput.h"

#include "platform/foundation/Error.h"
#include "platform/media/CaptureDevice.h"
#include "platform/media/MediaError.h"

namespace tessera::media {

std::shared_ptr<CaptureDeviceInput> CaptureDeviceInput::create(std::shared_ptr<CaptureDevice> device,
                                                               foundation::Error* error) {
  if (!device) {
    foundation::setError(error, foundation::Error::withDescription(kMediaErrorDomain, kMediaErrorDeviceNotAvailable,
                                                                   "No capture device was given."));
    return nullptr;
  }
  if (!device->isConnected()) {
    foundation::setError(error, foundation::Error::withDescription(
                                    kMediaErrorDomain, kMediaErrorDeviceNotAvailable,
                                    "The device \"" + device->localizedName() + "\" is not connected."));
    return nullptr;
  }
  std::shared_ptr<CaptureDeviceInput> input(new CaptureDeviceInput());
  // The port is filled in before the move below, which leaves device null.
  input->ports_.push_back(CaptureInputPort{device->mediaType()});
  input->device_ = std::move(device);
  return input;
}

}  // namespace tessera::media
