#include "platform/ui/Device.h"

#include "platform/foundation/FileManager.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/StateFile.h"
#include "platform/ui/Application.h"

namespace tessera::ui {
namespace {

// The interface follows the device with its top kept up: a device turned
// left shows the interface landscape right.
InterfaceOrientation interfaceFor(DeviceOrientation orientation) {
  switch (orientation) {
    case DeviceOrientation::Portrait:
      return InterfaceOrientation::Portrait;
    case DeviceOrientation::PortraitUpsideDown:
      return InterfaceOrientation::PortraitUpsideDown;
    case DeviceOrientation::LandscapeLeft:
      return InterfaceOrientation::LandscapeRight;
    case DeviceOrientation::LandscapeRight:
      return InterfaceOrientation::LandscapeLeft;
    default:
      return InterfaceOrientation::Unknown;
  }
}

}  // namespace

std::shared_ptr<Device> Device::currentDevice() {
  static auto* device = new std::shared_ptr<Device>(new Device);
  return *device;
}

void Device::setOrientation(DeviceOrientation orientation) {
  if (orientation_.exchange(orientation) == orientation) return;
  foundation::NotificationCenter::defaultCenter()->post(kDeviceOrientationDidChangeNotification, this);
  InterfaceOrientation interface = interfaceFor(orientation);
  if (interface != InterfaceOrientation::Unknown) Application::sharedApplication()->setInterfaceOrientation(interface);
}

std::optional<foundation::Uuid> Device::identifierForVendor() const {
  std::lock_guard lock(vendorMutex_);
  auto files = foundation::FileManager::defaultManager();
  std::string path = foundation::appendingPathComponent(foundation::libraryDirectoryPath(), "identifierForVendor");
  // A line of text: anything but a small regular file in its place is put
  // out of the way with a line, never followed or waited on.
  constexpr uint64_t kMaximumLength = 4096;
  constexpr std::string_view kWhat = "The vendor identifier file";
  constexpr std::string_view kThen = "a new identifier is made";
  std::optional<foundation::Uuid> stored;
  const foundation::StateFileReading reading = foundation::readDecodedStateFile(
      path, kMaximumLength, kWhat, kThen, "does not hold an identifier", [&](const foundation::Value::Data& content) {
        std::string_view trimmed(reinterpret_cast<const char*>(content.data()), content.size());
        while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.remove_suffix(1);
        stored = foundation::Uuid::fromString(trimmed);
        return stored.has_value();
      });
  if (stored) return stored;
  // Not an identifier: kept aside, and the new one is written only where
  // it no longer stands (nor a file the disk did not hand over).
  if (!reading.writable) return std::nullopt;
  // None yet: a new identifier is made, a line far within the bound its
  // reader takes.
  foundation::Uuid made;
  static_assert(sizeof("00000000-0000-0000-0000-000000000000\n") - 1 <= kMaximumLength);
  files->createDirectory(foundation::deletingLastPathComponent(path), true);
  if (!files->writeFileAtomically(path, made.uuidString() + "\n", nullptr, 0600)) return std::nullopt;
  return made;
}

void Device::turn(bool clockwise) {
  // Counter-clockwise quarter turns, in order.
  static constexpr DeviceOrientation kTurns[4] = {DeviceOrientation::Portrait, DeviceOrientation::LandscapeLeft,
                                                  DeviceOrientation::PortraitUpsideDown,
                                                  DeviceOrientation::LandscapeRight};
  int at = 0;
  for (int i = 0; i < 4; ++i) {
    if (kTurns[i] == orientation()) at = i;
  }
  setOrientation(kTurns[(at + (clockwise ? 3 : 1)) % 4]);
}

}  // namespace tessera::ui
