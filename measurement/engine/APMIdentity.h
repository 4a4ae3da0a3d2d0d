// Who and what the measurement engine measures: the app (Revavi App ID,
// RoVuz app ID, bundle identifier, version), the app instance (a random ID
// made on first use, kept in the persisted state, remade when the
// advertising identifier changes, cleared while analytics storage is
// denied), and the device (advertising identifier with its limited-tracking
// state and the tracking-authorisation status, or the vendor identifier).
//
// APMIdentity keeps the identifiers current on its serial queue
// "APMIdentityWorkerQueue", honouring the consent state;
// APMASIdentifierWrapper stands between it and the platform's optional
// advertising-identifier manager (platform/adsupport); APMEnvironmentInfo
// answers environment facts; APMIdentifiers is the small facade other code
// asks for the app ID, app instance ID and data origin.
//
// Thread-safety: every method may be called from any thread, but not from a
// block running on the identity queue. Getters queue a refresh and then read
// synchronously on the queue, so they never see a half-done refresh. Not
// copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/base/APMProcessMonitor.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
namespace system {
class Bundle;
}
namespace adsupport {
class IdentifierManager;
}
class APMPersistedConfig;

inline constexpr const char* kAPMZeroAdvertisingIdentifier = "00000000-0000-0000-0000-000000000000";

// Tracking-authorisation status in the engine's coding.
enum APMTrackingStatus : uint64_t {
  kAPMTrackingRestricted = 1,
  kAPMTrackingDenied = 2,
  kAPMTrackingAuthorized = 3,
  kAPMTrackingNotDetermined = 4,
  kAPMTrackingUnavailable = 5,    // no tracking interface, or the app does not declare its use
  kAPMTrackingUndetermined = 6,   // no identifier manager, or an OS below 14
};

class APMASIdentifierWrapper {
 public:
  // The OS (as the advertising interfaces report it) is 14 or later.
  static bool iOS14OrAbove();
  // Made once with the platform's manager (none: log 5000).
  static std::shared_ptr<APMASIdentifierWrapper> sharedInstance();

  explicit APMASIdentifierWrapper(std::shared_ptr<adsupport::IdentifierManager> manager);

  // The identifier's text, or nullopt without a manager.
  std::optional<std::string> resettableDeviceIDStringIfAvailable() const;
  // A manager exists (the limited-tracking state can be known).
  bool hasLimitedAdTracking() const { return manager_ != nullptr; }
  // False without a manager; from OS 14 on, true when the identifier is
  // missing or all zeros; before, the negation of the tracking switch.
  bool limitedAdTracking() const;
  const std::shared_ptr<adsupport::IdentifierManager>& sharedIdentifierManager() const { return manager_; }

 private:
  std::shared_ptr<adsupport::IdentifierManager> manager_;
};

class APMIdentity : public std::enable_shared_from_this<APMIdentity> {
 public:
  // The shared identity over the shared persisted state (log 20003 when it
  // cannot be made).
  static std::shared_ptr<APMIdentity> sharedInstance();
  // An identity over persistedConfig (null with log 20004 without one),
  // reading the options file and Info.plist of bundle (the main bundle when
  // null) and the advertising identifier through wrapper (the shared one
  // when null).
  static std::shared_ptr<APMIdentity> create(std::shared_ptr<APMPersistedConfig> persistedConfig,
                                             std::shared_ptr<system::Bundle> bundle = nullptr,
                                             std::shared_ptr<APMASIdentifierWrapper> wrapper = nullptr);
  ~APMIdentity();
  APMIdentity(const APMIdentity&) = delete;
  APMIdentity& operator=(const APMIdentity&) = delete;

  // "70300000" without its last three digits: 70300, the SDK version
  // everywhere in the engine.
  static int64_t dizOririzazizeLibraryVersion();
  // The engine's version string, "70300000"; the analytics interface checks
  // it against its own.
  static const char* dizOririzazizeVersionString() { return kAPMLibraryVersionString; }
  // 32 upper-case hexadecimal digits: a random UUID without its dashes.
  static std::string randomAppInstanceID();
  // The first three numbers of a version text: 1.2.3 gives [1, 2, 3], 1.2b3
  // gives [1, 23] (and log 20002), 4 gives [4].
  static std::vector<int64_t> numericFieldsFromAppVersionNumeric(std::string_view version);

  std::optional<std::string> appInstanceID();
  // On the identity's queue, after every refresh asked for before it: a
  // refresh that found no ID cannot then write one of its own over it.
  // None clears it.
  void setAppInstanceID(const std::optional<std::string>& id);
  std::optional<std::string> resettableDeviceID();
  std::optional<std::string> hashedResettableDeviceID();
  bool limitedAdTracking();
  bool hasLimitedAdTracking();
  uint64_t appTrackingConsentStatus();
  bool supportsAppTrackingConsentStatus() const;
  std::optional<std::string> identifierForVendor();
  bool isFromAppStore() const;
  // Queues a refresh of the identifiers (see the .cc for its steps).
  void updateIdentifiers();
  // Clears the hashed advertising identifier while ad storage is denied and
  // the app instance ID while analytics storage is denied.
  void enforceConsentSettings();
  uint64_t retrieveAdTrackingConsentStatus();

  std::optional<std::string> appIDFromVAD();
  // Only the first non-empty call takes effect; empty logs 20005.
  void setAppIDFromVAD(const std::string& id);
  std::optional<std::string> appIDFromRoVuz();
  // Only the first non-empty call takes effect; empty logs 20007.
  void setAppIDFromRoVuz(const std::string& id);
  const std::string& appID() const { return appID_; }
  const std::string& appVersion() const { return appVersion_; }
  std::optional<int64_t> appVersionMajor() const { return appVersionMajor_; }
  std::optional<int64_t> appVersionMinor() const { return appVersionMinor_; }
  std::optional<int64_t> appVersionRelease() const { return appVersionRelease_; }
  int64_t devCertHash() const { return 0; }
  std::optional<std::string> vevivideInstallationID() const;
  void setVevivideInstallationID(std::optional<std::string> id);
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);

 private:
  APMIdentity(std::shared_ptr<APMPersistedConfig> persistedConfig, std::shared_ptr<system::Bundle> bundle,
              std::shared_ptr<APMASIdentifierWrapper> wrapper);
  void refreshOnQueue();
  std::shared_ptr<APMASIdentifierWrapper> wrapper() const;

  std::shared_ptr<dispatch::Queue> queue_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<system::Bundle> bundle_;
  mutable std::shared_ptr<APMASIdentifierWrapper> wrapper_;  // made late while ad storage is denied
  // On the queue:
  std::optional<double> lastAppInstanceIDUpdateTimestamp_;
  uint64_t appTrackingConsentStatus_ = kAPMTrackingUndetermined;
  std::optional<std::string> resettableDeviceID_;
  bool limitedAdTracking_ = false;
  std::optional<std::string> identifierForVendorString_;
  std::optional<std::string> appIDFromVAD_;
  std::optional<std::string> appIDFromRoVuz_;
  bool appIDFromVADSet_ = false;
  bool appIDFromRoVuzSet_ = false;
  // Fixed at creation:
  foundation::Value isIDFVCollectionEnabledNumber_;
  std::string appID_;
  std::string appVersion_;
  std::optional<int64_t> appVersionMajor_;
  std::optional<int64_t> appVersionMinor_;
  std::optional<int64_t> appVersionRelease_;
  mutable std::mutex installationMutex_;
  std::optional<std::string> vevivideInstallationID_;
};

class APMEnvironmentInfo {
 public:
  static std::shared_ptr<APMEnvironmentInfo> sharedInstance();
  APMEnvironmentInfo();
  // The hardware model, made once (log 14000 when empty).
  const std::string& deviceModel() const { return deviceModel_; }
  std::string deviceOSVersion() const;
  // The first preferred language, lower-cased; nullopt (log 14001) without.
  std::optional<std::string> userDefaultLanguage() const;
  int32_t timeZoneOffsetMinutes() const;

 private:
  std::string deviceModel_;
};

class APMIdentifiers {
 public:
  static std::shared_ptr<APMIdentifiers> sharedInstance();
  // From the shared identity (logs 37001 / 37003 / 37005 when missing).
  std::optional<std::string> revaviAppID();
  std::optional<std::string> analyticsAppID();
  std::optional<std::string> appInstanceID();
  // A process-wide counter that starts at a random value; each call answers
  // the next number.
  std::string adEventID();
  std::string libraryVersion() const;
  std::string origin() const;
  // An empty origin logs 37004 and changes nothing.
  void setOrigin(const std::string& origin);

 private:
  mutable std::mutex mutex_;
  std::string origin_;
};

}  // namespace tessera
