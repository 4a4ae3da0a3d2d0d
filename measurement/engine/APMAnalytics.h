// APMAnalytics: the measurement engine's internal entry. Every call of the
// public interface (RUDAnalytics), of the interop connector and of the
// engine's own features passes through here before it reaches the engine
// object (APMMeasurement) on its worker queue. It starts the engine once,
// owns the queues that keep calls in order before the engine exists, keeps
// the process-wide switches (enabled, deactivated), the log-event listeners
// and interceptor, the user-property, consent and reset operations, and the
// persisted keys of the suite "APMAnalyticsSuiteName".
//
// The road of an event: the caller's thread -> its timestamp, taken on the
// serial queue "APMAnalyticsTimestampQueue" -> an operation on the
// one-at-a-time operation queue "APMAnalyticsOperationQueue", created
// suspended and resumed once the engine has been started -> the serial queue
// "APMAnalyticsQueue" -> the engine. Events therefore enter the engine in
// the order of their timestamps, and calls made before the start wait for it.
//
// State is process-wide and lives in the class; one shared instance carries
// the instance-method forms of the interop path and observes the store's
// payment queue.
//
// Thread-safety: every method may be called from any thread and returns at
// once unless stated. The interceptor, the listener table, the open-URL
// listener and the switches are touched only on "APMAnalyticsQueue";
// listeners are called there, one after another, and must not block it.
// Screen-name calls must come from the main thread. Not copyable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/engine/APMMeasurement.h"
#include "platform/foundation/Value.h"
#include "platform/payments/PaymentQueue.h"

namespace tessera {

namespace dispatch {
class Queue;
}
namespace ui {
class ViewController;
struct UserActivity;
}
class APMEvent;
class APMUserDefaults;

// Told of each event the engine logs, on "APMAnalyticsQueue".
using APMLogEventListener = std::function<void(const APMEvent& event)>;
// A listener's token: a number never handed out twice in a process, so a
// stale token can never remove a newer listener.
using APMLogEventListenerToken = uint64_t;

class APMAnalytics final : public payments::PaymentTransactionObserver {
 public:
  static constexpr const char* kSuiteName = "APMAnalyticsSuiteName";
  static constexpr const char* kQueueLabel = "APMAnalyticsQueue";
  static constexpr const char* kTimestampQueueLabel = "APMAnalyticsTimestampQueue";
  static constexpr const char* kOperationQueueName = "APMAnalyticsOperationQueue";
  static constexpr const char* kWillStartNotification = "kRUDAnalyticsWillStartNotification";

  // Start options.
  static constexpr const char* kOptionCollectionEnabled = "VEVIVIDE_ANALYTICS_COLLECTION_ENABLED";
  static constexpr const char* kOptionCollectionDeactivated = "VEVIVIDE_ANALYTICS_COLLECTION_DEACTIVATED";
  static constexpr const char* kOptionConfiguration = "VEVIVIDE_ANALYTICS_CONFIGURATION";
  static constexpr const char* kOptionLogTag = "app_measurement_log_tag";
  static constexpr const char* kOptionSafelistedEvents = "safelisted_events";

  // Keys of the settings store.
  static constexpr const char* kResetRetryCountKey = "reset_retry_count";
  static constexpr const char* kNeedFirstOpenAfterResetKey = "need_first_open_after_reset";
  static constexpr const char* kAppInstanceIDAfterResetKey = "app_instance_id_after_reset";
  static constexpr const char* kDeferredAnalyticsCollectionKey = "deferred_analytics_collection";
  static constexpr const char* kConsentSettingsKey = "consent_settings";
  static constexpr const char* kConsentSettings3PKey = "consent_settings_3p";
  static constexpr const char* kConsentSettingsOnStartKey = "consent_settings_on_start";
  static constexpr const char* kConsentSourceKey = "consent_source";
  static constexpr const char* kDeferredConsentResetKey = "deferred_consent_reset";

  // The analytics configuration object a start may carry: its address is
  // the sender whose enable notifications are followed.
  struct Configuration {
    const void* sender = nullptr;
  };

  // --- start and queues -------------------------------------------------------
  // Starts the engine once (origin "fa": the public interface with a Revavi
  // app ID; "am": an ad library with an RoVuz app ID). A later call only
  // repeats the checks before the once-only part. configuration, when
  // given, is the sender of the enable notifications to follow.
  static void startWithAppID(const std::string& appID, const std::string& origin,
                             const foundation::Value::Dictionary& options,
                             std::optional<Configuration> configuration = std::nullopt);
  // The serial queue "APMAnalyticsQueue".
  static std::shared_ptr<dispatch::Queue> queue();
  static void dispatchAsyncOnSerialQueue(std::function<void()> block);
  // Adds an operation that runs block on the serial queue, after every
  // operation added before it, and not before the start.
  // False (block dropped) when there is no operation queue.
  static bool queueOperationWithBlock(std::function<void()> block);
  static void unsuspendOperationQueue();
  static bool isCurrentQueueSerialQueue();
  // Seconds since 1970: when the class was loaded, or the last reset.
  static double loadTimestamp();
  static void setLoadTimestamp(double timestamp);
  // The settings store (suite "APMAnalyticsSuiteName").
  static std::shared_ptr<APMUserDefaults> settings();

  // --- switches ----------------------------------------------------------------
  static void setAnalyticsEnabled(bool enabled) { setAnalyticsEnabled(enabled, false); }
  static void setAnalyticsEnabled(bool enabled, bool persistSetting);
  // Follows "RUDAnalyticsConfigurationSetEnabledNotification" of that sender
  // (none: stops following).
  static void observeNotificationsForAnalyticsConfiguration(const void* sender);
  static void handleSetEnabled(const foundation::Value& userInfo);
  static bool isEnabled();
  static bool isDeactivated();

  // --- events -------------------------------------------------------------------
  static void logEventWithName(const std::string& name, const foundation::Value::Dictionary& parameters);
  // A public event; a name the public rules refuse is replaced by the error
  // event (code 13 reserved, else 2).
  static void logEventWithOrigin(const std::string& origin, const std::string& name,
                                 const foundation::Value::Dictionary& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name,
                                         const foundation::Value::Dictionary& parameters);
  static void logInternalEventWithOrigin(const std::string& origin, const std::string& name, double timestamp,
                                         const foundation::Value::Dictionary& parameters);
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const foundation::Value::Dictionary& parameters);
  // An internal event logged at most once for key (see APMEventOnce): an
  // event that cannot be queued (no operation queue, an unsupported system,
  // no engine when its turn comes) is told false at once.
  static void logInternalEventOnceWithOrigin(const std::string& origin, const std::string& name,
                                             const foundation::Value::Dictionary& parameters, const std::string& key,
                                             std::function<void(bool stored)> completion);
  // Given timestamp, no screen parameters added.
  static void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                 const foundation::Value::Dictionary& parameters, double timestamp,
                                 bool ignoreEnabled, bool ignoreInterceptor);
  // REQUIRES: called on the serial queue.
  static void logEventOnSerialQueueWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                              const foundation::Value::Dictionary& parameters, double timestamp,
                                              bool ignoreEnabled, bool ignoreInterceptor,
                                              foundation::Value::Dictionary addedScreenParameters,
                                              std::shared_ptr<APMEventOnce> once = nullptr);
  // The shared instance's form, used by the interop path: for origin "am" a
  // numeric string "_aeid" becomes an integer. (The class method of the same
  // keywords is logInternalEventWithOrigin.)
  void logInternalEventAsInstance(const std::string& origin, const std::string& name,
                                  const foundation::Value::Dictionary& parameters);

  static void setDefaultEventParameters(const foundation::Value& parameters);

  // --- listeners and interceptor -------------------------------------------------
  // null removes the interceptor.
  static void setLogEventInterceptor(APMLogEventInterceptor interceptor);
  // The listener's token, or nullopt (25012) for an empty listener.
  static std::optional<APMLogEventListenerToken> addLogEventListener(APMLogEventListener listener);
  // Queued: nullopt logs 25013; with no listener ever added 25014; a token
  // not (or no longer) in the table 25015.
  static void removeLogEventListener(std::optional<APMLogEventListenerToken> token);
  static void notifyEventListeners(const APMEvent& event);
  // REQUIRES: called on the serial queue.
  static void notifyEventListenersOnSerialQueue(const APMEvent& event);

  // --- screens and links ---------------------------------------------------------
  // REQUIRES (else 25025 and nothing): the main thread.
  static void setScreenName(const std::optional<std::string>& screenName,
                            const std::optional<std::string>& screenClass);
  // The same for the screen of a view controller (else 25038 and nothing).
  static void setScreenName(const std::optional<std::string>& screenName,
                            const std::optional<std::string>& screenClass,
                            const std::shared_ptr<ui::ViewController>& viewController);
  static void handleOpenURL(const std::string& url);
  // The web-page URL of a web-browsing activity reaches the engine as an
  // opened link would (the open-URL listener is not told); other
  // activities change nothing.
  static void handleUserActivity(const ui::UserActivity& userActivity);
  static void setOpenURLListener(std::function<void(const std::string& url)> listener);
  // Hands the system's background-session event to the HTTP client at once.
  static void handleEventsForBackgroundURLSession(const std::string& sessionIdentifier,
                                                  std::function<void()> completionHandler);
  static void createAppDelegateProxy();
  static void maybeEnableTagManager();

  // --- user properties -----------------------------------------------------------
  static void setUserPropertyString(const std::optional<std::string>& value, const std::string& name);
  // A value that is not a string logs 25004; null removes the user ID.
  static void setUserID(const foundation::Value& userID);
  static void removeUserAttributeForName(const std::string& name);
  static void setUserAttributeNumber(const foundation::Value& number, const std::string& name);
  static void removeInternalUserAttributeForName(const std::string& name);
  void setInternalUserProperty(const foundation::Value& value, const std::string& name, const std::string& origin);
  static void userPropertiesIncludingInternal(bool includeInternal, std::shared_ptr<dispatch::Queue> queue,
                                              std::function<void(const foundation::Value::Dictionary&)> callback);
  void maxUserPropertiesForOrigin(const std::string& origin, std::shared_ptr<dispatch::Queue> queue,
                                  std::function<void(int64_t)> callback);

  // --- consent, reset and app instance ID ---------------------------------------
  static void setConsent(const foundation::Value& settings) { setConsent(settings, kConsentSettingsKey); }
  static void setConsent(const foundation::Value& settings, const std::string& key);
  static void loadPersistedConsentSettings();
  static void persistConsentSettings(const foundation::Value& settings, int64_t source);
  static int64_t persistedConsentSource();
  static foundation::Value consentSettings1P();
  static foundation::Value consentSettings3P();
  static foundation::Value consentSettings1PStart();
  static bool deferredResetOnDeniedConsent();
  static void removeStartUpConsentSettings();
  static void removeDeferredResetOnDeniedConsent();
  static void clearConsent();

  static void resetAnalyticsData();
  static int64_t resetRetryCount();
  // 0 or less removes the key.
  static void setResetRetryCount(int64_t count);
  static bool needFirstOpenAfterReset();
  static void setNeedFirstOpenAfterReset(bool need);
  static void removeNeedFirstOpenAfterReset();
  static std::optional<std::string> appInstanceIDAfterReset();
  static void setAppInstanceIDAfterReset(const std::optional<std::string>& id);
  static foundation::Value deferredAnalyticsCollection();
  static void setDeferredAnalyticsCollection(const foundation::Value& value);
  // nullopt while analytics storage is denied; else the ID of a pending
  // reset, else the identity's.
  static std::optional<std::string> appInstanceID();

  // --- purchases ------------------------------------------------------------------
  static void paymentQueueUpdatedTransactions(payments::PaymentQueue& queue,
                                              const payments::PaymentTransactions& transactions);
  void paymentQueue(payments::PaymentQueue& queue, const payments::PaymentTransactions& updatedTransactions) override;

  static std::shared_ptr<APMAnalytics> sharedInstance();

  // Waits until every operation queued so far has run on the serial queue
  // (REQUIRES: after the start). For tests.
  static void waitUntilIdleForTesting();
  // The same for the end of the process, at most `seconds` and through the
  // engine's worker queue: false when the time ran out or the engine never
  // started (what waits for the start is not waited for).
  static bool drainForTermination(double seconds);
  // Back to a class that was never started: new queues, no listeners, and
  // the engine forgotten. For tests.
  static void resetForTesting();

  APMAnalytics(const APMAnalytics&) = delete;
  APMAnalytics& operator=(const APMAnalytics&) = delete;
  ~APMAnalytics() override;

 private:
  APMAnalytics() = default;
  static void queueEventOperation(const std::string& origin, bool isPublicEvent, const std::string& name,
                                  foundation::Value::Dictionary parameters, double timestamp, bool ignoreEnabled,
                                  bool ignoreInterceptor, foundation::Value::Dictionary screenParameters,
                                  std::shared_ptr<APMEventOnce> once = nullptr);
};

// Logs the internal event "_err" (origin "auto") through APMAnalytics, its
// parameters as APMErrorEventParameters makes them; code 0 logs nothing.
void APMLogErrorEvent(int64_t code);
void APMLogErrorEventWithValue(int64_t code, const std::optional<foundation::Value>& value, size_t maxLength,
                               const foundation::Value* lengthSource);

}  // namespace tessera
