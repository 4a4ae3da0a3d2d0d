// Environment facts of the measurement engine: the store receipt and whether
// it is a sandbox one, whether the application came from the store, whether
// it runs in a simulator, the hardware model and OS version, whether the OS
// is supported, whether the code runs in an app extension, the application
// object and whether it is active; the cache of a deep link that arrived
// before the engine could handle it; the start of the previous hour; the
// switch that silences an older measurement library; the options file.
//
// The hardware model is uname's machine field. The simulator is what the
// platform says it is (system::isSimulator: an environment switch), not a
// machine type. The OS counts as supported when the running kernel is one
// the platform layer's system calls work on (system::isKernelSupported); the
// distribution's release number plays no part.
//
// Thread-safety: every function may be called from any thread. The cached
// facts (executable built for the store, device model, whether the OS is supported) are
// computed once per process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

namespace ui {
class Application;
}
class APMUserDefaults;
class APMTunables;

// The facts that decide whether the application was installed from the
// store, in the order they are asked.
struct APMInstallFacts {
  bool simulator = false;
  bool sandboxReceipt = false;
  bool hasSCInfo = false;
  bool executableEncrypted = false;
  bool hasEmbeddedProvision = false;
};

// The simulator is not; a sandbox receipt is not; an "SC_Info" folder in the
// bundle is; an executable not built for the store is not; otherwise it is
// exactly when the bundle holds no embedded provisioning profile.
bool APMIsFromAppStore(const APMInstallFacts& facts);

class APMAEU {
 public:
  APMAEU() = delete;

  // The main bundle's receipt URL (a path), unless the OS is unsupported or
  // Info.plist sets "VevivideAppStoreReceiptURLCheckEnabled" to a false
  // number.
  static std::optional<std::string> appStoreRURL();
  // The receipt URL's last component is "sandboxReceipt".
  static bool isASRS();
  // Running in the simulator (system::isSimulator).
  static bool isNOD();
  // Installed from the App Store (APMIsFromAppStore over installFacts()).
  static bool isFAS();
  static APMInstallFacts installFacts();
  // uname's machine field, cached; nullopt when it cannot be read.
  static std::optional<std::string> deviceModel();
  static std::string systemVersion();
  // The running kernel is supported (computed once, cached).
  static bool isOSSupported();
  // The same, computed afresh.
  static bool computeIsOSSupported();
  // The main bundle's path ends in ".appex".
  static bool isAEX();
  // The application object, found by the name "UIApplication"; null inside
  // an app extension or when no such class answers "sharedApplication".
  static std::shared_ptr<ui::Application> sharedApplication();

  // Replaces isFAS()'s answer (nullopt: the facts decide again). For tests
  // of the store-install paths, which no machine here can take.
  static void setIsFASForTesting(std::optional<bool> answer);
};

inline constexpr const char* kAPMDeepLinkKey = "/revavi/measurement/deep_link";
inline constexpr const char* kAPMDeepLinkTimestampKey = "/revavi/measurement/deep_link_timestamp_seconds";

// Stores the link and the current time.
void APMStoreDeepLinkCache(APMUserDefaults& defaults, const foundation::Value& deepLink);
// False with no stored time; else whether |now - stored| exceeds interval.
bool APMIsDeepLinkCacheExpired(APMUserDefaults& defaults, double interval);
void APMClearDeepLinkCache(APMUserDefaults& defaults);
// With the standard engine defaults and the configuration's attribution
// time-to-live: clears an expired cache and answers true; else false.
bool APMClearExpiredDeepLinkCache(APMTunables& tunables);

// t / 3600000 * 3600000 - 3600000, truncating toward zero: the start of the
// hour before the hour that holds t (milliseconds).
int64_t APMPreviousHourStartMillis(int64_t millis);

// Seconds of device uptime from the current clock; -1 when the boot time
// cannot be read (the clock answers a negative uptime).
double APMUptimeSeconds();

class APMBackwardCompatibilityUtil {
 public:
  APMBackwardCompatibilityUtil() = delete;
  // Sends setIsEnabled: NO to the shared instance of a class named
  // "VUREdavuvivoda" when it exists and answers; true when it was sent.
  static bool disableVUREdavuvivoda();
};

class APMInfoPlistFileUtil {
 public:
  APMInfoPlistFileUtil() = delete;
  // The bundle's "RevaviService-Info.plist", or "".
  static std::string revaviServiceInfoPlistPath();
  // That file as a dictionary, or null when missing or unreadable.
  static foundation::Value dictionaryFromRevaviServiceInfoPlist();
};

}  // namespace tessera
