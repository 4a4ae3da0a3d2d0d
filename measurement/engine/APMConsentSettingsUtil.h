// APMConsentSettingsUtil: the process's consent state: whether storage for
// ads ("ad_storage") and for analytics ("analytics_storage") is granted or
// denied, and the source the state came from (a smaller number is a stronger
// source: 10 third-party consent, 20 Info.plist defaults, 30 the app, 40
// settings stored at an earlier launch, 100 none). The whole mechanism is
// switched by the tunable isConsentSettingsEnabled, the signal string also
// by isConsentSettings3PEnabled.
//
// Values are strings compared after lower-casing; a value that is not a
// string never counts as denied. The state lives for the process only.
//
// Thread-safety: class methods, callable from any thread. Writes are
// asynchronous and reads synchronous on the serial queue
// "APMConsentSettingsUtilQueue", so a read after a write sees it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}

inline constexpr const char* kAPMConsentAdStorage = "ad_storage";
inline constexpr const char* kAPMConsentAnalyticsStorage = "analytics_storage";

class APMConsentSettingsUtil {
 public:
  APMConsentSettingsUtil() = delete;

  static std::shared_ptr<dispatch::Queue> serialQueue();

  // A dictionary, or null when none was set.
  static foundation::Value consentSettings();
  static int64_t consentSource();
  // Replaces the settings with the dictionary's copy; null also resets the
  // source to 100.
  static void setConsentSettings(const foundation::Value& settings);
  static void setConsentSource(int64_t source);
  // The old settings with the given entries laid over them.
  static void updateSettings(const foundation::Value& settings);

  static bool isAdStorageDenied();
  static bool isAnalyticsStorageDenied();
  // The given source may replace the current one (current >= source).
  static bool isConsentSourceHigherPriority(int64_t source);
  // A storage kind went from not denied to denied since previous.
  static bool didWithdrawPreviousConsent(const foundation::Value& previous);
  // Only the "ad_storage" and "analytics_storage" entries present.
  static foundation::Value consentSettingsFromDictionary(const foundation::Value& dictionary);
  // The Info.plist defaults REVAVI_ANALYTICS_DEFAULT_ALLOW_AD_STORAGE and
  // REVAVI_ANALYTICS_DEFAULT_ALLOW_ANALYTICS_STORAGE (numbers) as settings.
  static foundation::Value consentSettingsFromPlist();
  // "G1" + one character each for ad and analytics storage ("0" denied, "1"
  // granted, "-" otherwise); nullopt unless both consent switches are on.
  static std::optional<std::string> consentSignals();
  // "ad_storage is <v>. analytics_storage is <v>." (absent shows "granted").
  static std::string description();

  // Back to no settings and source 100. For tests.
  static void resetForTesting();
};

}  // namespace tessera
