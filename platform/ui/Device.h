// Device: how the device is held. This platform has no motion sensor: the
// orientation is Portrait until someone turns the device, which the desktop
// window does with Ctrl+Left (a quarter turn counter-clockwise) and
// Ctrl+Right (clockwise), and a test or a headless program with
// setOrientation().
//
// Turning the device posts kDeviceOrientationDidChangeNotification (object:
// the device). When the new orientation is one the interface follows
// (portrait, upside down, either landscape), the interface orientation
// changes too (Application::statusBarOrientation()): the screen's bounds and
// the windows take the new aspect, and the application posts
// kApplicationDidChangeStatusBarOrientationNotification.
//
// Thread-safety: orientation() and identifierForVendor() from any thread;
// setOrientation() on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/foundation/Uuid.h"

namespace tessera::ui {

inline constexpr const char* kDeviceOrientationDidChangeNotification = "DeviceOrientationDidChangeNotification";

enum class DeviceOrientation : int64_t {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeLeft = 3,   // turned counter-clockwise: the top edge on the left
  LandscapeRight = 4,  // turned clockwise: the top edge on the right
  FaceUp = 5,
  FaceDown = 6,
};

// The orientation of the interface: which edge of the screen its top is at.
// The device turned left shows the interface landscape right, and back.
enum class InterfaceOrientation : int64_t {
  Unknown = 0,
  Portrait = 1,
  PortraitUpsideDown = 2,
  LandscapeRight = 3,
  LandscapeLeft = 4,
};

inline bool isLandscape(InterfaceOrientation orientation) {
  return orientation == InterfaceOrientation::LandscapeLeft || orientation == InterfaceOrientation::LandscapeRight;
}

class Device {
 public:
  static std::shared_ptr<Device> currentDevice();

  DeviceOrientation orientation() const { return orientation_.load(); }
  // Turns the device (see the header comment). The same orientation again
  // changes nothing and posts nothing.
  void setOrientation(DeviceOrientation orientation);
  // A quarter turn: counter-clockwise when `clockwise` is false. From face
  // up, face down or unknown it starts at portrait.
  void turn(bool clockwise);

  // The identifier of this installation's vendor: a random UUID made on
  // first use and kept in the home (Library/identifierForVendor), so it
  // stays the same until the application's data is removed. nullopt when
  // the file can neither be read nor written.
  std::optional<foundation::Uuid> identifierForVendor() const;

  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

 private:
  Device() = default;
  std::atomic<DeviceOrientation> orientation_{DeviceOrientation::Portrait};
  mutable std::mutex vendorMutex_;  // one maker of the identifier file at a time
};

}  // namespace tessera::ui
