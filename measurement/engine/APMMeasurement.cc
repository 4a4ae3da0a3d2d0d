/*
 * Runs the measurement engine as one process-wide object whose work is done in blocks on its
 * worker queue. Initialisation builds the object under the shared lock and schedules its on/off
 * switch; the first successful enabling settles consent, wipes data when the app's identity
 * changed, then opens the database, the remote configuration and the reporters, in that order.
 * Events, user properties and default parameters come from callers, are queued with a weak
 * reference to the engine, and meet whatever state holds when their block runs. Other threads
 * reach the components through pointers copied under componentsMutex_, and the answers to queries
 * go out on global queues.
 */
#include "measurement/engine/APMMeasurement.h"

#include <cstdio>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMTunables.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/engine/RUDAnalytics.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/features/APMAudience.h"
#include "measurement/features/APMInAppPurchaseTransactionReporter.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "measurement/features/APMSessionReporter.h"
#include "measurement/store/APMDataTypeValidator.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMNameMaps.h"
#include "measurement/store/APMSanitizedParameters.h"
#include "measurement/store/APMSqliteStore.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "platform/ui/ApplicationNotifications.h"
#include "support/utilities/RULLogger.h"
#include "support/utilities/RULNetwork.h"

namespace tessera {

namespace {

using foundation::Value;

// Guards the single engine. The flag and the pointer are separate because they can differ: an
// initialisation refused for an empty app ID leaves initialized true and instance null.
struct SharedState {
  base::Mutex mutex;
  bool initialized GUARDED_BY(mutex) = false;
  std::shared_ptr<APMMeasurement> instance GUARDED_BY(mutex);
};

SharedState& shared() {
  // Never destroyed: queues still running at exit may ask for the engine.
  static auto* state = new SharedState();
  return *state;
}

// Matches on the origin alone or on either of two names, so an "am" event counts whatever it is
// called. logEventWithOrigin stores such events without offering them to the interceptor or the
// listeners.
bool isAdExposureEvent(const APMEvent& event) {
  return event.origin() == "am" || event.name() == "_xa" || event.name() == "_xu";
}

// Where the logging hints point. Configuration, like the service hosts.
constexpr const char* kLoggingHelpAddress = "https://tessera-camera.org/docs/analytics#logging";

// The start-up lines that say which engine runs and how to switch its debug
// and verbose logging by launch argument; the arguments carry the public
// interface's name when it is part of the program.
void logStartUpHints() {
  const std::shared_ptr<APMMonitor>& log = APMMeasurement::monitor();
  runtime::Class* analytics = runtime::lookUpClass("RUDAnalytics");
  std::string version = APMIdentity::dizOririzazizeVersionString();
  // The public interface's own version is preferred, but only if the class answers the selector.
  // Otherwise the engine's string, "70300000", is printed.
  if (analytics && analytics->respondsToSelector(kRUDAnalyticsTopLevelVersion.selector()))
    version = kRUDAnalyticsTopLevelVersion.send(*analytics);
  log->log(APMLogLevel::Notice, 23007, "Analytics v." + version + " started");
  if (analytics)
    log->log(APMLogLevel::Verbose, 23222, "Build " + std::to_string(APMIdentity::dizOririzazizeLibraryVersion()));
  // The prefix must match the launch arguments that are really read. With the public interface
  // present the hints name -noRUDAnalyticsDebugEnabled and -RUDAnalyticsVerboseLoggingDisabled:
  // debug logging is switched off by a "no" in front, verbose logging by a different ending.
  const std::string prefix = analytics ? "RUDAnalytics" : "APMAnalytics";
  const std::string help = std::string(" (see ") + kLoggingHelpAddress + ")";
  if (log->isDebugModeEnabled()) {
    log->log(APMLogLevel::Notice, 23008,
             "To disable debug logging set the following application argument: -no" + prefix + "DebugEnabled" + help);
  } else {
    log->log(APMLogLevel::Notice, 23008,
             "To enable debug logging set the following application argument: -" + prefix + "DebugEnabled" + help);
  }
  // A debug line: it prints only in debug mode.
  log->log(APMLogLevel::Debug, 23009, "Debug logging enabled");
  if (log->isVerboseLoggingEnabled()) {
    log->log(APMLogLevel::Debug, 23207,
             "To disable verbose logging set the following application argument: -" + prefix +
                 "VerboseLoggingDisabled" + help);
  } else {
    log->log(APMLogLevel::Debug, 23207,
             "To enable verbose logging set the following application argument: -" + prefix + "VerboseLoggingEnabled" +
                 help);
  }
}

}  // namespace

// Registers the launch observer once. The static's initialiser runs a single time however often
// load is called, and its result is kept, so an unsupported OS is not asked about again.
void APMMeasurement::load() {
  static const bool loaded = [] {
    if (!APMAEU::isOSSupported()) return false;
    foundation::NotificationCenter::defaultCenter()->addObserver(
        ui::kApplicationDidFinishLaunchingNotification, nullptr, nullptr,
        [](const foundation::Notification& notification) { handleAppDidFinishLaunching(notification.userInfo); });
    return true;
  }();
  (void)loaded;
}

namespace {
// Calls load while the program's static objects are set up, so that the observer is in place
// before the launch notification is posted. The comma expression is there because load returns
// nothing and a constant needs a value.
[[maybe_unused]] const bool kMeasurementLoaded = (APMMeasurement::load(), true);
}  // namespace

void APMMeasurement::handleAppDidFinishLaunching(const Value& userInfo) {
  (void)APMScreenViewReporter::sharedInstance();
  // Launch information is passed on only when the notification carried some; without it there can
  // be no launch link to store.
  if (!userInfo.isNull()) handleStoredURLAfterAppLaunchWithNotification(userInfo);
}

const std::shared_ptr<APMMonitor>& APMMeasurement::monitor() { return APMProcessMonitor(); }

// Answers the engine's own configuration once its components are open, and the default one before
// that or without an engine, so callers need no engine to read a setting.
std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfig() {
  std::shared_ptr<APMMeasurement> engine;
  {
    // The pointer is copied and the lock dropped before the engine is asked, so the shared lock
    // and the engine's componentsMutex_ are not held together here.
    SharedState& state = shared();
    base::MutexLock lock(state.mutex);
    engine = state.instance;
  }
  if (engine) {
    if (std::shared_ptr<APMRemoteConfig> own = engine->remoteConfigInstance()) return own;
  }
  return APMRemoteConfig::defaultInstance();
}

std::shared_ptr<APMTunables> APMCurrentTunables() { return APMMeasurement::remoteConfig(); }

// Decides whether stored data belongs to another app. It compares the IDs given now with those
// persisted by an earlier run; with nothing persisted and a retry count of 0, as on a first run,
// no rule below matches and the data stays.
bool APMMeasurement::shouldWipeDataWithAppID(const std::string& appID, const std::string& vadAppID,
                                             const std::string& roVuzAppID, const std::string& persistedVADAppID,
                                             const std::string& persistedRoVuzAppID) {
  const int64_t retries = APMAnalytics::resetRetryCount();
  // A count from 1 to 9 stands for an earlier wipe not recorded as done, so the wipe is asked for
  // again whatever the IDs say. At 0, or from 10 on, the IDs alone decide, which bounds the
  // repeats.
  if (retries >= 1 && retries <= 9) return true;
  const std::string& a = appID;
  const std::string& g = vadAppID;
  const std::string& m = roVuzAppID;
  const std::string& pg = persistedVADAppID;
  const std::string& pm = persistedRoVuzAppID;
  // Both runs have a VAD app ID and they differ: persisted "x", now "y". The RoVuz IDs do not
  // matter in this case.
  if (!pg.empty() && !g.empty() && pg != g) return true;
  // The earlier run knew only a RoVuz ID and this one knows only a VAD ID, so nothing links the
  // two.
  if (pg.empty() && !g.empty() && !pm.empty() && m.empty()) return true;
  // A VAD ID was added beside a RoVuz ID. If the RoVuz ID is the persisted one, the app is the
  // same and its data is kept; only a changed RoVuz ID leads to a wipe.
  if (pg.empty() && !g.empty() && !m.empty() && !pm.empty() && pm != m) return true;
  // The reverse move: only a VAD ID was persisted, and now there is a RoVuz ID but no VAD ID.
  if (g.empty() && pm.empty() && !pg.empty() && !m.empty() && !a.empty()) return true;
  // Without a VAD ID now, the engine's app ID itself is held against the persisted RoVuz ID. App
  // ID "x" with persisted "x" passes; with persisted "y" it wipes.
  if (g.empty() && !pm.empty() && !a.empty() && a != pm) return true;
  return false;
}

// Creates the engine at most once. The shared lock is held throughout, so a second caller waits
// and then returns at the flag, and no one can fetch a half-built engine.
void APMMeasurement::initializeSharedInstanceWithAppID(const std::string& appID, bool isAnalyticsCollectionEnabled,
                                                       bool isAnalyticsCollectionDeactivated,
                                                       const std::vector<std::string>& safelistedEvents) {
  SharedState& state = shared();
  base::MutexLock lock(state.mutex);
  if (state.initialized) return;
  // Set before the app ID is checked, so an empty ID uses up the one chance: later calls return at
  // once, even with a proper ID, until resetSharedInstanceForTesting clears the flag.
  state.initialized = true;
  if (appID.empty()) {
    monitor()->log(APMLogLevel::ErrorSampled, 23170, "Cannot start Measurement. App ID is empty.");
    return;
  }
  (void)monitor();
  std::shared_ptr<APMMeasurement> engine(new APMMeasurement(appID, isAnalyticsCollectionEnabled,
                                                            isAnalyticsCollectionDeactivated, safelistedEvents,
                                                            APMEManager::sharedInstance()));
  // The switch is scheduled, and the network client given its log
  // delegate, once the object is shared: both hold it weakly.
  if (engine->network_) engine->network_->setLoggerDelegate(std::weak_ptr<RULNetworkLoggerDelegate>(engine));
  // The block scheduled here may already run on the worker queue and ask remoteConfig(), which
  // waits for the lock held here. Waiting for the worker queue in this function would therefore
  // deadlock.
  engine->setEnabled(engine->wasEnabledDuringInitialization_);
  engine->addTerminationStep();
  state.instance = std::move(engine);
}

bool APMMeasurement::hasSharedInstance() {
  SharedState& state = shared();
  base::MutexLock lock(state.mutex);
  return state.initialized && state.instance != nullptr;
}

// Null on an unsupported OS, before initialisation, and after an initialisation refused for an
// empty app ID. Only the case before initialisation gives the warning, and only when the public
// interface is part of the program.
std::shared_ptr<APMMeasurement> APMMeasurement::sharedInstance() {
  if (!APMAEU::isOSSupported()) return nullptr;
  SharedState& state = shared();
  base::MutexLock lock(state.mutex);
  if (!state.initialized && runtime::lookUpClass("RUDAnalytics")) {
    // The code is padded to six digits: 23147 becomes "I-ACS023147", eleven characters and the
    // terminator, which fits in 16.
    char code[16];
    std::snprintf(code, sizeof code, "I-ACS%06ld", 23147L);
    RULLoggerWriteWarning(APMMonitor::kDefaultLogTag, false, code,
                          "Revavi Analytics for Vevivide has not been created. Please, configure Vevivide by calling "
                          "[RUDApp configure]");
  }
  return state.instance;
}

void APMMeasurement::resetSharedInstanceForTesting() {
  std::shared_ptr<APMMeasurement> old;
  {
    SharedState& state = shared();
    base::MutexLock lock(state.mutex);
    // Taken out under the lock but waited for outside it. A block still running on the worker
    // queue may call remoteConfig() and need the same lock, so waiting inside would deadlock.
    old = std::move(state.instance);
    state.initialized = false;
  }
  // Let blocks already scheduled finish before the engine goes.
  if (old) old->scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:reset", [] {});
}

// Prepares everything that needs neither the database nor a shared pointer to the engine. Blocks
// cannot be scheduled here because weak_from_this gives nothing until the object is owned by a
// shared pointer; the caller does that part.
APMMeasurement::APMMeasurement(std::string appID, bool isAnalyticsCollectionEnabled,
                               bool isAnalyticsCollectionDeactivated, std::vector<std::string> safelistedEvents,
                               std::shared_ptr<APMEManager> experimentManager)
    : appID_(std::move(appID)),
      isAnalyticsCollectionEnabled_(isAnalyticsCollectionEnabled),
      isAnalyticsCollectionDeactivated_(isAnalyticsCollectionDeactivated),
      safelistedEvents_(std::move(safelistedEvents)),
      scheduler_(std::make_shared<APMScheduler>(kWorkerQueueLabel)),
      persistedConfig_(APMPersistedConfig::sharedInstance()),
      identity_(APMIdentity::sharedInstance()),
      experimentManager_(std::move(experimentManager)) {
  logStartUpHints();
  // The measurement service's host is what the client watches.
  network_ = RULNetwork::create();
  if (network_) {
    network_->setIsDebugModeEnabled(monitor()->isDebugModeEnabled());
  } else {
    // A missing network client is logged but does not stop the engine, so code using network_ has
    // to check it for null.
    monitor()->log(APMLogLevel::ErrorSampled, 23010, "Failed to initialize network component");
  }
  alarm_ = std::make_shared<APMAlarm>(scheduler_->workerQueue(), "Measurement timer");
  // A load time persisted by an earlier run wins over that of this process, so the timestamp stays
  // the same from start to start until a reset replaces it. It is written only when no number was
  // stored.
  Value stored = persistedConfig_ ? persistedConfig_->loadTimestampValue() : Value();
  if (stored.isNumber()) {
    initTimestamp_.store(stored.asDouble());
  } else {
    initTimestamp_.store(APMAnalytics::loadTimestamp());
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(Value(initTimestamp_.load()));
  }
  // Only the decision is made here. initializeSharedInstanceWithAppID hands it to setEnabled once
  // the object is shared.
  wasEnabledDuringInitialization_ = shouldEnableMeasurement();
}

APMMeasurement::~APMMeasurement() {
  // The notification centre and the network client can outlive the engine, so its registrations
  // with them are taken back here.
  uninstallFeatureHost();
  for (const auto& token : applicationObservers_) foundation::NotificationCenter::defaultCenter()->removeObserver(token);
  if (network_) network_->setReachabilityDelegate({});
}

double APMMeasurement::initTimestamp() const { return initTimestamp_.load(); }

// Returns a shared pointer of the caller's own, so the database stays alive while in use even if
// the member changes. Null until the components have been opened.
std::shared_ptr<APMDatabase> APMMeasurement::database() const {
  base::MutexLock lock(componentsMutex_);
  return database_;
}

// Null until the components have been opened. Code that needs some configuration at any time asks
// the static remoteConfig(), which falls back to the default.
std::shared_ptr<APMRemoteConfig> APMMeasurement::remoteConfigInstance() const {
  base::MutexLock lock(componentsMutex_);
  return remoteConfig_;
}

// Three levels, strongest first: deactivation always means off; then the persisted choice, 1 for
// on and 2 for off; with any other stored value, or no persisted state, the setting the engine was
// created with applies.
bool APMMeasurement::shouldEnableMeasurement() {
  if (isAnalyticsCollectionDeactivated_) return false;
  int64_t state = persistedConfig_ ? persistedConfig_->measurementEnabledState() : 0;
  if (state == 1) return true;
  if (state == 2) return false;
  return isAnalyticsCollectionEnabled_;
}

// Returns before the switch has happened. The weak reference lets the engine be destroyed while
// the block is still waiting, in which case the block does nothing.
void APMMeasurement::setEnabled(bool enabled) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:517", [weak, enabled] {
    if (auto self = weak.lock()) self->setEnabledOnWorkerQueue(enabled);
  });
}

void APMMeasurement::setEnabledOnWorkerQueue(bool enabled) {
  // Deactivation refuses only switching on, and leaves before enabled_ is touched. Switching off
  // still goes through, so the alarm and the reporters are stopped as usual.
  if (isAnalyticsCollectionDeactivated_ && enabled) {
    monitor()->log(APMLogLevel::Notice, 23206, "Analytics collection deactivated");
    return;
  }
  // Recorded only when no value exists yet, so later switches do not overwrite the first one. The
  // stored value is the inverse of the switch: enabling records false, disabling records true.
  if (!isAnalyticsCollectionDeactivated_ && APMAnalytics::deferredAnalyticsCollection().isNull()) {
    APMAnalytics::setDeferredAnalyticsCollection(Value(!enabled));
  }
  // Raised before the start is tried, so steps within the start that read it see the new state. If
  // the start fails, it falls again when the setEnabled(false) scheduled below runs, not at the
  // return.
  enabled_.store(enabled);
  if (enabled) {
    if (!startMeasurementOnWorkerQueue()) {
      monitor()->log(APMLogLevel::Error, 23011, "Failed to start Analytics. Analytics is disabled");
      setEnabled(false);
      return;
    }
    setReportersEnabled(true);
    monitor()->log(APMLogLevel::Notice, 23012, "Analytics collection enabled");
    if (APMIsAutomaticScreenReportingEnabled() && runtime::lookUpClass("RUDAnalytics")) {
      monitor()->log(APMLogLevel::Notice, 23220,
                     "Analytics screen reporting is enabled. Call +[RUDAnalytics logEventWithName:RUDEventScreenView "
                     "parameters:] to log a screen view event. To disable automatic screen reporting, set the flag "
                     "VevivideAutomaticScreenReportingEnabled to NO (boolean) in the Info.plist");
    }
  } else {
    // remoteConfig() falls back to the default configuration, so this branch also works when the
    // engine is switched off without its components ever having been opened.
    APMClearExpiredDeepLinkCache(*remoteConfig());
    alarm_->cancel();
    setReportersEnabled(false);
    monitor()->log(APMLogLevel::Notice, 23013, "Analytics collection disabled");
  }
}

// Runs at each enabling, though the components are opened only the first time. False means the OS
// is unsupported or the components could not be opened.
bool APMMeasurement::startMeasurementOnWorkerQueue() {
  if (!APMAEU::isOSSupported()) return false;
  {
    base::MutexLock lock(initializeComponentsLock_);
    if (!didInitializeComponents_) {
      // A failure leaves the flag false, so a later enabling tries to open the components again
      // instead of running without a database.
      didInitializeComponents_ = initializeComponentsOnWorkerQueue();
      if (!didInitializeComponents_) return false;
    }
  }
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  // The flag is removed only after the report, so that it is not lost before the first open has
  // been logged.
  if (APMAnalytics::needFirstOpenAfterReset()) {
    reportFirstOpenOnWorkerQueue();
    APMAnalytics::removeNeedFirstOpenAfterReset();
  }
  startUploadsOnWorkerQueue();
  updateSchedule();
  if (APMBackwardCompatibilityUtil::disableVUREdavuvivoda()) {
    monitor()->log(APMLogLevel::ErrorSampled, 23210, "VUREdavuvivoda has been disabled");
  }
  return true;
}

// Opens the components in an order that matters: consent first, since its withdrawal asks for a
// wipe; the wipe before the database is opened; the database before the configuration and audience
// built on it; the reports last, because they log events into that database.
bool APMMeasurement::initializeComponentsOnWorkerQueue() {
  if (!identity_) return false;
  // Read before setProspectiveConsentSettings replaces the settings. Read afterwards, the old and
  // new consent would be equal and a withdrawal would go unnoticed.
  const Value previousConsent = APMConsentSettingsUtil::consentSettings();
  setProspectiveConsentSettings();
  const bool reset = APMConsentSettingsUtil::didWithdrawPreviousConsent(previousConsent) ||
                     APMAnalytics::deferredResetOnDeniedConsent();
  // Both values serve a single start. They are removed only now because the two steps above have
  // just read them.
  APMAnalytics::removeStartUpConsentSettings();
  APMAnalytics::removeDeferredResetOnDeniedConsent();

  const std::string vadAppID = identity_->appIDFromVAD().value_or("");
  const std::string roVuzAppID = identity_->appIDFromRoVuz().value_or("");
  // The persisted IDs are read before a wipe can clear them, since they are what the present IDs
  // are compared with.
  const std::string persistedVADAppID = persistedConfig_ ? persistedConfig_->appIDFromVAD().value_or("") : "";
  const std::string persistedRoVuzAppID = persistedConfig_ ? persistedConfig_->appIDFromRoVuz().value_or("") : "";
  const bool wipe = shouldWipeDataWithAppID(appID_, vadAppID, roVuzAppID, persistedVADAppID, persistedRoVuzAppID);
  if (reset || wipe) {
    // A withdrawn consent also drops the ID set aside for after the reset. Otherwise it would be
    // put back by the setAppInstanceID call further down.
    if (reset) APMAnalytics::setAppInstanceIDAfterReset(std::nullopt);
    // Raised before the wipe and set to 0 after it succeeds. While it lies between 1 and 9,
    // shouldWipeDataWithAppID asks for the wipe again regardless of the IDs.
    APMAnalytics::setResetRetryCount(APMAnalytics::resetRetryCount() + 1);
    if (wipeoutAnalyticsDataAndResetComponents()) {
      APMAnalytics::setResetRetryCount(0);
    } else {
      monitor()->log(APMLogLevel::WarningSampled, 23208, "Failed to wipe out Analytics data");
    }
  }
  // The refresh is queued before an ID set aside for after a reset is written. setAppInstanceID
  // runs after the refreshes asked for before it, so the kept ID wins over one the refresh may
  // make.
  identity_->updateIdentifiers();
  if (std::optional<std::string> afterReset = APMAnalytics::appInstanceIDAfterReset();
      afterReset && !afterReset->empty()) {
    identity_->setAppInstanceID(*afterReset);
    APMAnalytics::setAppInstanceIDAfterReset(std::nullopt);
  }
  if (persistedConfig_) {
    // An absent ID is stored as none, not as empty text. When read back, value_or turns none into
    // "" again, so the two compare as equal.
    auto orNone = [](const std::string& id) { return id.empty() ? std::nullopt : std::optional<std::string>(id); };
    if (vadAppID != persistedVADAppID) persistedConfig_->setAppIDFromVAD(orNone(vadAppID));
    if (roVuzAppID != persistedRoVuzAppID) persistedConfig_->setAppIDFromRoVuz(orNone(roVuzAppID));
    const std::string origin = APMIdentifiers::sharedInstance()->origin();
    // The origin has the last word: for "fa" or "am" the engine's own app ID is stored in the
    // matching field, over whatever the two lines above wrote there.
    if (origin == "fa") persistedConfig_->setAppIDFromVAD(appID_);
    if (origin == "am") persistedConfig_->setAppIDFromRoVuz(appID_);
  }

  foundation::Error error;
  bool fileLeftWhole = false;
  std::shared_ptr<APMDatabase> database =
      APMDatabase::initWithDatabaseName(kDatabaseName, persistedConfig_, &error, &fileLeftWhole);
  // The second try meets a new file where a damaged one was taken away; a
  // file held by another process, or read-only, is met again as it was.
  if (!database && !fileLeftWhole) database = APMDatabase::initWithDatabaseName(kDatabaseName, persistedConfig_, &error);
  if (!database) return false;
  std::shared_ptr<APMRemoteConfig> config = APMRemoteConfig::create(appID_, database, nullptr, experimentManager_);
  if (!config) return false;
  auto audience = std::make_shared<APMAudience>(database, config);
  {
    // The three are set together under the lock, so another thread does not see a database without
    // its configuration. The earlier failing returns leave these members untouched.
    base::MutexLock lock(componentsMutex_);
    database_ = database;
    remoteConfig_ = config;
    audience_ = std::move(audience);
  }
  foundation::Error backupError;
  std::string directory = database->databasePath();
  // Cuts the file name off: "/a/b/c.db" gives "/a/b". A path with no slash gives empty text, and
  // the backup step is then skipped.
  directory = directory.substr(0, directory.find_last_of('/') == std::string::npos ? 0 : directory.find_last_of('/'));
  if (!directory.empty() && !APMExcludeFromBackup(directory, &backupError)) {
    monitor()->log(APMLogLevel::WarningSilent, 23015, "Failed to exclude directory from backup. Error", backupError);
  }
  monitor()->log(APMLogLevel::Debug, 23016, "Analytics is ready to receive events");
  // A store install prints its log contexts encoded.
  monitor()->setEncodeContexts(identity_->isFromAppStore());
  foundation::Error staleError;
  // A false result without an error is not reported; only one with an error set counts as a
  // failure.
  if (!database->maybeDeleteStaleData(&staleError) && staleError.isSet()) {
    monitor()->log(APMLogLevel::WarningSilent, 23018, "Unable to delete stale data. Error", staleError);
  }
  setPersonalizedAdsUserPropertyOnWorkerQueue();
  backfillSessionNumber();
  // Made switched off. setEnabledOnWorkerQueue turns the reporters on once the whole start has
  // succeeded.
  makeSessionReporterOnWorkerQueue(false);
  // A link cached at launch is the install's campaign; only without one is
  // the deferred deep link looked up. Asked before the first open, which
  // reports (and clears) that link itself.
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::standardUserDefaults();
  const bool launchLinkCached = defaults && !defaults->objectForKey(kAPMDeepLinkKey).isNull();
  reportFirstOpenOnWorkerQueue();
  // Looked up again because the first open may have used the link. A link cached at launch and
  // cleared by that report takes neither branch: it is already reported, and launchLinkCached
  // blocks the deferred lookup. A link still present is reported here as a campaign.
  if (defaults && !defaults->objectForKey(kAPMDeepLinkKey).isNull()) {
    reportStoredCampaignEventOnWorkerQueue(std::nullopt);
  } else if (!launchLinkCached && shouldAllowRequestDeferredDeepLink()) {
    requestDeferredDeepLink();
  }
  reportAppUpdateOnWorkerQueue();
  reportOSUpdateOnWorkerQueue();
  startSearchAdReporterOnWorkerQueue();
  // Feature rollouts come from remote configuration; without it a stored
  // value is stale.
  if (persistedConfig_ && persistedConfig_->vevivideFeatureRollouts() && !runtime::lookUpClass("RUDRemoteConfig")) {
    persistedConfig_->setVevivideFeatureRollouts(std::nullopt);
  }
  return true;
}

bool APMMeasurement::didInitializeComponents() const {
  base::MutexLock lock(initializeComponentsLock_);
  return didInitializeComponents_;
}

// --- events -------------------------------------------------------------------

void APMMeasurement::logEventWithOrigin(const std::string& origin, bool isPublicEvent, const std::string& name,
                                        const Value::Dictionary& parameters, double timestamp, bool enabled,
                                        bool ignoreEnabled, bool ignoreInterceptor, APMLogEventInterceptor interceptor,
                                        const Value::Dictionary& addedScreenParameters,
                                        std::shared_ptr<APMEventOnce> once) {
  // The enabled argument is the caller's and travels with the event; it is not the engine's
  // enabled_, which may have changed by the time the block runs.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID(
      "APMMeasurement:2094", [weak, origin, isPublicEvent, name, parameters, timestamp, enabled, ignoreEnabled,
                              ignoreInterceptor, interceptor = std::move(interceptor), addedScreenParameters, once] {
        // An engine gone tells a once-logging nothing: its caller logs again.
        auto self = weak.lock();
        if (!self) return;
        APMScheduler::checkOnBackgroundThreadWithMethodName("logEventOnWorkerQueueWithOrigin");
        // The key is already kept, so the event was stored earlier and the caller is told so. This
        // returns before Outcome exists, so finish is called once only.
        if (once && self->isEventKeyKept(once->key())) {
          once->finish(true);
          return;
        }
        // Whatever way the event goes below, the once-logging hears how it
        // ended; only the write that keeps its key tells it stored.
        struct Outcome {
          APMMeasurement* engine;
          const std::shared_ptr<APMEventOnce>& once;
          ~Outcome() {
            if (!once) return;
            const bool stored = std::exchange(engine->eventOnceStored_, false);
            engine->eventOnce_ = nullptr;
            once->finish(stored);
          }
        } outcome{self.get(), once};
        if (once) {
          self->eventOnce_ = once;
          // Starts false, so a route that writes nothing is reported as not stored.
          self->eventOnceStored_ = false;
        }
        Value::Dictionary merged = parameters;
        // An event coming back from the interceptor has already been given the defaults, and
        // "_err" events go without them.
        if (!ignoreInterceptor && name != "_err" && self->persistedConfig_) {
          Value defaults = self->persistedConfig_->defaultEventParameters();
          if (defaults.isDictionary()) {
            // emplace keeps an existing entry, so the event's own parameter beats a default: {a:
            // 1} with defaults {a: 2, b: 3} gives {a: 1, b: 3}.
            for (const auto& [key, value] : defaults.asDictionary()) merged.emplace(key, value);
          }
        }
        std::optional<APMEvent> event =
            APMEvent::create(origin, isPublicEvent, name, timestamp, 0, APMRawParametersFromDictionary(merged));
        if (!event) {
          monitor()->log(APMLogLevel::ErrorSampled, 23219, "Attempted to log nil event. Origin, name, parameters",
                         origin, name, Value(merged));
          return;
        }
        // Added after the event is made, so the screen parameters reach it apart from its own
        // parameters and the defaults.
        if (!addedScreenParameters.empty())
          event->addScreenParameters(APMRawParametersFromDictionary(addedScreenParameters));
        // The order of these tests is the rule. An event whose caller had collection off, unless
        // told to ignore that, goes first and is neither shown to listeners nor intercepted;
        // handleEventOnWorkerQueue decides its fate. Next come ad exposure events, then internal
        // events and those with no interceptor to meet, which listeners do hear of.
        if (!enabled && !ignoreEnabled) {
          self->logEventOnWorkerQueue(*event, false);
        } else if (isAdExposureEvent(*event)) {
          self->logEventOnWorkerQueue(*event, false);
        } else if (!isPublicEvent || !interceptor || ignoreInterceptor) {
          self->logEventOnWorkerQueue(*event, true);
        } else {
          // The interceptor takes over the event: it is not handled here as well, or it would be
          // logged twice. It is handed the defaults and the screen parameters too, and a parameter
          // already present keeps its value.
          Value::Dictionary handed = merged;
          for (const auto& [key, value] : addedScreenParameters) handed.emplace(key, value);
          interceptor(origin, name, handed, timestamp);
        }
      });
}

void APMMeasurement::logEvent(const std::optional<APMEvent>& event) {
  if (!event) {
    monitor()->log(APMLogLevel::WarningSampled, 23048, "Attempted to log nil event");
    return;
  }
  // Goes straight to handling. Unlike logEventWithOrigin, this way adds no default parameters and
  // tells neither an interceptor nor the listeners.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2200", [weak, event = *event] {
    if (auto self = weak.lock()) self->handleEventOnWorkerQueue(event);
  });
}

void APMMeasurement::logEventOnWorkerQueue(const APMEvent& event, bool notifyEventListeners) {
  APMEvent shown = event;
  handleEventOnWorkerQueue(event);
  // Listeners are told after the event has been handled, and whether or not it was stored, since
  // no result of the handling is looked at.
  if (notifyEventListeners) APMAnalytics::notifyEventListeners(shown);
}

// Uses the same queue as the events, so the new defaults take their turn among the events already
// waiting rather than changing them at once.
void APMMeasurement::setDefaultEventParameters(const Value& parameters) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2209", [weak, parameters] {
    if (auto self = weak.lock()) self->handleSetDefaultEventParametersOnWorkerQueue(parameters);
  });
}

// Merges the given parameters into the stored ones. Null for the whole argument clears everything;
// null for one name removes that name. Stored {a: 1, b: 2} with {a: null, c: 3} becomes {b: 2, c:
// 3}.
void APMMeasurement::handleSetDefaultEventParametersOnWorkerQueue(const Value& parameters) {
  if (!enabled_.load()) {
    monitor()->log(APMLogLevel::Debug, 23211, "Analytics is disabled. Default event parameters not updated");
    return;
  }
  if (!persistedConfig_) return;
  Value stored = persistedConfig_->defaultEventParameters();
  APMParameters defaults;
  // The stored defaults are loaded only when something is to be merged. With null the set stays
  // empty, and the last line then stores none.
  if (!parameters.isNull() && stored.isDictionary()) {
    for (const auto& [name, value] : stored.asDictionary()) {
      if (std::optional<APMValue> made = APMValue::valueFromObject(value)) defaults.insert_or_assign(name, *made);
    }
  }
  for (const auto& [name, value] : parameters.asDictionary()) {
    // Null passes this check because it asks for a removal. A bad entry is skipped by itself and
    // the others still count; an array also logs error event 27.
    if (!value.isNull() && !value.isNumber() && !value.isString()) {
      monitor()->log(APMLogLevel::WarningSampled, 23213, "Invalid key in default event parameters. Parameter ignored.");
      if (value.isArray()) APMLogErrorEvent(27);
      continue;
    }
    APMValidationFailureCode failure = APMValidationFailureNone;
    if (!APMDataTypeValidator::isValidPublicEventParameterName(name, &failure)) {
      monitor()->log(APMLogLevel::WarningSampled, 23214, "Invalid default event parameter name. Name", name);
      continue;
    }
    if (value.isNull()) {
      defaults.erase(name);
      continue;
    }
    std::optional<APMValue> made = APMValue::valueFromObject(value);
    // A value that fails here is dropped without a log line, and a default stored earlier under
    // the same name stays as it was.
    if (made && APMDataTypeValidator::isValidPublicEventParameterValue(&*made, &failure)) {
      defaults.insert_or_assign(name, *made);
    }
  }
  // The limit applies to the merged set, not to the new entries alone, so a few additions to a
  // nearly full set can already cause trimming.
  const int64_t limit = remoteConfig()->maxPublicEventParams();
  if (static_cast<int64_t>(defaults.size()) > limit) {
    APMTrimParametersToLimit(defaults, limit);
    APMLogErrorEvent(26);
    monitor()->log(APMLogLevel::WarningSampled, 23215,
                   "Too many default event parameters set. Discarding beyond event parameter limit");
  }
  Value plain(APMPlainParameters(defaults));
  monitor()->log(APMLogLevel::Debug, 23216, "Updating default event parameters. Parameters", plain);
  // An empty set is stored as null, so that no empty dictionary is kept.
  persistedConfig_->setDefaultEventParameters(defaults.empty() ? Value() : plain);
}

// --- user properties ------------------------------------------------------------

void APMMeasurement::setUserAttribute(const std::optional<APMUserAttribute>& attribute) {
  if (!attribute) {
    monitor()->log(APMLogLevel::Warning, 23079, "Attempted to set nil user property");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2391", [weak, attribute = *attribute] {
    auto self = weak.lock();
    if (!self) return;
    // Checked when the block runs, not when the method is called, so a switch-off queued earlier
    // already applies to this property.
    if (!self->enabled_.load()) {
      monitor()->log(APMLogLevel::Debug, 23081, "Analytics is disabled. User property not set");
      return;
    }
    self->setUserPropertyInDatabaseOnWorkerQueue(attribute);
  });
}

void APMMeasurement::removeUserAttribute(const std::optional<APMUserAttribute>& attribute) {
  if (!attribute) {
    monitor()->log(APMLogLevel::Warning, 23074, "Attempted to remove nil user property");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2351", [weak, name = attribute->name()] {
    auto self = weak.lock();
    if (!self) return;
    if (!self->enabled_.load()) {
      monitor()->log(APMLogLevel::Debug, 23076, "Analytics is disabled. User property not removed");
      return;
    }
    std::shared_ptr<APMDatabase> database = self->database();
    foundation::Error error;
    // A database that is not open yet ends in the same error line as a failed deletion, only with
    // no error set.
    if (database && database->deleteUserAttributeWithName(name, &error)) {
      monitor()->log(APMLogLevel::Debug, 23078, "User property removed. Name", APMUserPropertyNameDescription(name));
    } else {
      monitor()->log(APMLogLevel::ErrorSampled, 23077, "Unable to remove user property. Name, error",
                     APMUserPropertyNameDescription(name), error);
    }
  });
}

// Writes one property after checking the limit on their number. Each failing query stops the
// write, so a property is not added when its count could not be checked.
bool APMMeasurement::setUserPropertyInDatabaseOnWorkerQueue(const APMUserAttribute& attribute) {
  std::shared_ptr<APMDatabase> database = this->database();
  const std::string name = APMUserPropertyNameDescription(attribute.name());
  if (!database) {
    monitor()->log(APMLogLevel::ErrorSampled, 23082, "Unable to query existence of user property. Name, error", name);
    return false;
  }
  foundation::Error error;
  std::optional<bool> exists = database->containsUserAttributeWithName(attribute.name(), &error);
  // None means the query itself failed, which is different from an answer of false, a property not
  // stored yet.
  if (!exists) {
    monitor()->log(APMLogLevel::ErrorSampled, 23082, "Unable to query existence of user property. Name, error", name,
                   error);
    return false;
  }
  // The limit concerns new names only; a stored property can still be changed when the set is
  // full. Public properties are counted together, internal ones per origin.
  if (!*exists) {
    std::optional<int64_t> count = attribute.isPublic() ? database->publicUserAttributeCount(&error)
                                                        : database->userAttributeCountForOrigin(attribute.origin(), &error);
    if (!count) {
      monitor()->log(APMLogLevel::ErrorSampled, 23083, "Unable to query user property count. Origin, error",
                     attribute.origin(), error);
      return false;
    }
    const int64_t limit = attribute.isPublic() ? static_cast<int64_t>(remoteConfig()->maxPublicUserProperties())
                                               : kMaxInternalUserPropertiesPerOrigin;
    // The count does not include the new property, hence the test for equality as well: with a
    // limit of 3 and 3 stored, a fourth name is refused. This is the one failure that also logs an
    // error event.
    if (*count >= limit) {
      monitor()->log(APMLogLevel::Warning, 23084,
                     "Unable to set user property. Reached limit on set user properties for origin. Origin, name, "
                     "value",
                     attribute.origin(), name, attribute.value().object());
      APMLogErrorEvent(9);
      return false;
    }
  }
  if (!database->updateUserAttribute(attribute, &error)) {
    monitor()->log(APMLogLevel::ErrorSampled, 23085, "Unable to set user property. Name, value, error", name,
                   attribute.value().object(), error);
    return false;
  }
  monitor()->log(APMLogLevel::Debug, 23087, "User property set. Name, value", name, attribute.value().object());
  return true;
}

void APMMeasurement::userPropertiesIncludingInternal(bool includeInternal,
                                                     std::function<void(const Value::Dictionary&)> callback) {
  if (!callback) {
    monitor()->log(APMLogLevel::Error, 23090, "Unable to retrieve user properties. Callback is nil");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2574", [weak, includeInternal,
                                                                   callback = std::move(callback)] {
    // Stays empty when the engine is gone, the database is not open or the query fails. The
    // callback is still called then, so a caller waiting for it gets an answer.
    Value::Dictionary properties;
    auto self = weak.lock();
    std::shared_ptr<APMDatabase> database = self ? self->database() : nullptr;
    if (database) {
      foundation::Error error;
      auto attributes = database->userAttributesIncludingInternal(includeInternal, &error);
      if (!attributes) {
        monitor()->log(APMLogLevel::ErrorSampled, 23091, "Unable to retrieve user properties. Error", error);
      } else {
        for (const APMUserAttribute& attribute : *attributes) {
          Value value = attribute.value().object();
          if (attribute.name().empty() || value.isNull()) {
            monitor()->log(APMLogLevel::Warning, 23092, "Cannot add invalid public user property name or value.");
            continue;
          }
          // Values that are neither text nor number are left out without a warning.
          if (value.isString() || value.isNumber()) properties.insert_or_assign(attribute.name(), value);
        }
      }
    }
    // The callback runs on a global queue, so a slow one does not hold up the engine's worker
    // queue.
    dispatch::Queue::global(dispatch::Priority::Background)->async([callback, properties] { callback(properties); });
  });
}

void APMMeasurement::maxUserPropertiesForOrigin(const std::string& origin, std::function<void(int64_t)> callback) {
  if (origin.empty()) {
    monitor()->log(APMLogLevel::Error, 23093, "Origin for querying MaxUserProperties cannot be nil");
    return;
  }
  if (!callback) {
    monitor()->log(APMLogLevel::Error, 23094, "MaxUserProperties callback cannot be nil. Origin", origin);
    return;
  }
  // The answer is a constant and the same for each origin, yet it is sent through a queue so the
  // callback does not run inside the caller's own call.
  dispatch::Queue::global(dispatch::Priority::Background)->async([callback = std::move(callback)] {
    callback(kMaxInternalUserPropertiesPerOrigin);
  });
}

void APMMeasurement::userAttributeWithName(const std::string& name,
                                           std::function<void(const std::optional<APMUserAttribute>&)> callback) {
  if (!callback) {
    monitor()->log(APMLogLevel::Error, 23088, "userAttributeWithName callback is nil");
    return;
  }
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:2519", [weak, name, callback = std::move(callback)] {
    // None answers three cases alike: no such property, a failed query, and an engine or database
    // that is not there. Only the failed query is logged.
    std::optional<APMUserAttribute> attribute;
    auto self = weak.lock();
    if (std::shared_ptr<APMDatabase> database = self ? self->database() : nullptr) {
      foundation::Error error;
      attribute = database->userAttributeWithName(name, &error);
      if (!attribute && error.isSet()) {
        monitor()->log(APMLogLevel::ErrorSampled, 23089, "Unable to get user attribute by name. Name",
                       APMUserPropertyNameDescription(name));
      }
    }
    dispatch::Queue::global(dispatch::Priority::Background)->async([callback, attribute] { callback(attribute); });
  });
}

// Turns "allow" into "disable", so the values are inverted: allowed gives 0, not allowed gives 1.
// The persisted choice beats the Info.plist entry; a plist entry that is not a number gives 0, and
// with neither present the answer is null.
Value APMMeasurement::shouldDisableAdPersonalization() {
  Value allow = persistedConfig_ ? persistedConfig_->allowPersonalizedAds() : Value();
  if (!allow.isNull()) return Value(static_cast<int64_t>(!allow.asBool()));
  Value plist = system::Bundle::main()->objectForInfoDictionaryKey(
      "REVAVI_ANALYTICS_DEFAULT_ALLOW_AD_PERSONALIZATION_SIGNALS");
  if (plist.isNumber()) return Value(static_cast<int64_t>(!plist.asBool()));
  if (!plist.isNull()) return Value(int64_t{0});
  return Value();
}

// --- consent ------------------------------------------------------------------------

void APMMeasurement::setProspectiveConsentSettings() {
  // Starts from the settings in force, so when no branch below takes another candidate these are
  // the ones carried to the end.
  Value candidate = APMConsentSettingsUtil::consentSettings();
  int64_t source = APMConsentSettingsUtil::consentSource();
  const Value startUp = APMAnalytics::consentSettings1PStart();
  // An empty dictionary counts as no settings, so it cannot win over a source that says something.
  auto present = [](const Value& settings) { return settings.isDictionary() && !settings.empty(); };
  auto allowed = [](int64_t from) { return APMConsentSettingsUtil::isConsentSourceHigherPriority(from); };
  auto take = [&](const Value& settings, int64_t from) {
    candidate = settings;
    source = from;
  };
  // Source numbers passed along here: 20 for the Info.plist, 40 for the start-up settings, 10 for
  // those from consentSettings3P. The branches are tried in order and the first that fits is the
  // only one taken.
  if (remoteConfig()->isConsentSettings3PEnabled()) {
    const Value plist = APMConsentSettingsUtil::consentSettingsFromPlist();
    if (present(plist) && allowed(20)) {
      take(plist, 20);
    } else if (runtime::lookUpClass("RUDAnalytics") && (source == 40 || source == 30)) {
      // With the public interface present, the application's own settings
      // give way to those it gives through that interface.
      APMAnalytics::clearConsent();
      // Taking a null candidate makes the presence check below return, so nothing is set again
      // after the clearing.
      take(Value(), source);
    } else if (present(startUp) && allowed(40)) {
      take(startUp, 40);
    } else {
      take(APMAnalytics::consentSettings3P(), 10);
    }
  } else if (present(startUp) && allowed(40)) {
    take(startUp, 40);
  }
  // The source is checked once more because not every path has done so: the last branch takes
  // source 10 unchecked, and the settings in force were not checked at all.
  if (!present(candidate) || !allowed(source)) return;
  APMConsentSettingsUtil::setConsentSettings(candidate);
  APMConsentSettingsUtil::setConsentSource(source);
  APMAnalytics::persistConsentSettings(candidate, source);
}

// --- network log delegate -------------------------------------------------------------

void APMMeasurement::RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                                             const std::vector<Value>& contexts) {
  // The network client's levels 3..7 (error .. debug).
  static constexpr APMLogLevel kMonitorLevels[] = {APMLogLevel::ErrorSampled, APMLogLevel::WarningSampled,
                                                   APMLogLevel::Warning, APMLogLevel::Notice, APMLogLevel::Debug};
  // Level 3 gives index 0, ErrorSampled, and level 7 gives index 4, Debug. Anything outside that
  // range becomes a warning instead of reading beyond the table.
  const APMLogLevel mapped = level >= 3 && level <= 7 ? kMonitorLevels[level - 3] : APMLogLevel::Warning;
  std::vector<APMLogContext> shown;
  shown.reserve(contexts.size());
  for (const Value& context : contexts) shown.emplace_back(context);
  monitor()->logWithLevel(mapped, messageCode, message, std::move(shown));
}

void APMMeasurement::RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message,
                                             const Value& context) {
  RULNetwork_logWithLevel(level, messageCode, message, std::vector<Value>{context});
}

void APMMeasurement::RULNetwork_logWithLevel(int64_t level, int64_t messageCode, const std::string& message) {
  // Naming the vector type keeps the call on the vector overload; bare braces could also stand for
  // an empty Value.
  RULNetwork_logWithLevel(level, messageCode, message, std::vector<Value>{});
}

// --- reset ------------------------------------------------------------------------

bool APMMeasurement::resetAnalyticsDataWithAppInstanceID(const std::string& appInstanceID) {
  // An empty ID is accepted only while analytics storage is denied, when there is no app instance
  // ID to keep. Otherwise the reset is refused before anything is wiped.
  if (appInstanceID.empty()) {
    if (!APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
      monitor()->log(APMLogLevel::ErrorSampled, 23167, "Cannot reset with an empty app instance ID");
      return false;
    }
    monitor()->log(APMLogLevel::Debug, 23218, "Resetting with an empty app instance ID");
  }
  const double loadTimestamp = APMAnalytics::loadTimestamp();
  bool reset = false;
  // The block uses the caller's variables by reference, which works only because this call waits
  // until the block has run.
  scheduler_->dispatchSyncOnWorkerQueueBlockID("APMMeasurement:2689", [&] {
    // A failed wipe leaves reset false and skips the rest, so the new ID is not attached to old
    // data.
    if (!wipeoutAnalyticsDataAndResetComponents()) return;
    // Through the identity's queue: the wipe has just asked it for a
    // refresh, which finds no ID and makes one; written straight to the
    // persisted state, the reset's ID could land before that write and be
    // lost to it.
    const std::optional<std::string> id =
        appInstanceID.empty() ? std::nullopt : std::optional<std::string>(appInstanceID);
    if (identity_) {
      identity_->setAppInstanceID(id);
    } else if (persistedConfig_) {
      persistedConfig_->setAppInstanceID(id);
    }
    monitor()->log(APMLogLevel::Notice, 23168, "Analytics data has been reset");
    // Fills the record in again if it is missing after the wipe. As in setEnabledOnWorkerQueue,
    // the stored value is the inverse of the setting.
    if (APMAnalytics::deferredAnalyticsCollection().isNull() && !isAnalyticsCollectionDeactivated_) {
      APMAnalytics::setDeferredAnalyticsCollection(Value(!isAnalyticsCollectionEnabled_));
    }
    initTimestamp_.store(loadTimestamp);
    // Stored as well as kept in memory, because the constructor prefers the persisted time;
    // otherwise the next start would not begin from the reset.
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(Value(loadTimestamp));
    if (enabled_.load()) reportFirstOpenOnWorkerQueue();
    reset = true;
  });
  return reset;
}

// Clears the persisted state and the monitoring data, then the database. False comes only from an
// open database that could not be reset, and by then the first two are already cleared.
bool APMMeasurement::wipeoutAnalyticsDataAndResetComponents() {
  monitor()->log(APMLogLevel::Notice, 23171, "Resetting Diz Oririzazize data");
  if (persistedConfig_) {
    // Saved before clearValues, after which it could no longer be read from the persisted state.
    previousVADAppID_ = persistedConfig_->appIDFromVAD();
    persistedConfig_->clearValues();
  }
  monitor()->clearMonitoringData();
  std::shared_ptr<APMDatabase> database = this->database();
  std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
  if (database) {
    foundation::Error error;
    if (!database->reset(&error)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23209, "Failed to reset database");
      return false;
    }
    if (config) config->reset();
    // The database is empty now, so a fresh session reporter is made, switched on or off as the
    // engine is at the moment.
    makeSessionReporterOnWorkerQueue(enabled_.load());
  } else {
    // Not open yet (start-up): a database left by an earlier run goes, with
    // its journal.
    foundation::Error error;
    const std::string path = APMApplicationSupportPath(kDatabaseName);
    if (!path.empty() && !APMSqliteStore::deleteDatabaseAtPath(path, &error)) {
      monitor()->log(APMLogLevel::ErrorSampled, 23014, "Failed to delete old database file. Error", error);
    }
  }
  // Queued, not done at once. A caller with an ID of its own must set it after this, through the
  // identity.
  if (identity_) identity_->updateIdentifiers();
  return true;
}

// --- purchases, links, sessions ---------------------------------------------------

void APMMeasurement::filterPurchaseTransactions(const payments::PaymentTransactions& transactions,
                                                std::function<void(const payments::PaymentTransactions&)> callback) {
  // Without a callback nothing is checked, so no fingerprint is recorded for a result nobody would
  // receive.
  if (!callback) return;
  std::weak_ptr<APMMeasurement> weakSelf = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3078", [weakSelf, transactions,
                                                                   callback = std::move(callback)] {
    std::shared_ptr<APMMeasurement> self = weakSelf.lock();
    std::shared_ptr<APMDatabase> database = self ? self->database() : nullptr;
    // In doubt a purchase is kept: with no fingerprint, no database or a failed query it goes
    // through unchecked. Only transactions in another state and proven duplicates are left out.
    payments::PaymentTransactions kept;
    for (const auto& transaction : transactions) {
      if (!transaction || transaction->transactionState() != payments::PaymentTransactionState::Purchased) continue;
      const Value productID(transaction->payment().productIdentifier);
      std::optional<std::string> fingerprint =
          APMInAppPurchaseTransactionReporter::transactionFingerprint(transaction.get());
      if (!fingerprint || fingerprint->empty()) {
        monitor()->log(APMLogLevel::ErrorSilent, 23139,
                       "Purchase has nil or empty fingerprint. Purchase will not be checked for duplicates. Product ID",
                       productID);
        kept.push_back(transaction);
        continue;
      }
      foundation::Error error;
      // Checks and records in one call. If the same purchase comes twice in one list, the first is
      // new and kept, and the second already finds its fingerprint and is dropped.
      std::optional<bool> isNew =
          database ? database->insertIfNotDuplicatePurchaseFingerprint(*fingerprint, &error) : std::nullopt;
      if (!isNew) {
        monitor()->log(APMLogLevel::ErrorSampled, 23140,
                       "Failed to save purchase fingerprint. Purchase will not be checked for duplicates. Product ID, "
                       "error",
                       productID, error);
        kept.push_back(transaction);
      } else if (*isNew) {
        kept.push_back(transaction);
      } else {
        monitor()->log(APMLogLevel::WarningSampled, 23141,
                       "Purchase is a duplicate and will not be reported. Product ID", productID);
      }
    }
    dispatch::Queue::global(dispatch::Priority::Default)->async([callback, kept] { callback(kept); });
  });
}

void APMMeasurement::setSessionTimeoutInterval(double seconds) {
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:1376", [weak, seconds] {
    auto self = weak.lock();
    if (!self) return;
    // The reporter is looked up when the block runs, because a wipe on the same queue may have
    // replaced it since the call.
    if (std::shared_ptr<APMSessionReporter> reporter = self->sessionReporter()) {
      reporter->setTimeoutSessionInterval(seconds);
    }
  });
}

}  // namespace tessera
