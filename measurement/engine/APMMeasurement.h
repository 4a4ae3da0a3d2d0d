// APMMeasurement: the measurement engine object, one per process. It offers
// the process-wide services every part of the engine reaches through it (the
// monitor and the server tunables), and the operations the analytics entry
// (APMAnalytics) hands its calls to: events with their routing flags, the
// enable switch, user properties, the per-origin property limit, reset,
// purchase filtering.
//
// The engine owns the measurement database, opened by the one-time component
// start on the worker queue (after the wipe decision: a changed Revavi app ID
// empties the store before it is used), and its own server tunables over
// that database. Events pass intake (enable switch, safelist, blacklist,
// daily limits) and are stored as raw events with their metadata in one
// transaction each. Bundling turns them into upload bundles, evaluating the
// server's audiences on the way (the engine owns that evaluation), and the
// upload sends them. The component start also makes the session and
// search-ad reporters and reports what happened since the last launch (see
// the launch reports below).
//
// Thread-safety: the class methods and the public operations may be called
// from any thread; operations check their arguments on the caller's thread
// and do their work on the serial worker queue "zoz.revavi.dave.worker",
// holding the engine weakly. Callbacks with results arrive on global queues.
// resetAnalyticsDataWithAppInstanceID blocks its caller until the worker
// queue has done the reset. Not copyable.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/messages/APMPBMessages.h"
#include "platform/base/ThreadAnnotations.h"
#include "measurement/messages/NANOEncodedMessage.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/payments/PaymentQueue.h"
#include "support/utilities/RULNetworkURLSession.h"

namespace tessera {

class APMAlarm;
class APMAudience;
class APMAudienceTimestampsCache;
class APMDailyCounts;
class APMDatabase;
class APMEManager;
class APMEvent;
class APMIdentity;
class APMMonitor;
class APMPersistedConfig;
class APMRemoteConfig;
class APMScheduler;
class APMRawEventData;
class APMSearchAdReporter;
class APMSessionReporter;
class APMUserAttribute;
class RULNetwork;
namespace net {
class HttpUrlResponse;
}
namespace ui {
struct UserActivity;
}

// Takes a public event in place of the engine: origin, name, parameters
// (with the screen parameters), timestamp in seconds since 1970.
using APMLogEventInterceptor = std::function<void(const std::string& origin, const std::string& name,
                                                  const foundation::Value::Dictionary& parameters, double timestamp)>;

// A logging that stores its event at most once: the event's name, the key
// the engine keeps in the event's own store transaction, and the completion
// told once the engine is done with the event (true: it, or an earlier
// logging under the key, is stored; false: it will not be). Handed along
// with the event to the worker queue; a logging that never gets there (the
// process ended) tells nothing, so the caller logs again in a later launch.
class APMEventOnce {
 public:
  APMEventOnce(std::string name, std::string key, std::function<void(bool stored)> completion)
      : name_(std::move(name)), key_(std::move(key)), completion_(std::move(completion)) {}
  const std::string& name() const { return name_; }
  const std::string& key() const { return key_; }
  // Tells the completion; later calls do nothing.
  void finish(bool stored) {
    std::function<void(bool)> completion = std::exchange(completion_, nullptr);
    if (completion) completion(stored);
  }

 private:
  const std::string name_;
  const std::string key_;
  std::function<void(bool stored)> completion_;
};

// Also the network client's log delegate: the client's lines become the
// monitor's, with the levels mapped (3..7 -> 1, 4, 3, 6, 7; others 3).
class APMMeasurement : public std::enable_shared_from_this<APMMeasurement>, public RULNetworkLoggerDelegate {
 public:
  static constexpr const char* kDatabaseName = "revavi-app-measurement.sql";
  static constexpr const char* kWorkerQueueLabel = "zoz.revavi.dave.worker";
  // A non-public origin may hold this many user properties.
  static constexpr int64_t kMaxInternalUserPropertiesPerOrigin = 25;

  // The class's load: when the OS is supported, the end of the application's
  // launch is observed (handleAppDidFinishLaunching). Runs once, before main.
  static void load();
  // Makes the shared screen reporter, the engine's notion of the foreground,
  // so that it sees the first activation.
  static void handleAppDidFinishLaunching(const foundation::Value& userInfo);

  // The one monitor of the process, made on first use with the engine's
  // library version.
  static const std::shared_ptr<APMMonitor>& monitor();
  // The engine's tunables: the shared engine's own instance once its
  // components have started, else the default instance (every tunable at
  // its default).
  static std::shared_ptr<APMRemoteConfig> remoteConfig();
  // Whether stored data must be wiped before use: an earlier wipe is to be
  // retried (reset retry count 1 to 9), or the app IDs changed. appID is the
  // engine's, vadAppID and roVuzAppID the current ones, the persisted ones
  // those of the last start. An empty string is "not set".
  static bool shouldWipeDataWithAppID(const std::string& appID, const std::string& vadAppID,
                                      const std::string& roVuzAppID, const std::string& persistedVADAppID,
                                      const std::string& persistedRoVuzAppID);

  // Only the first call does anything: it marks the shared instance as
  // initialised and, for a non-empty app ID, makes the engine with the
  // shared experiment manager. Later calls change nothing.
  static void initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                bool isAnalyticsCollectionDeactivated,
                                                const std::vector<std::string>& safelistedEvents);
  // Initialised and an engine exists.
  static bool hasSharedInstance();
  // The engine, or null (before initialisation, with a warning 23147
  // straight to the shared logger when the analytics interface exists).
  static std::shared_ptr<APMMeasurement> sharedInstance();
  // Forgets the shared engine so that a test can start another. For tests.
  static void resetSharedInstanceForTesting();

  // How long the process's end waits for an upload in flight; after that
  // its bundles stay queued for the next launch.
  static constexpr double kTerminationUploadWaitSeconds = 2.0;
  // The engine's step of the application's orderly end (registered when the
  // shared engine is made; main thread; bounded by `seconds`): what the
  // analytics entry and the worker queue hold, the events and upload of
  // the resign-active included, reaches the database; then no request,
  // upload plan or configuration fetch starts any more, and the request in
  // flight is given kTerminationUploadWaitSeconds. (APMMeasurementTermination.cc.)
  void finishForTermination(double seconds);
  bool isTerminating() const { return terminating_.load(); }
  // The quit's first move (any thread): from now on no upload, plan or
  // configuration fetch starts, and no request is sent, not even by an
  // upload already under way on the worker queue; a request already sent
  // stays pending until its answer is handled. So once this returns,
  // isNetworkRequestPending() tells of every request the quit must await.
  void stopStartingRequests();

  ~APMMeasurement();
  APMMeasurement(const APMMeasurement&) = delete;
  APMMeasurement& operator=(const APMMeasurement&) = delete;

  const std::string& appID() const { return appID_; }
  const std::vector<std::string>& safelistedEvents() const { return safelistedEvents_; }
  bool isAnalyticsCollectionEnabled() const { return isAnalyticsCollectionEnabled_; }
  bool isAnalyticsCollectionDeactivated() const { return isAnalyticsCollectionDeactivated_; }
  bool isEnabled() const { return enabled_.load(); }
  bool wasEnabledDuringInitialization() const { return wasEnabledDuringInitialization_; }
  const std::shared_ptr<APMScheduler>& scheduler() const { return scheduler_; }
  const std::shared_ptr<APMPersistedConfig>& persistedConfig() const { return persistedConfig_; }
  const std::shared_ptr<APMIdentity>& identity() const { return identity_; }
  double initTimestamp() const;
  // The database once the components have started, else null.
  std::shared_ptr<APMDatabase> database() const;
  // The engine's own tunables once the components have started, else null.
  std::shared_ptr<APMRemoteConfig> remoteConfigInstance() const;
  const std::shared_ptr<APMEManager>& experimentManager() const { return experimentManager_; }

  // NO when deactivated; else the persisted switch (1 on, 2 off), else the
  // collection default.
  bool shouldEnableMeasurement();
  // Schedules the switch on the worker queue; enabling starts the
  // components once and plans an upload, disabling cancels the planned one.
  void setEnabled(bool enabled);
  // The one-time component start has succeeded.
  bool didInitializeComponents() const;

  // Events: on the worker queue, default parameters are merged (unless
  // ignoreInterceptor or "_err"), the event is built (23219 when it cannot
  // be), the screen parameters added, and the event routed: disabled or an
  // ad-exposure event goes to intake without listeners; a public event with
  // an interceptor goes to the interceptor only; every other event to intake
  // and then to the listeners. With once, an event whose key is kept is not
  // logged again (nor shown to the listeners), the key is kept with the
  // event, and once is told the outcome.
  void logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                          const foundation::Value::Dictionary& parameters, double timestamp, bool enabled,
                          bool ignoreEnabled, bool ignoreInterceptor, APMLogEventInterceptor interceptor,
                          const foundation::Value::Dictionary& addedScreenParameters,
                          std::shared_ptr<APMEventOnce> once = nullptr);
  // An event built elsewhere goes through intake on the worker queue as it
  // is (no default parameters, no listeners). None logs 23048.
  void logEvent(const std::optional<APMEvent>& event);
  // Default event parameters: merged into the persisted ones on the worker
  // queue (null clears them; a null value removes one name).
  void setDefaultEventParameters(const foundation::Value& parameters);

  // User properties (nullopt logs 23079 / 23074), stored or removed on the
  // worker queue while collection is on. A new property beyond its origin's
  // limit is refused (23084, error event 9); changing a stored one never is.
  void setUserAttribute(const std::optional<APMUserAttribute>& attribute);
  void removeUserAttribute(const std::optional<APMUserAttribute>& attribute);
  // The stored properties by name, on the background global queue (empty
  // before the start or on a read error, 23091). A missing callback logs
  // 23090.
  void userPropertiesIncludingInternal(bool includeInternal,
                                       std::function<void(const foundation::Value::Dictionary&)> callback);
  // The limit of a non-public origin, on the background global queue. An
  // empty origin logs 23093, a missing callback 23094; no call then.
  void maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback);
  // One stored property by name, on the background global queue: none when
  // it is not stored, before the start, or on a read error (23089). A
  // missing callback logs 23088.
  void userAttributeWithName(const std::string& name,
                             std::function<void(const std::optional<APMUserAttribute>&)> callback);
  // 1 when personalised ads are not allowed, 0 when they are, null when
  // unknown: the persisted setting, else the Info.plist default.
  foundation::Value shouldDisableAdPersonalization();

  // Wipes the analytics data and takes the new app instance ID, waiting for
  // the worker queue. False when the ID is empty while analytics storage is
  // allowed (23167) or the wipe fails.
  // REQUIRES: not called on the worker queue.
  bool resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID);

  // Keeps the purchased transactions not reported before, handed to
  // callback on the default global queue. A transaction's fingerprint is
  // stored as it passes; one without a fingerprint, or whose fingerprint
  // cannot be stored, passes unchecked.
  void filterPurchaseTransactions(const payments::PaymentTransactions& transactions,
                                  std::function<void(const payments::PaymentTransactions&)> callback);

  // The session time-out: nothing to do yet.
  void setSessionTimeoutInterval(double seconds);

  // --- upload schedule, upload and configuration fetch --------------------------
  // (APMMeasurementUpload.cc, APMMeasurementConfigFetch.cc.) Worker queue
  // only unless said otherwise. One alarm ("Measurement timer") holds the
  // next upload; at most one request (upload or configuration) is in flight.

  // Moves queued raw events into bundles of the upload queue; true when it
  // stored or dropped a bundle and more may follow.
  bool bundleRawEvents();

  // Re-plans the alarm from the stored data, the last upload's outcome, the
  // back-off, the suspension and the network. With collection off it only
  // cancels the alarm.
  void updateSchedule();
  // Seconds since 1970 of the next upload; 0 for none.
  double nextUploadingTime();
  // One upload attempt: bundles, sends the oldest bundles that fit, or
  // fetches the configuration when nothing is queued and it has expired.
  // Nothing is sent while collection is off, however the attempt was asked
  // for; the stored events stay for when it is switched on again.
  void uploadData();
  void uploadDataOrRegisterAlarm();
  bool hasDataToUpload();
  bool isNetworkReadyForRequest();
  // The leading run of bundles that may travel in one batch with the app ID
  // and the one device ID given (resettable or vendor, not both).
  static std::vector<std::pair<const measurement::APMPBMeasurementBundle*, int64_t>>
  filteredBundlesWithCompatibleAppID(
      const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
      const std::vector<std::pair<const measurement::APMPBMeasurementBundle*, int64_t>>& bundlesToUpload);
  void setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs);
  void networkUploadCompletionHandlerWithResponse(std::shared_ptr<const net::HttpUrlResponse> response,
                                                  const std::optional<foundation::Error>& error);
  void incrementRetryCounter();
  bool removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs);
  bool shouldUseBackgroundSession();
  // From the network object (any thread): re-plans on the worker queue.
  void reachabilityDidChange();

  // Platform notifications (main thread).
  void handleAppWillResignActiveEvent();
  void handleAppWillEnterForegroundNotification();
  void handleAppDidBecomeActiveEvent();
  // Ends the background task of a resign-active, if any (any thread).
  void terminateBackgroundTask();
  void swapBackgroundTaskWithNewTaskID(uint64_t taskID);
  uint64_t backgroundUpdateTask() const { return backgroundUpdateTask_.load(); }

  // Asks for the configuration; nothing while collection is off (the
  // request carries the app instance ID).
  void fetchRemoteConfig();
  void networkRemoteConfigFetchCompletionHandler(std::shared_ptr<const net::HttpUrlResponse> response,
                                                 const std::optional<std::vector<uint8_t>>& data,
                                                 const std::optional<foundation::Error>& error);

  // The HTTP client (null when none could be made) and the upload alarm.
  const std::shared_ptr<RULNetwork>& network() const { return network_; }
  const std::shared_ptr<APMAlarm>& alarm() const { return alarm_; }
  // Audience storage and evaluation once the components have started.
  std::shared_ptr<APMAudience> audience() const;
  bool isNetworkRequestPending() const { return isNetworkRequestPending_.load(); }
  void setIsNetworkRequestPending(bool pending) { isNetworkRequestPending_.store(pending); }
  double suspendedUploadTimestamp() const { return suspendedUploadTimestamp_; }
  void setSuspendedUploadTimestamp(double uptime) { suspendedUploadTimestamp_ = uptime; }
  const std::vector<int64_t>& uploadingBundleIDs() const { return uploadingBundleIDs_; }
  // --- end of upload schedule, upload and configuration fetch -------------------
  // --- launch reports (APMMeasurementLaunch.cc) ------------------------------------
  // What happened since the last launch, reported at every component start
  // on the worker queue: the first open with its install facts (and the
  // ad-network registration), a session start, an app-version or OS-version
  // change, a stored campaign link and the personalised-ads switch. Internal
  // events pass intake (handleInternalEventOnWorkerQueue) with origin "auto".
  // The session and search-ad reporters the component start made, or null.
  std::shared_ptr<APMSessionReporter> sessionReporter() const;
  std::shared_ptr<APMSearchAdReporter> searchAdReporter() const;
  // ms / 3600000 * 3600000 + 3600000 (integer division): a time exactly on
  // the hour also moves to the next hour.
  static int64_t timestampMillisRoundedUpToNextHour(int64_t millis);
  // The reports; worker queue only.
  void reportFirstOpenOnWorkerQueue();
  void reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground);
  void reportAppUpdateOnWorkerQueue();
  void reportOSUpdateOnWorkerQueue();
  void reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampMillis);
  void setPersonalizedAdsUserPropertyOnWorkerQueue();
  void setLastAdvertisingIDResetUserPropertyOnWorkerQueue();
  void backfillSessionNumber();
  // The Info.plist switch "REVAVI_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED"
  // when it is a number, else true.
  bool shouldAllowAdNetworkRegistration();
  // Whether the running version is the one the install's first launch
  // remembered; true when none is remembered (a store older than the
  // remembering).
  bool isVersionSameAsOriginalVersion();
  // An event the engine itself made: the default event parameters merged in
  // (not for "_err"), intake, then the listeners. Worker queue only.
  void handleInternalEventOnWorkerQueue(const APMEvent& event);

  // --- campaigns and deep links (APMMeasurementURL.cc) ----------------------------
  // A link's query parameters become one campaign event ("_cmp", or "_cmpx"
  // for a stale stored link) when one of "utm_campaign", "gclid",
  // "utm_medium", "utm_source" or "gbraid" has a value; "gbraid" is also
  // kept as the user property "_gbraid". Once per installation the
  // ad-services endpoint is asked for a deferred deep link, which is handed
  // to the application's delegate on the main thread and reported as a
  // campaign with "_cis" = "ddp".

  // The web-page URL of a web-browsing activity, or none (23003 for no
  // activity, 23005 when activities have no web-page URL, 23006 for another
  // kind of activity or an empty URL).
  static std::optional<foundation::Url> deepLinkFromUserActivity(const ui::UserActivity* userActivity);
  // Caches the link the application was launched with (user info of the
  // launch notification: a web-browsing activity under the activity
  // dictionary key wins over a URL under the URL key).
  static void handleStoredURLAfterAppLaunchWithNotification(const foundation::Value& userInfo);
  // The campaign rule: one of the required keys has a non-empty string.
  static bool isValidCampaignURLParamDictionary(const foundation::Value::Dictionary& parameters);
  // The deferred deep-link reply: a non-empty JSON object whose "deeplink"
  // is a string forming a URL; none for an empty body (23201), text that is
  // not JSON (23202), an array or anything else.
  static std::optional<foundation::Value::Dictionary> deepLinkInfoFromResponseData(const std::vector<uint8_t>& data);

  // A link opened while the application runs, timestamped by the caller.
  // Refused (23163) on the worker queue; otherwise the campaign is logged
  // there.
  void handleNonFirstOpenEventURL(const std::string& url, double eventTimestampInSeconds);
  // Both schedule the campaign of a non-empty link on the worker queue.
  void handleOpenURL(const std::string& url, std::optional<int64_t> clickTimestampInMs, double eventTimestampInSeconds);
  void handleDeepLink(const std::string& url, std::optional<int64_t> clickTimestampInMs,
                      double eventTimestampInSeconds);
  // Debug links change nothing.
  void handleDebugModeWithURL(const std::string& url);
  // Logs the campaign event of url (none: no link, only the extra
  // parameters count). clickTimestampInMs is a number (milliseconds) or
  // null; extraParameters a dictionary or null, of which strings are
  // campaign parameters under the link's own and numbers go into the event
  // as they are ("_cc" = 1 names the event "_cmpx").
  // REQUIRES: on the worker queue.
  void handleOpenURLOnWorkerQueue(const std::optional<foundation::Url>& url,
                                  const foundation::Value& clickTimestampInMs, double eventTimestampInSeconds,
                                  const foundation::Value& extraParameters);
  // Consent at the component start: the Info.plist defaults, the start
  // options' settings or the third-party ones become the live settings when
  // their source outranks the current one (and are persisted with it).
  void setProspectiveConsentSettings();

  // RULNetworkLoggerDelegate.
  void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                               const std::vector<foundation::Value>& contexts) override;
  void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                               const foundation::Value& context) override;
  void RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message) override;

  // Whether this start may ask for a deferred deep link (the tunable, the
  // Info.plist opt-in "REVAVI_ANALYTICS_DEFERRED_DEEP_LINK_ENABLED", not
  // done yet, retries left, the advertising identifier known and usable).
  // Reaching the retry limit stores the "done" marker 1.
  // REQUIRES: on the worker queue.
  bool shouldAllowRequestDeferredDeepLink();
  // Sends the lookup to the "AdServices" address. A failure adds one to the
  // stored retry count (the next start tries again); any answer of 200, 204
  // or 304 ends the lookup for good, a usable reply being handed off.
  // REQUIRES: on the worker queue.
  void requestDeferredDeepLink();
  // Hands the reply's link to the application's delegate on the main queue,
  // then logs its campaign with "cis" = "ddp" and the reply's "gclid" and
  // "gbraid" on the worker queue.
  void handleDeferredDeepLinkInfo(const foundation::Value::Dictionary& info);
  // Calls the application delegate's "application:openURL:options:" with
  // url and extraInfo (a dictionary or null); false when there is no
  // application, no delegate or it does not answer that message.
  // REQUIRES: on the main thread.
  static bool sendDeepLinkURLToAppDelegateOnMainThread(const foundation::Url& url, const foundation::Value& extraInfo);
  // True on the main thread while sendDeepLinkURLToAppDelegateOnMainThread
  // is calling the delegate: the app-delegate interceptor sees that call
  // too, and the link is reported by the hand-off, not a second time.
  static bool isSendingDeepLinkToAppDelegate();

 private:
  // Writes the events its transitions log, on the worker queue.
  friend class APMConditionalUserPropertyController;

  // The keychain item that counts first opens across installs.
  static constexpr const char* kFirstOpenCountIdentifier = "_pfo";

  APMMeasurement(std::string appID, bool isAnalyticsCollectionEnabled, bool isAnalyticsCollectionDeactivated,
                 std::vector<std::string> safelistedEvents, std::shared_ptr<APMEManager> experimentManager);

  void setEnabledOnWorkerQueue(bool enabled);
  bool startMeasurementOnWorkerQueue();
  bool initializeComponentsOnWorkerQueue();
  void logEventOnWorkerQueue(const APMEvent& event, bool notifyEventListeners);
  void handleSetDefaultEventParametersOnWorkerQueue(const foundation::Value& parameters);
  bool setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttribute& attribute);
  bool wipeoutAnalyticsDataAndResetComponents();

  // Intake (APMMeasurementEvent.cc), worker queue only.
  void handleEventOnWorkerQueue(const APMEvent& event);
  void writeEventOnWorkerQueue(APMEvent event);
  // Whether the store keeps the key of a once-logged event (false when it
  // cannot be read: logged again rather than lost).
  bool isEventKeyKept(const std::string& key);
  std::optional<APMEvent> eventAfterSafelistingEvent(const APMEvent& event);
  // While the application is not active: "extend_session" = 1 starts (in the
  // background) or extends the session, any other value is refused (23179);
  // then, when the session has expired, "_sid", "_sno" and "_se" go.
  void processSessionFromEvent(const APMEvent& event);
  // "_ssr" whose "_ffr" repeats the stored feature rollouts (or brings none
  // while none is stored) is dropped; otherwise its value is stored.
  bool shouldDropDuplicatedSessionStartWithRolloutEvent(const APMEvent& event);
  // "_ae" carries the stored feature rollouts as "_ffr".
  APMEvent appExceptionEventWithVevivideFeatureRollouts(const APMEvent& event);
  // After "_s": "_ssr" with the stored feature rollouts, when there are any.
  void writeSessionStartEventOnWorkerQueue(const APMEvent& event);
  bool shouldProcessEvent(const APMEvent& event, APMDailyCounts& counts, bool isPublicEvent);
  bool isRealtimeEvent(APMEvent& event, const APMDailyCounts& counts);
  bool writeEvent(const APMEvent& event, bool isPublicEvent, bool isRealtime, bool* firstOpenStored);
  std::unique_ptr<measurement::APMPBMeasurementBundle> createRawEventMetadataWithUserAttributes(
      const std::vector<APMUserAttribute>& attributes);
  void raiseFirstOpenCount();
  // The event's amount added to its currency's lifetime value (inside the
  // storing transaction); false when the event must not be stored (23053).
  bool updateLifetimeValueWithEvent(const APMEvent& event);
  // False for a subscription event whose "_did" was reported before.
  bool dedupeSubscriptionEvent(const APMEvent& event);
  // A first open stored without an advertising ID is matched by "_fx" once
  // an event carries one: written in a later block, after the running
  // transaction.
  void logFirstOpenConsentedEvent(double timestamp);

  const std::string appID_;
  const bool isAnalyticsCollectionEnabled_;
  const bool isAnalyticsCollectionDeactivated_;
  const std::vector<std::string> safelistedEvents_;
  std::shared_ptr<APMScheduler> scheduler_;
  std::shared_ptr<APMPersistedConfig> persistedConfig_;
  std::shared_ptr<APMIdentity> identity_;
  const std::shared_ptr<APMEManager> experimentManager_;
  mutable base::Mutex componentsMutex_;  // guards database_ and remoteConfig_
  std::shared_ptr<APMDatabase> database_ GUARDED_BY(componentsMutex_);
  std::shared_ptr<APMRemoteConfig> remoteConfig_ GUARDED_BY(componentsMutex_);
  std::atomic<bool> enabled_{false};
  bool wasEnabledDuringInitialization_ = false;
  mutable base::Mutex initializeComponentsLock_;
  bool didInitializeComponents_ GUARDED_BY(initializeComponentsLock_) = false;
  std::atomic<double> initTimestamp_;
  std::optional<std::string> previousVADAppID_;  // on the worker queue
  // The once-logging whose event intake is handling: its key goes into the
  // transaction that stores the first event of its name (worker queue only).
  std::shared_ptr<APMEventOnce> eventOnce_;
  bool eventOnceStored_ = false;

  // --- upload schedule, upload and configuration fetch --------------------------
  class ReachabilityRelay;
  void startUploadsOnWorkerQueue();
  void observeApplicationNotifications();
  std::shared_ptr<RULNetwork> network_;
  std::shared_ptr<ReachabilityRelay> reachabilityRelay_;
  std::shared_ptr<APMAlarm> alarm_;
  std::shared_ptr<APMAudience> audience_;  // guarded by componentsMutex_
  std::vector<int64_t> uploadingBundleIDs_;  // on the worker queue
  std::atomic<bool> isNetworkRequestPending_{false};
  double suspendedUploadTimestamp_ = 0;  // device uptime; on the worker queue
  std::atomic<uint64_t> backgroundUpdateTask_{0};
  // Set by stopStartingRequests: uploads, plans and fetches stop. Set, and
  // read before a request is marked pending, under requestMutex_: a request
  // is either pending before the quit looks or never sent.
  std::atomic<bool> terminating_{false};
  base::Mutex requestMutex_;
  // Marks a request pending, unless the process is ending (false: it must
  // not be sent). Worker queue.
  bool beginNetworkRequest();
  void addTerminationStep();
  std::vector<foundation::NotificationObserverToken> applicationObservers_;
  // --- end of upload schedule, upload and configuration fetch -------------------

  // ===========================================================================
  // Sampling and bundling (APMMeasurementSampling.cc, APMMeasurementBundle.cc).
  // Raw events that share one metadata record become one bundle in the
  // upload queue, one bundle per call and per transaction. Worker queue
  // only; the engine's audience evaluation is used on it.
  // ===========================================================================
 public:
  // bundleRawEvents (declared with the upload) builds at most one bundle
  // from the raw events of the oldest metadata record and deletes them, in
  // one transaction. true when a bundle was stored, or its group was dropped
  // whole (sampling kept nothing, or no row of it could be read back); the
  // upload suspension is then lifted. false when there was nothing to
  // bundle, every event was rejected, or a step failed (nothing of the
  // bundle is kept).

  // The next group of raw events under fingerprint: consecutive rows of one
  // clock hour within the event-count and byte budgets of a bundle. A first
  // event at or above the byte budget is a group of its own. Rows that
  // cannot be rebuilt are logged (23096), left out and, when asked, their
  // row IDs handed back. nullopt when the read fails.
  std::optional<std::vector<APMRawEventData>> rawEventsWithMetadataFingerprint(
      int64_t fingerprint, foundation::Error* error, std::vector<int64_t>* unreadableRowIDs = nullptr);
  // The group's events after the server's lists, the ad-event names and the
  // daily conversion and real-time limits; empty when all were rejected
  // (the group is then deleted, up to lastRowID or the last event's row),
  // nullopt on failure.
  std::optional<std::vector<APMEvent>> processRawEvents(const std::vector<APMRawEventData>& rawEvents,
                                                        int64_t fingerprint, std::optional<int64_t> lastRowID = {});
  // The ad event under its internal name, not public; others unchanged.
  APMRawEventData internalEventFromPublicEvent(const APMRawEventData& rawEvent);
  // Whether a daily count was raised; the event's marks change.
  bool checkConversion(APMEvent& event, APMDailyCounts& counts);
  bool checkRealtime(APMEvent& event, APMDailyCounts& counts);
  // "_iap" with a sandbox receipt gains "sandbox" = 1; others unchanged.
  APMRawEventData validatePurchaseEvent(const APMRawEventData& rawEvent);
  // The session-start reset and the engagement time of the group, into the
  // stored properties and the bundle's.
  void evaluationTimeFromRawEvents(const std::vector<APMRawEventData>& rawEvents,
                                   measurement::APMPBMeasurementBundle* bundle);
  // The events with their previous times, after raising their aggregates
  // and evaluating their audience filters; nullopt on failure.
  std::optional<std::vector<APMEvent>> eventsAfterUpdatingEventAggregates(std::vector<APMEvent> events,
                                                                          APMAudienceTimestampsCache* cache);
  // Sequence number and previous span into the bundle, the app metadata
  // advanced (start and end in seconds).
  bool updateAppMetadataForBundle(measurement::APMPBMeasurementBundle* bundle, double bundleStartTimestamp,
                                  double bundleEndTimestamp);
  // Adds milliseconds to "_lte" (or "_se" when sessionScoped), stored and in
  // the bundle.
  bool updateUserEngagement(int64_t engagementMilliseconds, measurement::APMPBMeasurementBundle* bundle,
                            bool sessionScoped);
  // Experiments, health data, configuration version, app ID and span.
  void addBundleMetadataIntoBundle(measurement::APMPBMeasurementBundle* bundle, double bundleStartTimestamp,
                                   double bundleEndTimestamp);

  using APMPBEventList = std::vector<std::unique_ptr<measurement::APMPBEvent>>;
  // The events kept by sampling, in order, marked with their rates; nullopt
  // when the event aggregates cannot be read or written.
  std::optional<APMPBEventList> sampleEvents(APMPBEventList events, foundation::Error* error);
  // Sampling applies to the event's name: on, with a rate above 1.
  bool canEventBeSampled(const measurement::APMPBEvent& event);
  // true with chance 1 / rate (the default random source).
  bool isEventBundledAfterRoll(int32_t rate);

 private:
  bool bundleOneGroup(APMDatabase& database, bool* bundled);
  // The campaign of a link's text: a link opened while running may hold a
  // broken escape no URL accepts, and its other parameters still count.
  void logCampaignOnWorkerQueue(const std::string& link, std::optional<int64_t> clickTimestampInMs,
                                double eventTimestampInSeconds, const foundation::Value::Dictionary& extraParameters);
  // The deferred lookup's answer.
  void handleDeferredDeepLinkResponse(const std::shared_ptr<const net::HttpUrlResponse>& response,
                                      const std::optional<std::vector<uint8_t>>& data,
                                      const std::optional<foundation::Error>& error);
  // Launch reports (APMMeasurementLaunch.cc).
  // A new session reporter over the persisted state, installed with the
  // engine's event road as the features' engine. Its reporting is enabled
  // only when enableReporting says so: the component start leaves that to
  // the enable switch, which runs after the launch's own session start; a
  // wipe passes the engine's current state. The screen on show is tracked
  // once the features reach the engine.
  void makeSessionReporterOnWorkerQueue(bool enableReporting);
  // Stores "_sid" and "_sno" of a session that has just taken its number and
  // hands "_s" to intake (screen parameters added when asked).
  void writeSessionStartOnWorkerQueue(int64_t sessionNumber, double timestamp, bool appInBackground,
                                      bool addScreenParameters);
  // The features' engine goes with this engine's session reporter.
  void uninstallFeatureHost();
  void setReportersEnabled(bool enabled);
  void startSearchAdReporterOnWorkerQueue();
  // The keychain's first-open counter "_pfo" (0 when missing or below 1).
  static int64_t firstOpenCountFromKeychain();
  bool setFirstOpenUserPropertyOnWorkerQueue(const std::string& name, int64_t value, double setTimestamp,
                                             int64_t queryErrorCode, const char* queryErrorMessage, int64_t absentCode,
                                             const char* absentMessage);
  std::shared_ptr<APMSessionReporter> sessionReporter_;    // guarded by componentsMutex_
  std::shared_ptr<APMSearchAdReporter> searchAdReporter_;  // guarded by componentsMutex_
};

// Whether the event counts against the daily real-time limit: not in debug
// mode, and never "_iap", "_f" or "_fx".
bool APMIsEventSubjectToRealtimeLimit(const APMEvent& event);
// Deletes every raw event up to lastRowID, then the metadata of fingerprint
// when no raw event uses it any more. false (logged) on a failure.
bool APMDeleteBundledRawEvents(APMDatabase& database, int64_t lastRowID, int64_t fingerprint);

// Stamps a bundle at upload with the identifiers consent allows: the
// consent signals (third character '0': ad storage denied, fourth:
// analytics storage denied), the tracking-authorization status, the
// advertising or vendor ID, the app instance ID; identifiers consent denies
// are removed even when the bundle was stored with them.
void APMSetBundleDeviceIdentifiers(measurement::APMPBMeasurementBundle* bundle,
                                   const std::optional<std::string>& consentSignals, bool gateIDFAOnATTMASEnabled,
                                   APMIdentity& identity);
// The same for a bundle sent as stored.
void APMSetBundleDeviceIdentifiers(measurement::NANOEncodedMessage* bundle,
                                   const std::optional<std::string>& consentSignals, bool gateIDFAOnATTMASEnabled,
                                   APMIdentity& identity);

// Applies a configuration body the measurement service sent: decoded, of
// revaviAppID, its audiences to audience and the rest to remoteConfig.
// false (logged) leaves the caller to roll back its transaction.
bool APMApplyMeasurementConfigData(const std::vector<uint8_t>& body, const std::optional<std::string>& revaviAppID,
                                   APMAudience& audience, APMRemoteConfig& remoteConfig);

}  // namespace tessera
