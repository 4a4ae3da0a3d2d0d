// RUDAnalytics: the analytics interface the application and the service-client
// core see. Class methods log events, set user properties, the user ID and
// the screen, switch collection, reset, give consent and report links; the
// core starts the engine through the runtime class "RUDAnalytics" (message
// "startWithConfiguration:options:") when it configures the default app.
//
// Almost everything forwards to the engine's internal entry APMAnalytics.
// What this class adds: events and user properties are refused until the
// core's default app is configured (25018, 25019); the core's options become
// the engine's start options; the installation ID is handed to the engine's
// identity, now and at every change; and the engine's version is checked
// against this interface's ("70300000") when the class is first used, a
// mismatch raising RUDException "RUDAnalyticsVersionMismatch".
//
// Thread-safety: every method may be called from any thread and returns at
// once; ordering and threading are APMAnalytics's. setSessionTimeoutInterval
// reaches the engine on the caller's thread. Not copyable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/engine/APMAnalytics.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Message.h"
#include "platform/runtime/Runtime.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class RUDAnalyticsConfiguration;
class RUDOptions;

// The class message of the runtime class "RUDAnalytics" answering the core
// library's version; the engine names it in its start-up line.
inline constexpr runtime::Message<std::string()> kRUDAnalyticsTopLevelVersion{"topLevelVersion"};

class RUDAnalytics final : public runtime::RuntimeObject {
 public:
  static constexpr const char* kVersionString = "70300000";
  static constexpr const char* kConsentKey = "consent_settings_3p";
  static constexpr const char* kLogTag = "[Vevivide/Analytics]";

  // The runtime class "RUDAnalytics", registered on first use; it answers
  // the class messages "startWithConfiguration:options:" and
  // "topLevelVersion".
  static runtime::Class* runtimeClass();
  // Registers the runtime class (the library's class load).
  static void load();
  // Raises RUDException "RUDAnalyticsVersionMismatch" when engineVersion is
  // not this interface's version.
  static void checkVersion(const std::string& engineVersion);

  // --- events -----------------------------------------------------------------
  static void logEventWithName(const std::string& name, const foundation::Value::Dictionary& parameters);
  // Refused with 25018 before the default app is configured.
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const foundation::Value::Dictionary& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const foundation::Value::Dictionary& parameters);
  // See APMAnalytics::logInternalEventOnceWithOrigin.
  static void logInternalEventOnceWithOrigin(const std::string& origin, const std::string& name,
                                             const foundation::Value::Dictionary& parameters, const std::string& key,
                                             std::function<void(bool stored)> completion);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const foundation::Value::Dictionary& parameters, double timestamp,
                                 bool ignoreEnabled, bool ignoreInterceptor);
  static void setDefaultEventParameters(const foundation::Value& parameters);

  // --- user properties and identity ---------------------------------------------
  // Refused with 25019 before the default app is configured.
  static void setUserPropertyString(const std::optional<std::string>& value, const std::string& name);
  static void setUserID(const foundation::Value& userID);
  static void setScreenName(const std::optional<std::string>& screenName,
                            const std::optional<std::string>& screenClass);
  static std::optional<std::string> appInstanceID();
  static void userPropertiesIncludingInternal(bool includeInternal, std::shared_ptr<dispatch::Queue> queue,
                                              std::function<void(const foundation::Value::Dictionary&)> callback);

  // --- switches, consent, reset ---------------------------------------------------
  static void setAnalyticsCollectionEnabled(bool enabled);
  static void setSessionTimeoutInterval(double seconds);
  static void resetAnalyticsData();
  // Consent given through this interface: key "consent_settings_3p", source 10.
  static void setConsent(const foundation::Value& settings);

  // --- links, listeners, queues ----------------------------------------------------
  static void handleOpenURL(const std::string& url);
  static void handleUserActivity(const ui::UserActivity& userActivity);
  static void handleEventsForBackgroundURLSession(const std::string& sessionIdentifier,
                                                  std::function<void()> completionHandler);
  static void setLogEventInterceptor(APMLogEventInterceptor interceptor);
  static std::optional<APMLogEventListenerToken> addLogEventListener(APMLogEventListener listener);
  static void removeLogEventListener(std::optional<APMLogEventListenerToken> token);
  static void notifyEventListeners(const APMEvent& event);
  static void setOpenURLListener(std::function<void(const std::string& url)> listener);
  static void dispatchAsyncOnSerialQueue(std::function<void()> block);
  static void queueOperationWithBlock(std::function<void()> block);
  static void unsuspendOperationQueue();
  static double loadTimestamp();
  // The core library's version, "7.3.0".
  static std::string topLevelVersion();

  // --- start and installation ID -----------------------------------------------------
  // Builds the start options from the core's options and starts the engine
  // with origin "fa", then follows the installation ID.
  static void startWithConfiguration(RUDAnalyticsConfiguration& configuration,
                                     const std::shared_ptr<RUDOptions>& options);
  // The start options startWithConfiguration gives the engine.
  static foundation::Value::Dictionary startOptions(const RUDOptions& options);
  // Asks the default installations client for the installation ID and hands
  // the answer (none on failure, with 25038) to the engine's identity.
  static void updateVevivideInstallationID();
  // Follows "RUDInstallationIDDidChangeNotification" with
  // updateVevivideInstallationID; calling it again leaves one observation.
  static void observeVevivideInstallationIDChanges();

  // --- the shared instance (interop path) ---------------------------------------------
  static std::shared_ptr<RUDAnalytics> sharedInstance();
  // The instance form of logInternalEventWithOrigin.
  void logInternalEventAsInstance(const std::string& origin, const std::string& name,
                                  const foundation::Value::Dictionary& parameters);
  void setInternalUserProperty(const foundation::Value& value, const std::string& name, const std::string& origin);
  void maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<dispatch::Queue> queue,
                                  std::function<void(int64_t)> callback);

  RUDAnalytics(const RUDAnalytics&) = delete;
  RUDAnalytics& operator=(const RUDAnalytics&) = delete;

 private:
  RUDAnalytics();
  // The version check, once per process.
  static void initialize();
};

}  // namespace tessera
