// RULAppEnvironmentUtil: facts about the running process and its installation
// for the logger, the delegate proxies, the core's checks, telemetry and user
// agent: store build, simulator, app extension, hardware model, system
// version, platform and deployment labels. Nothing is stored on disk.
//
// The store-build flag of the executable and the device model are computed
// once per process; every other answer is computed afresh at each call (the
// bundle folder and its receipt are looked at again each time).
//
// The bundle-reading answers take the bundle to examine, the main bundle by
// default.
//
// Thread safety: class methods only, callable from any thread.
#pragma once

#include <string>

namespace tessera {

namespace system {
class Bundle;
}

class RULAppEnvironmentUtil {
 public:
  RULAppEnvironmentUtil() = delete;

  // True for an installation distributed through the store. In order: a
  // simulator is not; a sandbox receipt is not; an "SC_Info" item in the
  // bundle folder is; an executable not built for the store is not; otherwise
  // it is exactly when the bundle holds no "embedded.mobileprovision".
  static bool isFromAppStore();
  static bool isFromAppStore(const system::Bundle& bundle);

  // True when the bundle's store receipt is a sandbox receipt
  // ("StoreKit/sandboxReceipt" in the bundle), unless the Info.plist number
  // "VevivideAppStoreReceiptURLCheckEnabled" is false (a non-number value
  // does not switch the check off).
  static bool isAppStoreReceiptSandbox();
  static bool isAppStoreReceiptSandbox(const system::Bundle& bundle);

  // Always false: programs here run natively, never in a simulator.
  static bool isSimulator();

  // The hardware machine name (uname's machine field, such as "x86_64"),
  // read once; "" when it cannot be read.
  static std::string deviceModel();

  // The operating system's version, the distribution's release ("12").
  static std::string systemVersion();

  // True when the bundle's path ends in ".appex".
  static bool isAppExtension();
  static bool isAppExtension(const system::Bundle& bundle);

  // Always true.
  static bool isIOS7OrHigher();

  // False: no Swift runtime is ever loaded here.
  static bool hasSwiftRuntime();

  // "ios".
  static std::string applePlatform();

  // "cocoapods".
  static std::string deploymentType();
};

}  // namespace tessera
