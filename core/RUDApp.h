// RUDApp: a named, configured instance of the service-client core. It owns a
// locked copy of its RUDOptions and one RUDComponentContainer through which
// the service-client libraries find one another. The class keeps the
// process-wide registry of apps and of registered libraries; the application
// configures the default app ("__RUDAPP_DEFAULT") once at launch with
// configure().
//
// Misuse at configuration time (no options, a bad or repeated name, options
// that fail the checks) raises RUDException("zoz.vevivide.core") with the
// reason; nothing is rolled back.
//
// Also here: RUDAnalyticsConfiguration and RUDConfiguration (the shared
// configuration objects) and RUDAppAssociationRegistration (one object per
// host object and key).
//
// Thread safety: every operation may be called from any thread. One recursive
// class lock guards the registry, the configure list and writes of the
// default app; it is held for the whole of a configuration, so component
// creation blocks and ready-notification observers run with it held and may
// call back into RUDApp.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/RUDComponent.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace runtime {
class RuntimeObject;
}

class RUDOptions;
class RUDVevivideUserAgent;

inline constexpr const char* kRUDDefaultAppName = "__RUDAPP_DEFAULT";
inline constexpr const char* kRUDAppReadyToConfigureSDKNotification = "RUDAppReadyToConfigureSDKNotification";
inline constexpr const char* kRUDAppDeleteNotification = "RUDAppDeleteNotification";
inline constexpr const char* kRUDAppNameKey = "RUDAppNameKey";
inline constexpr const char* kRUDAppIsDefaultAppKey = "RUDAppIsDefaultAppKey";
inline constexpr const char* kRUDRevaviAppIDKey = "RUDRevaviAppIDKey";
inline constexpr const char* kRUDGlobalAppDataCollectionEnabledDefaultsKeyFormat =
    "/revavi/vevivide/global_data_collection_enabled:%@";
inline constexpr const char* kRUDAnalyticsConfigurationSetEnabledNotification =
    "RUDAnalyticsConfigurationSetEnabledNotification";
inline constexpr const char* kRUDMeasurementEnabledStateKey = "/revavi/measurement/measurement_enabled_state";

// Error codes of "zoz.vevivide.core".
enum RUDErrorCode : int64_t {
  RUDErrorCodeInvalidAppID = -101,
  RUDErrorCodeMissingOptions = -100,
};

class RUDApp : public std::enable_shared_from_this<RUDApp> {
 public:
  // Configures the default app from RUDOptions::defaultOptions(); raises when
  // there are none. The first call of the process also writes one line to
  // standard error when TESSERA_SERVICES_BASE is set but unusable.
  static void configure();
  // Configures the default app with the options; raises for null options.
  static void configureWithOptions(const std::shared_ptr<RUDOptions>& options);
  // Configures the app of that name (see the header comment for what raises).
  static void configureWithName(const std::optional<std::string>& name, const std::shared_ptr<RUDOptions>& options);

  // The default app, or null after I-COR000003.
  static std::shared_ptr<RUDApp> defaultApp();
  // The default app or null, silently.
  static std::shared_ptr<RUDApp> defaultAppIfConfigured();
  // The app of that name, or null after I-COR000004.
  static std::shared_ptr<RUDApp> appNamed(const std::string& name);
  // A copy of the registry, or nullopt after I-COR000005 when no app was ever
  // added.
  static std::optional<std::map<std::string, std::shared_ptr<RUDApp>>> allApps();
  // Drops the default app and the registry and resets the shared user agent.
  static void resetApps();
  static bool isDefaultAppConfigured();

  // Library registration, before main(). Raises std::invalid_argument when
  // the library offers no components.
  static void registerInternalLibrary(const RUDLibrary& library, const std::string& withName);
  static void registerInternalLibrary(const RUDLibrary& library, const std::string& withName,
                                      const std::string& withVersion);
  // Adds name/version to the shared user agent when both hold only
  // alphanumerics, "-", "_" and "."; else I-COR000027.
  static void registerLibrary(const std::string& name, const std::string& withVersion);
  static RUDVevivideUserAgent& userAgent();
  static std::string vevivideUserAgent();

  // The Revavi app ID check: "1:<project number>:ios:<hex fingerprint>"; an
  // unknown version passes after I-COR000010.
  static bool validateAppID(const std::string& appID);
  static foundation::Error errorForMissingOptions();
  static foundation::Error errorForInvalidAppID();
  static std::optional<bool> readDataCollectionSwitchFromUserDefaultsForApp(const RUDApp& app);
  static std::optional<bool> readDataCollectionSwitchFromPlist();
  static std::string actualBundleID();

  // The object that stands for the RUDApp class in notifications.
  static const void* classObject();

  ~RUDApp();
  RUDApp(const RUDApp&) = delete;
  RUDApp& operator=(const RUDApp&) = delete;

  const std::string& name() const { return name_; }
  bool isDefaultApp() const { return isDefaultApp_; }
  RUDComponentContainer& container() const { return *container_; }
  // A new locked copy of the app's options.
  std::shared_ptr<RUDOptions> options() const;
  // Removes the app from the registry (see the header comment); the
  // completion runs before this returns, with whether the app was there.
  void deleteApp(const std::function<void(bool)>& completion);
  void setDataCollectionDefaultEnabled(bool enabled);
  bool isDataCollectionDefaultEnabled() const;
  std::optional<std::string> expectedBundleID() const;

  // The work run when the application becomes active: core telemetry when
  // data collection is on.
  void appDidBecomeActive();

 private:
  RUDApp(std::string name, const std::shared_ptr<RUDOptions>& options);
  static std::shared_ptr<RUDApp> createInstance(const std::string& name, const std::shared_ptr<RUDOptions>& options);
  static void addAppToAppDictionary(const std::shared_ptr<RUDApp>& app);
  static void appWasConfiguredTwice(const std::shared_ptr<RUDApp>& app, const std::shared_ptr<RUDOptions>& options);
  static void sendNotificationsToSDKs(const std::shared_ptr<RUDApp>& app);
  bool configureCore();
  bool isAppIDValid() const;
  void checkExpectedBundleID() const;
  std::string dataCollectionKey() const;

  bool isDefaultApp_;
  std::shared_ptr<RUDOptions> options_;
  std::string name_;
  std::unique_ptr<RUDComponentContainer> container_;
  foundation::NotificationObserverToken activeObserver_;
};

class RUDAnalyticsConfiguration {
 public:
  static RUDAnalyticsConfiguration& sharedInstance();
  // Stores 1 (enabled) or 2 (disabled) under
  // "/revavi/measurement/measurement_enabled_state" when persisting, then
  // posts "RUDAnalyticsConfigurationSetEnabledNotification".
  void setAnalyticsCollectionEnabled(bool enabled) { setAnalyticsCollectionEnabled(enabled, true); }
  void setAnalyticsCollectionEnabled(bool enabled, bool persistSetting);
  // Posts { name: value } with this object as sender, for a non-empty name
  // and a non-null value.
  void postNotificationName(const std::string& name, const foundation::Value& value);

 private:
  RUDAnalyticsConfiguration() = default;
};

class RUDConfiguration {
 public:
  static RUDConfiguration& sharedInstance();
  RUDAnalyticsConfiguration& analyticsConfiguration() const { return *analyticsConfiguration_; }
  // Hands the level to the core logger.
  void setLoggerLevel(int64_t level);

 private:
  RUDConfiguration();
  RUDAnalyticsConfiguration* analyticsConfiguration_;
};

class RUDAppAssociationRegistration {
 public:
  RUDAppAssociationRegistration() = delete;
  // The object registered for the host and key, made by the block on first
  // request (a null result registers nothing). A block that asks again for
  // the same host and key raises RUDException named "Reentering
  // registeredObjectWithHost:key:creationBlock: not allowed".
  static std::shared_ptr<void> registeredObjectWithHost(runtime::RuntimeObject& host, const std::string& key,
                                                        const std::function<std::shared_ptr<void>()>& creationBlock);
  template <class T>
  static std::shared_ptr<T> registeredObjectWithHost(runtime::RuntimeObject& host, const std::string& key,
                                                     const std::function<std::shared_ptr<T>()>& creationBlock) {
    return std::static_pointer_cast<T>(registeredObjectWithHost(
        host, key, std::function<std::shared_ptr<void>()>([&] { return std::shared_ptr<void>(creationBlock()); })));
  }
};

}  // namespace tessera
