// The engine's upload schedule and upload: when the next upload runs, the
// upload itself (bundle, take the oldest bundles that fit, stamp them with the
// identifiers consent allows, send them as one batch), the answer, and the
// background task that lets a last upload finish after the application
// leaves the foreground.
#include <cmath>
#include <limits>

#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAudience.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
#include "platform/base/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "support/utilities/RULNetwork.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {

namespace {

using measurement::APMPBMeasurementBundle;

// Times and delays below use 0 for "none" and are compared with this margin instead of with ==.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// How long uploads wait, in seconds of uptime, after sent bundles could not
// be deleted (or a configuration time not stored).
constexpr double kUploadSuspensionSeconds = 3600;

// Bundle slots stamped at upload.
constexpr int32_t kSlotUploadTimestamp = 3;
constexpr int32_t kSlotAppID = 14;
constexpr int32_t kSlotUploadLibraryVersion = 18;
constexpr int32_t kSlotResettableDeviceID = 19;
constexpr int32_t kSlotVendorDeviceID = 20;
constexpr int32_t kSlotAppInstanceID = 22;
constexpr int32_t kSlotChecksum = 38;
constexpr int32_t kSlotConsentSignals = 40;
constexpr int32_t kSlotTrackingConsentStatus = 41;
// The batch's bundles field.
constexpr uint32_t kBatchBundlesTag = 1;

// The suspension is measured in uptime, not wall time, so a user who changes the clock neither
// shortens nor lengthens it.
double uptime() { return base::Clock::current()->uptime(); }

// An absent slot, or one that does not hold a string, reads as an empty string. Callers therefore
// treat empty as "no identifier".
template <class Bundle>
std::string stringSlot(const Bundle* bundle, int32_t slot) {
  foundation::Value value = measurement::NANOGetString(bundle, slot);
  return value.isString() ? value.asString() : std::string();
}

// Takes the longest run from the front of the list that belongs together and stops at the first
// bundle that does not fit, instead of skipping it, so bundles leave in stored order. With app IDs
// A, A, B, A only the first two are taken; the last A waits for a later upload. The first bundle
// is taken without a check, so a non-empty list gives a non-empty batch. As a template it serves
// both decoded bundles and bundles held as encoded bytes.
template <class Bundle>
std::vector<std::pair<Bundle*, int64_t>> compatibleBundles(const std::string& appID,
                                                           const std::string& resettableDeviceID,
                                                           const std::string& vendorDeviceID,
                                                           const std::vector<std::pair<Bundle*, int64_t>>& bundles) {
  std::vector<std::pair<Bundle*, int64_t>> batch;
  // Only one kind of device identifier can be the filter. With both given, the result is an empty
  // batch.
  if (!resettableDeviceID.empty() && !vendorDeviceID.empty()) {
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 23042,
                                   "Bundle filter must not specify both resettableDeviceID and vendorDeviceID");
    return batch;
  }
  // With neither identifier given, this picks the vendor slot, but deviceID is then empty and the
  // device check in the loop is skipped.
  const int32_t deviceSlot = !resettableDeviceID.empty() ? kSlotResettableDeviceID : kSlotVendorDeviceID;
  const std::string& deviceID = !resettableDeviceID.empty() ? resettableDeviceID : vendorDeviceID;
  for (const auto& entry : bundles) {
    const bool first = batch.empty();
    if (!first) {
      if (stringSlot(entry.first, kSlotAppID) != appID) break;
      if (!deviceID.empty()) {
        const std::string own = stringSlot(entry.first, deviceSlot);
        // A bundle without an identifier of this kind fits any device. With deviceID "V1", bundles
        // carrying "", "V1", "V2" give a batch of the first two.
        if (!own.empty() && own != deviceID) break;
      }
    }
    batch.push_back(entry);
  }
  return batch;
}

// Works in two passes: identifiers are first filled in where they are missing and permitted, then
// whatever the consent signals deny is cleared. Bundles stamped earlier go through the same pass,
// so the consent known at this moment decides what they carry.
template <class Bundle>
void setDeviceIdentifiers(Bundle* bundle, const std::optional<std::string>& consentSignals,
                          bool gateIDFAOnATTMASEnabled, APMIdentity& identity) {
  if (!bundle) return;
  bool adStorageDenied = false;
  bool analyticsStorageDenied = false;
  const std::string signals = consentSignals.value_or("");
  // The third character decides ad storage and the fourth analytics storage, and only '0' denies.
  // "1101" denies ad storage and leaves analytics storage allowed. With no signals the slot is
  // cleared and nothing is denied; a string of one to three characters leaves the slot as it was
  // and also denies nothing.
  if (signals.size() >= 4) {
    measurement::NANOSetString(bundle, kSlotConsentSignals, foundation::Value(signals));
    adStorageDenied = signals[2] == '0';
    analyticsStorageDenied = signals[3] == '0';
  } else if (signals.empty()) {
    measurement::NANOClearField(bundle, kSlotConsentSignals);
  }

  bool mayUseAdvertisingID = true;
  if (identity.supportsAppTrackingConsentStatus()) {
    const uint64_t status = identity.appTrackingConsentStatus();
    // Status 6 is not written to the bundle. The raw status is still what the next line tests.
    if (status != 6) measurement::NANOSetInt32(bundle, kSlotTrackingConsentStatus, static_cast<int32_t>(status));
    // Status 3 permits the advertising identifier whatever the gate says. With another status it
    // is permitted only while the gate is off.
    mayUseAdvertisingID = status == 3 || !gateIDFAOnATTMASEnabled;
  }
  const std::optional<std::string> resettable = identity.resettableDeviceID();
  if (identity.hasLimitedAdTracking() && resettable && mayUseAdvertisingID && !adStorageDenied) {
    // A value already in the bundle is kept. Because this test sits inside the branch, a bundle
    // that has its resettable identifier does not fall through to the vendor identifier.
    if (!measurement::NANOHasField(bundle, kSlotResettableDeviceID)) {
      measurement::NANOSetString(bundle, kSlotResettableDeviceID, foundation::Value(*resettable));
    }
  } else if (std::optional<std::string> vendor = identity.identifierForVendor();
             vendor && !analyticsStorageDenied && !measurement::NANOHasField(bundle, kSlotVendorDeviceID)) {
    measurement::NANOSetString(bundle, kSlotVendorDeviceID, foundation::Value(*vendor));
  }
  // As with the device identifiers, a value already in the bundle wins over the current one, and
  // an empty app instance ID is not written.
  if (!analyticsStorageDenied) {
    std::optional<std::string> appInstanceID = identity.appInstanceID();
    if (appInstanceID && !appInstanceID->empty() && !measurement::NANOHasField(bundle, kSlotAppInstanceID)) {
      measurement::NANOSetString(bundle, kSlotAppInstanceID, foundation::Value(*appInstanceID));
    }
  }
  // The code above only refrains from adding denied identifiers. Clearing them here also removes
  // those the bundle already carried when it was read from the store.
  if (adStorageDenied) measurement::NANOClearField(bundle, kSlotResettableDeviceID);
  if (analyticsStorageDenied) {
    measurement::NANOClearField(bundle, kSlotVendorDeviceID);
    measurement::NANOClearField(bundle, kSlotAppInstanceID);
  }
}

}  // namespace

// Lets the network object tell the engine of reachability changes without
// holding it: the network keeps its delegate weakly, the engine keeps this.
class APMMeasurement::ReachabilityRelay : public RULNetworkReachabilityDelegate {
 public:
  explicit ReachabilityRelay(std::weak_ptr<APMMeasurement> engine) : engine_(std::move(engine)) {}
  void reachabilityDidChange() override {
    // The relay may outlive the engine for a moment; a change reported then is dropped.
    if (auto engine = engine_.lock()) engine->reachabilityDidChange();
  }

 private:
  std::weak_ptr<APMMeasurement> engine_;
};

// Hands out a copy of the pointer taken under the lock, so the caller can go on using the object
// after the lock is released, even if audience_ is replaced.
std::shared_ptr<APMAudience> APMMeasurement::audience() const {
  base::MutexLock lock(componentsMutex_);
  return audience_;
}

// May be called repeatedly: the relay, the audience and the observers are each made only if they
// do not exist yet. A call made before the database is available skips the audience, and a later
// call can still create it.
void APMMeasurement::startUploadsOnWorkerQueue() {
  if (!reachabilityRelay_) reachabilityRelay_ = std::make_shared<ReachabilityRelay>(weak_from_this());
  std::shared_ptr<APMDatabase> database = this->database();
  if (database && !audience()) {
    // The object is built before the lock is taken, so componentsMutex_ is held only while the
    // pointer is stored.
    auto audience = std::make_shared<APMAudience>(database, remoteConfigInstance());
    base::MutexLock lock(componentsMutex_);
    audience_ = std::move(audience);
  }
  // A second registration would run each handler twice per notification.
  if (applicationObservers_.empty()) observeApplicationNotifications();
}

void APMMeasurement::observeApplicationNotifications() {
  auto center = foundation::NotificationCenter::defaultCenter();
  // The callbacks hold the engine weakly, because the notification center keeps them and a strong
  // reference would keep the engine alive as long as they are registered.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  applicationObservers_.push_back(center->addObserver(
      ui::kApplicationDidBecomeActiveNotification, nullptr, nullptr, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->handleAppDidBecomeActiveEvent();
      }));
  applicationObservers_.push_back(center->addObserver(
      ui::kApplicationWillResignActiveNotification, nullptr, nullptr, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->handleAppWillResignActiveEvent();
      }));
  applicationObservers_.push_back(center->addObserver(
      ui::kApplicationWillEnterForegroundNotification, nullptr, nullptr, [weak](const foundation::Notification&) {
        if (auto self = weak.lock()) self->handleAppWillEnterForegroundNotification();
      }));
}

// --- schedule -------------------------------------------------------------------

bool APMMeasurement::hasDataToUpload() {
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return false;
  foundation::Error error;
  // Queued bundles alone are reason enough to upload, so raw events are looked at only when the
  // queue is empty. A failed query counts as no data: the caller plans nothing on the strength of
  // an unknown state.
  std::optional<bool> queueEmpty = database->isQueuedBundleTableEmpty(&error);
  if (!queueEmpty) {
    monitor()->log(APMLogLevel::ErrorSampled, 23117, "Failed to check if queue table is empty. Error", error);
    return false;
  }
  if (!*queueEmpty) return true;
  std::optional<bool> rawEmpty = database->isRawEventsTableEmpty(&error);
  if (!rawEmpty) {
    monitor()->log(APMLogLevel::ErrorSampled, 23118, "Failed to check if raw events table is empty. Error", error);
    return false;
  }
  return !*rawEmpty;
}

// Returns a wall-clock time in seconds, possibly in the past, or 0 when no upload should be
// planned. It only reads state; updateSchedule() turns the result into an alarm.
double APMMeasurement::nextUploadingTime() {
  std::shared_ptr<APMDatabase> database = this->database();
  std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
  if (!database || !config || !persistedConfig_) return 0;
  const double S = persistedConfig_->lastSuccessfulUploadTimestamp();
  const double F = persistedConfig_->lastFailedUploadTimestamp();

  foundation::Error error;
  // A failed query leaves its time at 0, so the other of the two times decides alone.
  double latestRaw = 0;
  if (std::optional<double> time = database->queryLatestRawEventTime(&error)) {
    latestRaw = *time;
  } else if (error.isSet()) {
    monitor()->log(APMLogLevel::WarningSilent, 23029, "Failed to query latest raw event time. Error", error);
  }
  error = foundation::Error();
  double latestBundle = 0;
  if (std::optional<double> time = database->queryLatestBundleTime(&error)) {
    latestBundle = *time;
  } else if (error.isSet()) {
    monitor()->log(APMLogLevel::WarningSilent, 23030, "Failed to query latest bundle time. Error", error);
  }
  // D is the time of the newest stored data, whether still raw or already bundled. Zero means
  // there is none to plan for.
  const double D = std::max(latestRaw, latestBundle);
  if (std::fabs(D) < kEpsilon) return 0;

  const bool debug = monitor()->isDebugModeEnabled();
  // Debug mode makes everything real-time and saves both queries. Otherwise one real-time bundle
  // or raw event is enough, and a failed query counts as "not real-time".
  bool realtime = debug;
  if (!realtime) {
    error = foundation::Error();
    std::optional<bool> bundles = database->containsRealtimeBundlesWithError(&error);
    if (!bundles)
      monitor()->log(APMLogLevel::WarningSilent, 23031, "Failed to query for real-time bundle indicator. Error", error);
    realtime = bundles.value_or(false);
  }
  if (!realtime) {
    error = foundation::Error();
    std::optional<bool> raw = database->containsRealtimeRawEventsWithError(&error);
    if (!raw)
      monitor()->log(APMLogLevel::WarningSilent, 23032, "Failed to query for real-time raw event indicator. Error",
                     error);
    realtime = raw.value_or(false);
  }
  const double interval = realtime ? config->uploadingRealTimeInterval() : config->uploadingInterval();

  const double current = base::Clock::current()->wallTime();
  // Data stamped in the future (a clock set back) counts as that far in the
  // past.
  const double dataTime = current - std::fabs(D - current);
  // Within the interval after a success the next upload waits for the interval's end; otherwise it
  // follows the data by the initial delay. With S = 1000 and an interval of 3600, at 1500 the plan
  // is 4600. At 5000, with data from 4990 and a delay of 10, it is 5000. The absolute difference
  // keeps a success stamped far in the future from blocking uploads.
  double T = std::fabs(current - S) < interval ? S + interval : dataTime + config->uploadingInitialDelayInterval();

  // The last attempt failed after the newest data was stored, so this is a retry. Data newer than
  // the failure skips this branch and is planned as usual.
  if (F >= dataTime) {
    const int32_t retries = config->uploadingRetryCount();
    if (retries < 1) return 0;
    const double retryInterval = config->uploadingRetryInterval();
    // The waits double and add up, and the first step later than the last failure is the plan.
    // With T = 1000, a retry interval of 100 and F = 1350, T goes through 1100 and 1300 and
    // returns 1700. Each further failure moves F on and so reaches a later step.
    for (int32_t i = 0; i < retries; ++i) {
      T += retryInterval * std::ldexp(1.0, i);
      if (T > F) return T;
    }
    // Every retry is used up: nothing until new data arrives.
    return 0;
  }
  // Debug mode can only bring the plan forward. Retry times have already been returned above and
  // are not shortened.
  if (debug) T = std::min(T, dataTime + config->uploadingDebugModeInterval());
  return T;
}

// Plans anew from stored state, so it can be called after anything that may change the plan.
// Unless the engine is terminating, it ends in one of three ways: nothing planned, waiting for the
// network through the reachability relay, or an alarm that will call uploadData(). The order of
// the checks matters, since each later one relies on the earlier ones having passed.
void APMMeasurement::updateSchedule() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateSchedule");
  if (terminating_.load()) return;
  // Leaves nothing that could start an upload by itself, neither alarm nor reachability callback,
  // and ends the background task because there is no upload left to wait for.
  auto stop = [this] {
    alarm_->cancel();
    if (network_) network_->setReachabilityDelegate({});
    terminateBackgroundTask();
  };
  // With collection off nothing is planned: a re-plan after a reachability
  // change or an answer that arrives late must not arm the alarm again.
  // Switching collection on plans anew.
  if (!enabled_.load()) {
    stop();
    return;
  }
  // Zero means not suspended. Suspended at uptime 500 and called at 2000, 1500 seconds have passed
  // and 2100 remain, so planning stops. No alarm is set for the end of the wait; the first call
  // after it clears the mark and goes on planning.
  if (suspendedUploadTimestamp_ != 0) {
    const double since = std::fabs(uptime() - suspendedUploadTimestamp_);
    if (since < kUploadSuspensionSeconds) {
      monitor()->log(APMLogLevel::Warning, 23023, "Upload has been suspended. Will update scheduling later. Seconds",
                     kUploadSuspensionSeconds - since);
      stop();
      return;
    }
    suspendedUploadTimestamp_ = 0;
  }
  if (!hasDataToUpload()) {
    // A new configuration snapshot is taken into use here, at a point where no stored data is
    // reported as waiting.
    if (std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance()) config->activateNewSnapshot();
    monitor()->log(APMLogLevel::Verbose, 23024, "No data to upload. Upload task will not be scheduled");
    stop();
    return;
  }
  double T = nextUploadingTime();
  if (std::fabs(T) < kEpsilon) {
    monitor()->log(APMLogLevel::Verbose, 23025, "No next uploading time. Upload task will not be scheduled");
    stop();
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    monitor()->log(APMLogLevel::Verbose, 23026, "No network. Upload task will not be scheduled");
    // The relay is set here instead of calling stop(), which would remove it. When the network
    // returns, the relay leads back to updateSchedule() through reachabilityDidChange().
    if (network_) network_->setReachabilityDelegate(reachabilityRelay_);
    alarm_->cancel();
    terminateBackgroundTask();
    return;
  }
  // With a connection the alarm drives the upload, so reachability changes no longer need to
  // trigger a new plan.
  network_->setReachabilityDelegate({});

  std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
  const double current = base::Clock::current()->wallTime();
  const double backoff = persistedConfig_ ? persistedConfig_->lastBackoffTimestamp() : 0;
  const double backoffInterval = config ? config->uploadingBackoffInterval() : 0;
  // After an answer of 503 or 429 the plan is pushed back to the end of the backoff interval,
  // never brought forward. With a backoff at 1000, an interval of 300, the time now 1100 and T =
  // 1050, T becomes 1300. Once the interval has passed it has no effect.
  if (backoff != 0 && current - backoff < backoffInterval) T = std::max(T, backoff + backoffInterval);

  if (std::optional<foundation::Date> pending = alarm_->scheduledTimestamp()) {
    const double A = pending->timeIntervalSince1970();
    // An alarm due at or before the new plan is kept; only an earlier plan arms it again. With an
    // alarm at 500, T = 700 changes nothing, while T = 400 goes on to schedule.
    if (A != 0 && T >= A) {
      monitor()->log(APMLogLevel::Verbose, 23027,
                     "Do not schedule an upload task. Task already exists. Will be executed in seconds", A - current);
      return;
    }
  }
  // A plan in the past runs at once.
  double delay = std::max(T - current, 0.0);
  // The alarm is thus given a delay above zero even for a plan that is already due.
  if (std::fabs(delay) < kEpsilon) delay = 0.001;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  alarm_->runAfterDelay(delay, [weak] {
    // "APMMeasurement:1554": the alarm fires on the worker queue.
    if (auto self = weak.lock()) self->uploadData();
  });
  monitor()->log(APMLogLevel::Verbose, 23028, "Upload task scheduled to be executed in approx. (s)", delay);
}

// Ready only when neither the engine's own pending flag nor the network object reports an upload.
// If the two disagree, with the flag set but nothing uploading, that is logged and the answer is
// still no.
bool APMMeasurement::isNetworkReadyForRequest() {
  const bool networkUploading = network_ && network_->hasUploadInProgress();
  if (!isNetworkRequestPending_.load()) return !networkUploading;
  if (!networkUploading)
    monitor()->log(APMLogLevel::ErrorSampled, 23041, "Analytics is uploading but network is not uploading");
  return false;
}

// Uploads at once without asking nextUploadingTime(). If there is no connection or no data,
// updateSchedule() either waits for the network or stops.
void APMMeasurement::uploadDataOrRegisterAlarm() {
  if (network_ && network_->isNetworkConnected() && hasDataToUpload()) {
    uploadData();
  } else {
    updateSchedule();
  }
}

// Moves to the worker queue, because updateSchedule() must run in the background and the thread of
// the network's callback is not relied on.
void APMMeasurement::reachabilityDidChange() {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:935", [weak] {
    if (auto self = weak.lock()) self->updateSchedule();
  });
}

// --- upload ---------------------------------------------------------------------

std::vector<std::pair<const APMPBMeasurementBundle*, int64_t>> APMMeasurement::filteredBundlesWithCompatibleAppID(
    const std::string& appID, const std::string& resettableDeviceID, const std::string& vendorDeviceID,
    const std::vector<std::pair<const APMPBMeasurementBundle*, int64_t>>& bundlesToUpload) {
  // Uses the same template as uploadData(), so both follow one rule for what may share a batch.
  return compatibleBundles(appID, resettableDeviceID, vendorDeviceID, bundlesToUpload);
}

void APMMeasurement::setUploadInProgressWithBundleIDs(const std::vector<int64_t>& bundleIDs) {
  if (bundleIDs.empty()) {
    monitor()->log(APMLogLevel::ErrorSilent, 23046, "Bundle list is empty. Cancelling upload");
    return;
  }
  // The answer handler deletes or counts exactly the rows listed here. Replacing the list during
  // an upload would make the first answer act on rows it did not confirm.
  if (!uploadingBundleIDs_.empty()) {
    monitor()->log(APMLogLevel::ErrorSilent, 23047, "Set uploading progress before finishing the previous upload");
    return;
  }
  uploadingBundleIDs_ = bundleIDs;
}

// Does not check whether an upload is due; that is left to whoever plans the call. After the
// guards it bundles raw events, reads stored bundles, stamps them, builds one batch, records the
// row IDs and the attempt, and posts. The rows stay in the database until the answer confirms
// them, so an interrupted upload is repeated, not lost.
void APMMeasurement::uploadData() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("uploadData");
  if (terminating_.load()) return;
  // Collection switched off after this attempt was planned (the alarm, a
  // resign-active, an answer asking for more): nothing leaves. The stored
  // events wait for collection to be switched on again.
  if (!enabled_.load()) {
    terminateBackgroundTask();
    return;
  }
  // updateSchedule() decides whether the suspension is over: it either stops, or clears the mark
  // and plans the upload.
  if (suspendedUploadTimestamp_ > 0) {
    updateSchedule();
    return;
  }
  monitor()->log(APMLogLevel::Verbose, 23033, "Starting data upload");
  // No new plan is needed here for an upload under way, because its answer handler plans again.
  if (!isNetworkReadyForRequest()) {
    monitor()->log(APMLogLevel::Verbose, 23034, "Network operation is pending. Ignoring upload request");
    return;
  }
  if (!network_ || !network_->isNetworkConnected()) {
    monitor()->log(APMLogLevel::Debug, 23035, "Network not connected, ignoring upload request");
    updateSchedule();
    return;
  }
  std::shared_ptr<APMDatabase> database = this->database();
  std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
  if (!database || !config) return;

  // With an expired configuration no new bundles are made, but those already stored are still
  // sent. If none are stored, the empty-queue branch below fetches a configuration first and the
  // raw events wait for it.
  if (!config->isExpired()) {
    // Each bundle keeps or undoes its own work whole, but the attempt's
    // bundles reach the file with one commit: a week offline is 168 hourly
    // bundles, and a commit per bundle spent its time in disk syncs. A
    // failed commit leaves the raw events in place for the next attempt.
    database->performTransactionGroup([&] {
      // The limit bounds the work of one attempt. What remains is picked up after the answer, when
      // the success path finds more data and uploads again.
      for (int32_t calls = 0; calls < config->maxBundlesCreatedPerIteration();) {
        ++calls;
        if (!bundleRawEvents()) break;
      }
    });
  }

  // The bundles go out as they were stored: only the fields stamped here
  // are written, the events and everything else are copied as bytes.
  foundation::Error error;
  // The limits hold for both the number of bundles and their bytes. No value means the query
  // failed, while an empty list means nothing is queued; the two are handled separately below.
  std::optional<std::vector<APMDatabase::StoredBundle>> queued = database->queryStoredBundlesWithCountLimit(
      config->uploadMaxBundlesLimit(), config->uploadMaxSizeLimitBytes(), &error);
  if (!queued) {
    monitor()->log(APMLogLevel::ErrorSampled, 23036, "Failed to query bundles. Error", error);
    terminateBackgroundTask();
    return;
  }
  if (queued->empty()) {
    config->activateNewSnapshot();
    monitor()->log(APMLogLevel::Verbose, 23037, "No data to upload");
    // Expiry is checked after the snapshot is activated, so it is judged on the configuration then
    // in use. When a fetch starts, the background task is left running to give it time.
    if (config->isExpired()) {
      fetchRemoteConfig();
    } else {
      terminateBackgroundTask();
    }
    return;
  }

  // Consent and gate are read once, so all bundles of the attempt are stamped under the same
  // settings.
  const std::optional<std::string> signals = APMConsentSettingsUtil::consentSignals();
  const bool gate = config->gateIDFAOnATTMASEnabled();
  std::vector<std::pair<measurement::NANOEncodedMessage*, int64_t>> candidates;
  // The candidates point into queued, which must not grow, shrink or be moved until the payload is
  // built. The stamps are not written back to the database here, so a later retry stamps the
  // bundles afresh.
  for (auto& [bundle, rowID] : *queued) {
    if (identity_) APMSetBundleDeviceIdentifiers(&bundle, signals, gate, *identity_);
    candidates.emplace_back(&bundle, rowID);
  }
  const double lastSuccess = persistedConfig_ ? persistedConfig_->lastSuccessfulUploadTimestamp() : 0;
  if (lastSuccess != 0) {
    monitor()->log(APMLogLevel::Verbose, 23038, "Uploading events. Elapsed time since last successful upload (s)",
                   base::Clock::current()->wallTime() - lastSuccess);
  }

  // The queue was found not empty above, so there is a first candidate.
  const std::string appID = stringSlot(candidates.front().first, kSlotAppID);
  std::string resettableDeviceID;
  std::string vendorDeviceID;
  // The first bundle that carries an identifier sets the filter, and the loop stops there, so at
  // most one of the two strings is set, as compatibleBundles() requires. If the first bundle has
  // none, the second has vendor V1 and the third has resettable R1, the filter is V1; the third
  // joins only if its vendor slot is empty or V1.
  for (const auto& entry : candidates) {
    resettableDeviceID = stringSlot(entry.first, kSlotResettableDeviceID);
    if (!resettableDeviceID.empty()) break;
    vendorDeviceID = stringSlot(entry.first, kSlotVendorDeviceID);
    if (!vendorDeviceID.empty()) break;
  }
  auto batchBundles = compatibleBundles(appID, resettableDeviceID, vendorDeviceID, candidates);

  const double current = base::Clock::current()->wallTime();
  // Rounded to the nearest millisecond: 12.3456 seconds becomes 12346. The whole batch shares this
  // value.
  const int64_t uploadMillis = std::llround(current * 1000);
  const bool checksum = config->checksumEnabled();
  // The batch's one field, written directly: each bundle an item of it.
  RULNetwork::Data payload;
  std::vector<int64_t> rowIDs;
  std::vector<uint8_t> encoding;
  for (const auto& [bundle, rowID] : batchBundles) {
    measurement::NANOSetInt64(bundle, kSlotUploadLibraryVersion, APMIdentity::dizOririzazizeLibraryVersion());
    measurement::NANOSetInt64(bundle, kSlotUploadTimestamp, uploadMillis);
    // The digest covers the bundle with its upload stamps but without a checksum field, so an
    // older checksum is cleared first. It has to be the last field set: a change made after it
    // would no longer match.
    if (checksum) {
      measurement::NANOClearField(bundle, kSlotChecksum);
      // appendEncoding() adds to the buffer, so without this the digest would also cover the
      // previous bundles of the batch.
      encoding.clear();
      bundle->appendEncoding(&encoding);
      measurement::NANOSetInt64(bundle, kSlotChecksum, apm_64LSBMD5(encoding));
    }
    bundle->appendAsField(kBatchBundlesTag, &payload);
    rowIDs.push_back(rowID);
  }

  monitor()->log(APMLogLevel::Debug, 23039, "Measurement data sent to network. Timestamp (ms), data", uploadMillis,
                 static_cast<int64_t>(rowIDs.size()));
  // Recorded before the request starts, so that the answer handler finds the rows. The list is not
  // empty, because the first candidate is always part of the batch.
  setUploadInProgressWithBundleIDs(rowIDs);
  if (!beginNetworkRequest()) {
    // The process is ending: the bundles stay queued for the next launch,
    // which sends them on its usual plan. Nothing was sent, so no attempt
    // is recorded: a failure time would hold them for the retry interval.
    uploadingBundleIDs_.clear();
    return;
  }
  // An attempt that never reports back counts as failed.
  if (persistedConfig_) persistedConfig_->setLastFailedUploadTimestamp(current);
  network_->setTimeoutInterval(config->networkTimeout());
  std::optional<foundation::Url> url;
  if (std::optional<std::string> base = RULServiceEndpoints::addressForService(RULServiceMeasurement)) {
    url = foundation::Url::fromString(*base + "/a");
  }
  if (!url) {
    // No address to send to: the same outcome as a request the network
    // object cannot start, a failure reported through the completion.
    monitor()->log(APMLogLevel::ErrorSilent, 23040, "Unable to create network session.");
    isNetworkRequestPending_.store(false);
    networkUploadCompletionHandlerWithResponse(
        nullptr,
        foundation::Error::withDescription("zoz.rul.network.ErrorDomain", 1, "Failed to create network request"));
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The callback is delivered on the worker queue, where the rest of the upload state is used. The
  // engine is held weakly: an answer that comes after it is gone is dropped and the rows stay
  // stored.
  std::optional<std::string> session = network_->postURL(
      *url, payload, scheduler_->workerQueue(), shouldUseBackgroundSession(),
      [weak](std::shared_ptr<const net::HttpUrlResponse> response, std::optional<RULNetwork::Data>,
             std::optional<foundation::Error> error) {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the handler runs, because after a success the handler may call
        // uploadData() directly, and isNetworkReadyForRequest() would refuse it while the flag is
        // set.
        self->isNetworkRequestPending_.store(false);
        self->networkUploadCompletionHandlerWithResponse(std::move(response), error);
      });
  if (!session || session->empty()) {
    monitor()->log(APMLogLevel::ErrorSilent, 23040, "Unable to create network session.");
    uploadingBundleIDs_.clear();
  }
}

void APMMeasurement::networkUploadCompletionHandlerWithResponse(std::shared_ptr<const net::HttpUrlResponse> response,
                                                                const std::optional<foundation::Error>& error) {
  // No response gives status 0, which takes the failure path like any status other than 200 and
  // 204.
  const int64_t status = response ? response->statusCode() : 0;
  const double current = base::Clock::current()->wallTime();
  if (status == 200 || status == 204) {
    std::optional<std::string> length = response->valueForHTTPHeaderField("Content-Length");
    monitor()->log(APMLogLevel::Debug, 23044, "Successful upload. Got network response. Code, size", status,
                   length.value_or("-1"));
    // The success is stored first: the sent bundles' rows go before
    // anything else is written (the persisted times, a first of which goes
    // to disk at once, or the re-plan's write-back), so that nothing ends
    // the process between the answer and the rows' removal but that
    // removal's own commit. Ended there, the next launch sends them again.
    if (!removeBundlesFromDatabaseWithIDs(uploadingBundleIDs_)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23045,
                     "Unable to delete uploaded bundles. Uploads will be suspended for seconds",
                     kUploadSuspensionSeconds);
      // The sent rows are still in the queue and would be sent again at once. The suspension
      // prevents that: the uploadData() call below then ends at its suspension check.
      suspendedUploadTimestamp_ = uptime();
    } else {
      suspendedUploadTimestamp_ = 0;
    }
    uploadingBundleIDs_.clear();
    // The new success time starts the upload interval, and a failure time of 0 takes
    // nextUploadingTime() out of its retry branch.
    if (persistedConfig_) {
      persistedConfig_->setLastSuccessfulUploadTimestamp(current);
      persistedConfig_->setLastFailedUploadTimestamp(0);
      persistedConfig_->setLastBackoffTimestamp(0);
    }
    updateSchedule();
    std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
    const bool expired = config && config->isExpired();
    // More stored data goes out at once without waiting for the interval, so a long backlog drains
    // batch by batch. An expired configuration also leads to uploadData(), which fetches a new one
    // once the queue is empty.
    if ((network_ && network_->isNetworkConnected() && hasDataToUpload()) || expired) {
      uploadData();
    } else {
      updateSchedule();
    }
    return;
  }
  if (persistedConfig_) {
    persistedConfig_->setLastFailedUploadTimestamp(current);
    // Service Unavailable and Too Many Requests ask the client to slow down. The time stored here
    // makes updateSchedule() hold the next upload for the backoff interval.
    if (status == 503 || status == 429) persistedConfig_->setLastBackoffTimestamp(current);
  }
  monitor()->log(APMLogLevel::Debug, 23043, "Network upload failed. Will retry later. Code, error", status,
                 error.value_or(foundation::Error()));
  // Must come before the list is cleared, since it reads the row IDs from there.
  incrementRetryCounter();
  uploadingBundleIDs_.clear();
  updateSchedule();
}

void APMMeasurement::incrementRetryCounter() {
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database || uploadingBundleIDs_.empty()) return;
  foundation::Error error;
  // A failed update is only logged. The bundles remain queued and can be sent again with their old
  // counts.
  if (!database->incrementRetryCounterForBundlesWithIDs(uploadingBundleIDs_, &error)) {
    monitor()->log(APMLogLevel::ErrorSilent, 23166, "Failed to update the bundles' retry counts. Error", error);
  }
}

// A missing database counts as a failure too, so the caller suspends uploads instead of treating
// the rows as gone.
bool APMMeasurement::removeBundlesFromDatabaseWithIDs(const std::vector<int64_t>& bundleIDs) {
  std::shared_ptr<APMDatabase> database = this->database();
  foundation::Error error;
  if (!database || !database->deleteBundlesWithRowIDs(bundleIDs, &error)) {
    monitor()->log(APMLogLevel::ErrorSampled, 23122, "Failed to delete bundles from database. Error", error);
    return false;
  }
  return true;
}

// A background session is used only while a background task is held, that is, from resigning
// active until the task is ended, and only if the configuration allows it.
bool APMMeasurement::shouldUseBackgroundSession() {
  std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
  return config && config->isNetworkBackgroundSessionEnabled() &&
         backgroundUpdateTask_.load() != ui::Application::kInvalidBackgroundTask;
}

// --- identifiers ------------------------------------------------------------------

void APMSetBundleDeviceIdentifiers(APMPBMeasurementBundle* bundle, const std::optional<std::string>& consentSignals,
                                   bool gateIDFAOnATTMASEnabled, APMIdentity& identity) {
  setDeviceIdentifiers(bundle, consentSignals, gateIDFAOnATTMASEnabled, identity);
}

// The same stamping for a bundle kept as encoded bytes, the form in which uploadData() reads and
// sends them.
void APMSetBundleDeviceIdentifiers(measurement::NANOEncodedMessage* bundle,
                                   const std::optional<std::string>& consentSignals, bool gateIDFAOnATTMASEnabled,
                                   APMIdentity& identity) {
  setDeviceIdentifiers(bundle, consentSignals, gateIDFAOnATTMASEnabled, identity);
}

// --- background task --------------------------------------------------------------

void APMMeasurement::handleAppWillResignActiveEvent() {
  // Written out first, because the process may be suspended or ended at any time after the
  // application leaves the foreground.
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
  monitor()->log(APMLogLevel::Verbose, 23144, "App will resign active state. Scheduling data upload");
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  // The task is requested before the upload is queued, so the system already grants time while the
  // work waits its turn. If the time runs out, the expiration handler must end the task, or the
  // system terminates the application.
  const uint64_t task = ui::Application::sharedApplication()->beginBackgroundTask(
      "APMAnalyticsMeasurementBackgroundTask", [weak] {
        if (auto self = weak.lock()) self->terminateBackgroundTask();
      });
  // Also ends a task left from an earlier resign-active, so at most one is held.
  swapBackgroundTaskWithNewTaskID(task);
  monitor()->log(APMLogLevel::Verbose, 23145, "Background task started. Task ID", static_cast<int64_t>(task));
  // The upload passes through the analytics queue and then the worker queue instead of running
  // here, since uploadData() must run in the background.
  APMAnalytics::queueOperationWithBlock([weak] {
    auto self = weak.lock();
    if (!self) return;
    self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3218", [weak] {
      if (auto engine = weak.lock()) engine->uploadData();
    });
  });
}

// In the foreground no extra time is needed. Only the task is ended; an upload under way is not
// cancelled.
void APMMeasurement::handleAppWillEnterForegroundNotification() { terminateBackgroundTask(); }

// Can be called with no task held: the settings are then written to disk and the swap does nothing
// more.
void APMMeasurement::terminateBackgroundTask() {
  if (persistedConfig_) persistedConfig_->synchronizeToDisk();
  swapBackgroundTaskWithNewTaskID(ui::Application::kInvalidBackgroundTask);
}

void APMMeasurement::swapBackgroundTaskWithNewTaskID(uint64_t taskID) {
  // The expiration handler, the application notifications and the worker queue can all get here.
  // The atomic exchange hands each old ID to exactly one caller, so no task is ended twice.
  const uint64_t old = backgroundUpdateTask_.exchange(taskID);
  if (old == ui::Application::kInvalidBackgroundTask) return;
  monitor()->log(APMLogLevel::Debug, 23142, "Cancelling background upload task. Task ID", static_cast<int64_t>(old));
  ui::Application::sharedApplication()->endBackgroundTask(old);
}

}  // namespace tessera
