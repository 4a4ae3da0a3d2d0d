// Launch reports of APMMeasurement: what happened since the last launch,
// reported at each component start on the worker queue, and the session and
// search-ad reporters the engine owns.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "measurement/base/APMAEU.h"
#include "measurement/base/APMAlarm.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/base/APMUserDefaults.h"
#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMScreenViewReporter.h"
#include "measurement/features/APMSearchAdReporter.h"
#include "measurement/features/APMSessionReporter.h"
#include "measurement/store/APMAppMetadata.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMEvent.h"
#include "measurement/store/APMKeychainWrapper.h"
#include "platform/base/Clock.h"
#include "platform/payments/AdNetwork.h"
#include "platform/system/Bundle.h"

namespace tessera {

namespace {

using foundation::Value;

// Reports at component start what happened since the last launch, as user properties in the
// database and as events through handleInternalEventOnWorkerQueue. A launch takes one of two ways:
// a first open, which sets its properties and then logs "_f", a session start and further events,
// or a plain session start. Persisted settings and the keychain back up the database in telling
// them apart. The reporters are shared with other threads, so componentsMutex_ guards the
// pointers, while calls on the reporters are made on copies after the lock is released.
constexpr const char* kOrigin = "auto";
constexpr int64_t kHourMillis = 3600000;

double clockNow() { return base::Clock::current()->wallTime(); }

std::optional<APMUserAttribute> integerAttribute(const std::string& name, int64_t value, double setTimestamp) {
  return APMUserAttribute::create(kOrigin, name, APMValue(value), setTimestamp);
}

}  // namespace

// Reads the count that raiseFirstOpenCount writes as decimal text. Missing, unreadable, zero and
// negative values all give 0, so callers need no check of their own: "3" gives 3, "x" and "-2"
// give 0.
int64_t APMMeasurement::firstOpenCountFromKeychain() {
  std::optional<std::string> stored = APMKeychainWrapper::keychainValueWithIdentifier(
      kFirstOpenCountIdentifier, system::Bundle::main()->bundleIdentifier());
  if (!stored) return 0;
  char* end = nullptr;
  const long long parsed = std::strtoll(stored->c_str(), &end, 10);
  return end != stored->c_str() && parsed >= 1 ? parsed : 0;
}

// Hands out a copy made under the lock. The caller can use the reporter without holding the mutex,
// and it stays alive even if the member is replaced meanwhile. It is null until a reporter has
// been made.
std::shared_ptr<APMSessionReporter> APMMeasurement::sessionReporter() const {
  base::MutexLock lock(componentsMutex_);
  return sessionReporter_;
}

std::shared_ptr<APMSearchAdReporter> APMMeasurement::searchAdReporter() const {
  base::MutexLock lock(componentsMutex_);
  return searchAdReporter_;
}

// Gives the start of the following hour, also for a time exactly on the hour: 5000000 becomes
// 3600000 + 3600000 = 7200000, and 3600000 becomes 7200000 as well.
int64_t APMMeasurement::timestampMillisRoundedUpToNextHour(int64_t millis) {
  return millis / kHourMillis * kHourMillis + kHourMillis;
}

// An unknown original version counts as the same one, so that without evidence of an update the
// first open is reported as one that follows an install.
bool APMMeasurement::isVersionSameAsOriginalVersion() {
  if (!identity_ || !persistedConfig_) return true;
  std::optional<std::string> original = persistedConfig_->originalAppVersion();
  return !original || *original == identity_->appVersion();
}

bool APMMeasurement::shouldAllowAdNetworkRegistration() {
  Value value =
      system::Bundle::main()->objectForInfoDictionaryKey("REVAVI_ANALYTICS_REGISTRATION_WITH_AD_NETWORK_ENABLED");
  // Registration is on unless the key holds a number that is false. A text such as "NO" is not a
  // number and leaves it on.
  return value.isNumber() ? value.asBool() : true;
}

// --- the reporters the engine owns
// ---------------------------------------------------

void APMMeasurement::makeSessionReporterOnWorkerQueue(bool enableReporting) {
  // The reporter cannot work without the persisted settings. In that case nothing is installed,
  // and the feature host stays as it was.
  if (!persistedConfig_) return;
  std::shared_ptr<APMSessionReporter> reporter = APMSessionReporter::create(persistedConfig_);
  {
    base::MutexLock lock(componentsMutex_);
    sessionReporter_ = reporter;
  }
  // The features reach the engine through the event road, as the
  // application's own events do.
  APMFeatureHost::Engine host;
  host.logInternalEvent = [](const std::string& origin, const std::string& name, const Value::Dictionary& parameters,
                             std::optional<double> timestamp) {
    if (timestamp) {
      APMAnalytics::logInternalEventWithOrigin(origin, name, *timestamp, parameters);
    } else {
      APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
    }
  };
  host.setInternalUserProperty = [](const std::optional<Value>& value, const std::string& name,
                                    const std::string& origin) {
    APMAnalytics::sharedInstance()->setInternalUserProperty(value ? *value : Value(), name, origin);
  };
  // The host is kept outside this object, so its callbacks hold the engine weakly. A strong
  // pointer in them would keep the engine alive for as long as the host is installed.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  host.isEnabled = [weak] {
    auto self = weak.lock();
    return self && self->isEnabled();
  };
  host.sessionReporter = reporter;
  // The reporter's session starts take their number on this worker queue,
  // behind the events logged before them, as the engine's own starts do.
  host.runInEventOrder = [weak](std::function<void()> block) {
    // The block passes through two queues: first the one that logged events go through, then the
    // worker queue. Going to the worker queue directly could overtake events still waiting in the
    // first. If the engine is gone by then, the block is dropped.
    APMAnalytics::queueOperationWithBlock([weak, block = std::move(block)]() mutable {
      if (auto self = weak.lock()) {
        self->scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:session", std::move(block));
      }
    });
  };
  host.writeSessionStart = [weak](int64_t /*sessionID*/, int64_t sessionNumber, double timestamp) {
    // The session ID is not passed on, because writeSessionStartOnWorkerQueue asks the reporter
    // for it by timestamp. These starts carry the screen parameters; the engine's own do not.
    if (auto self = weak.lock()) self->writeSessionStartOnWorkerQueue(sessionNumber, timestamp, false, true);
  };
  APMFeatureHost::setEngine(std::move(host));
  // Follows the installation of the host, so that whatever the reporter logs on being switched on
  // finds this engine.
  reporter->setReportingEnabled(enableReporting);
  // A screen that appeared while no engine could take it is tracked now.
  APMScreenViewReporter::sharedInstance()->trackScreenShownBeforeEngine();
}

void APMMeasurement::uninstallFeatureHost() {
  std::shared_ptr<APMSessionReporter> reporter = sessionReporter();
  // Only while the features still reach this engine (a test may have put
  // its own in place since).
  if (reporter && APMFeatureHost::sessionReporter() == reporter) APMFeatureHost::setEngine(std::nullopt);
}

// Reaches only the reporters that exist at the time of the call.
void APMMeasurement::setReportersEnabled(bool enabled) {
  if (std::shared_ptr<APMSessionReporter> reporter = sessionReporter()) reporter->setReportingEnabled(enabled);
  if (std::shared_ptr<APMSearchAdReporter> reporter = searchAdReporter()) {
    reporter->setSearchAdReporterEnabled(enabled);
  }
}

void APMMeasurement::startSearchAdReporterOnWorkerQueue() {
  std::shared_ptr<APMSearchAdReporter> reporter =
      APMSearchAdReporter::create(scheduler_->workerQueue(), persistedConfig_);
  {
    base::MutexLock lock(componentsMutex_);
    searchAdReporter_ = reporter;
  }
  // The member has been set even if no reporter could be made, so an earlier one is no longer
  // handed out.
  if (!reporter) return;
  reporter->setSearchAdReporterEnabled(true);
  reporter->start();
}

// --- events the engine makes
// ---------------------------------------------------------

void APMMeasurement::handleInternalEventOnWorkerQueue(const APMEvent& event) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("handleInternalEventOnWorkerQueue:");
  APMEvent withDefaults = event;
  // The default parameters go onto a copy, and the caller's event stays as it was. An "_err" event
  // is passed on without them.
  if (event.name() != "_err" && persistedConfig_) {
    Value defaults = persistedConfig_->defaultEventParameters();
    if (defaults.isDictionary()) withDefaults.applyParameters(APMRawParametersFromDictionary(defaults.asDictionary()));
  }
  logEventOnWorkerQueue(withDefaults, true);
}

// --- first open
// ------------------------------------------------------------------------

bool APMMeasurement::setFirstOpenUserPropertyOnWorkerQueue(const std::string& name, int64_t value, double setTimestamp,
                                                           int64_t queryErrorCode, const char* queryErrorMessage,
                                                           int64_t absentCode, const char* absentMessage) {
  // Writes the property and then reads it back; only a property found in the database gives true.
  // The caller stops on false, so the first open is not reported on properties that were never
  // stored.
  std::shared_ptr<APMDatabase> database = this->database();
  if (std::optional<APMUserAttribute> attribute = integerAttribute(name, value, setTimestamp)) {
    setUserPropertyInDatabaseOnWorkerQueue(*attribute);
  }
  foundation::Error error;
  // A missing database gives no answer and is reported as a failed query, with the error left
  // empty.
  std::optional<bool> exists = database ? database->containsUserAttributeWithName(name, &error) : std::nullopt;
  if (!exists) {
    monitor()->log(APMLogLevel::ErrorSampled, queryErrorCode, queryErrorMessage, error);
    return false;
  }
  if (!*exists) {
    monitor()->log(APMLogLevel::ErrorSampled, absentCode, absentMessage);
    return false;
  }
  return true;
}

// Chooses between a first open and a later launch by the "_fot" property, with the persisted
// first-open time as a second witness. If the property cannot be queried the method reports
// nothing, since a wrong guess could log a second first open for the same install.
void APMMeasurement::reportFirstOpenOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportFirstOpenOnWorkerQueue");
  std::shared_ptr<APMDatabase> database = this->database();
  foundation::Error error;
  std::optional<bool> opened = database ? database->containsUserAttributeWithName("_fot", &error) : std::nullopt;
  if (!opened) {
    monitor()->log(APMLogLevel::ErrorSampled, 23019, "Failed to query first open property. Error", error);
    return;
  }
  // The first launch remembers the version it runs, for a first open reported
  // later (one whose properties could not be written yet). A store older than
  // the remembering takes the version running now.
  if (identity_ && persistedConfig_ && !persistedConfig_->originalAppVersion()) {
    persistedConfig_->setOriginalAppVersion(identity_->appVersion());
  }
  // Read before "_f" is logged, because storing that event raises the count. "_pfo" therefore
  // gives the earlier first opens only: 0 on a first install, 1 on the first reinstall.
  const int64_t count = firstOpenCountFromKeychain();
  const double loadTime = initTimestamp();
  // The first open's time is kept outside the database too: a database
  // replaced after damage has lost "_fot", not the install's first open.
  const int64_t firstOpenMillis = persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  if (!*opened && firstOpenMillis != 0) {
    // Rounded in the same way as at the first open, so the restored property has its former value:
    // a stored time of 5000000 gives 7200000 again.
    if (auto attribute = integerAttribute("_fot", timestampMillisRoundedUpToNextHour(firstOpenMillis),
                                          static_cast<double>(firstOpenMillis) / 1000.0)) {
      setUserPropertyInDatabaseOnWorkerQueue(*attribute);
    }
    opened = true;
  }
  if (*opened) {
    // Opened before: a count still missing (an install older than the
    // counter) is written now, so a reinstall counts as one.
    if (count < 1) {
      APMKeychainWrapper::upsertKeychainValue("1", kFirstOpenCountIdentifier,
                                              system::Bundle::main()->bundleIdentifier());
    }
    APMAnalytics::setDeferredAnalyticsCollection(Value());
    reportSessionStartOnWorkerQueueWithTimestamp(loadTime, false);
    if (persistedConfig_) persistedConfig_->setLoadTimestampValue(Value());
    return;
  }

  // Zero marks an install that was first opened under another version. With no count, an original
  // version "1.0" and "1.2" running, "_fi" is 0 and "_uwa" is 1. A count of 1 or more means a
  // reinstall and gives 1 whatever the versions are.
  const int64_t firstInstall = count >= 1 ? 1 : (isVersionSameAsOriginalVersion() ? 1 : 0);
  const int64_t storedFirstOpen = persistedConfig_ ? persistedConfig_->firstOpenTimestampMilliseconds() : 0;
  const double firstInstallTime = storedFirstOpen != 0 ? static_cast<double>(storedFirstOpen) / 1000.0 : loadTime;
  // "_fi" has to be stored before "_fot". The latter marks the first open as done, so if it were
  // written first and "_fi" then failed, the next launch would take the other branch and not try
  // again.
  if (!setFirstOpenUserPropertyOnWorkerQueue("_fi", firstInstall, firstInstallTime, 23161,
                                             "Failed to query first open after install property after setting it. "
                                             "Error",
                                             23162, "Failed to set first open after install property")) {
    return;
  }
  const auto loadMillis = static_cast<int64_t>(loadTime * 1000.0);
  if (!setFirstOpenUserPropertyOnWorkerQueue("_fot", timestampMillisRoundedUpToNextHour(loadMillis), loadTime, 23020,
                                             "Failed to query first open property after setting it. Error", 23021,
                                             "Failed to set first open property")) {
    return;
  }

  const std::shared_ptr<APMRemoteConfig> config = remoteConfig();
  const bool efficient = config->efficientEngagementReportingEnabled();
  // Taken once and used for both "_f" and the engagement event, so that the two name the same
  // screen.
  const Value::Dictionary screen = APMScreenViewReporter::sharedInstance()->screenParameters();
  Value::Dictionary parameters;
  if (previousVADAppID_ && !previousVADAppID_->empty()) parameters.emplace("_pgmp", Value(*previousVADAppID_));
  parameters.emplace("_pfo", Value(count < 1 ? int64_t{0} : count));
  parameters.emplace("_uwa", Value(1 - firstInstall));
  Value deferred = APMAnalytics::deferredAnalyticsCollection();
  if (deferred.isNumber() && deferred.asBool()) parameters.emplace("_dac", Value(int64_t{1}));
  // With efficient reporting "_f" carries the engagement itself. The separate "_e" event below is
  // then marked with "_fr", unless the configuration removes it altogether.
  if (efficient) parameters.emplace("_et", Value(int64_t{1}));
  if (std::optional<APMEvent> firstOpen =
          APMEvent::create(kOrigin, false, "_f", loadTime, 0, APMRawParametersFromDictionary(parameters))) {
    firstOpen->addScreenParameters(APMRawParametersFromDictionary(screen));
    handleInternalEventOnWorkerQueue(*firstOpen);
  }

  // Cleared only now, because "_dac" above was read from it. The setting belongs to one first open
  // and must not reach a later one.
  APMAnalytics::setDeferredAnalyticsCollection(Value());
  if (persistedConfig_) persistedConfig_->setLoadTimestampValue(Value());
  // The session start follows "_f", so the first open is passed on ahead of the session it begins.
  reportSessionStartOnWorkerQueueWithTimestamp(loadTime, false);

  if (!config->redundantEngagementRemovalEnabled()) {
    Value::Dictionary engagement{{"_et", Value(int64_t{1})}};
    if (efficient) engagement.emplace("_fr", Value(int64_t{1}));
    if (std::optional<APMEvent> event =
            APMEvent::create(kOrigin, false, "_e", loadTime, 0, APMRawParametersFromDictionary(engagement))) {
      event->addScreenParameters(APMRawParametersFromDictionary(screen));
      handleInternalEventOnWorkerQueue(*event);
    }
  }

  // Keeps the exact time, not the rounded one, so that a lost "_fot" can be worked out from it at
  // a later launch.
  if (persistedConfig_) persistedConfig_->setFirstOpenTimestampMilliseconds(loadMillis);
  // The click is dated one millisecond before the first open, so the campaign comes before the
  // open it led to: 5000000 gives 4999999.
  reportStoredCampaignEventOnWorkerQueue(loadMillis - 1);

  if (shouldAllowAdNetworkRegistration()) {
    payments::AdNetwork::registerAppForAdNetworkAttribution();
  } else {
    monitor()->log(APMLogLevel::Debug, 23217, "Opted out of registration for ad network attribution");
  }
}

// --- sessions
// ------------------------------------------------------------------------------

void APMMeasurement::reportSessionStartOnWorkerQueueWithTimestamp(double timestamp, bool appInBackground) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportSessionStartOnWorkerQueue");
  std::shared_ptr<APMSessionReporter> reporter = sessionReporter();
  // A session that has not expired goes on, so calling this again during a live session does
  // nothing.
  if (!reporter || !persistedConfig_ || !reporter->isSessionExpired()) return;
  // This is the start the reporter's timer may still be waiting to make.
  reporter->sessionStartTimer().cancel();
  // Must come before the next line, which reads the session number that this update leaves in the
  // persisted settings.
  reporter->updatePropertiesForNewSessionStart();
  writeSessionStartOnWorkerQueue(persistedConfig_->sessionNumber(), timestamp, appInBackground, false);
}

// Stores the properties of the session and then logs its start event. Both the engine's own starts
// and those of the session reporter end here, and the caller has already settled the session
// number.
void APMMeasurement::writeSessionStartOnWorkerQueue(int64_t sessionNumber, double timestamp, bool appInBackground,
                                                    bool addScreenParameters) {
  std::shared_ptr<APMSessionReporter> reporter = sessionReporter();
  if (!reporter) return;
  // The properties are written before the event, since they are read from the database for the
  // event's metadata. With collection disabled they are left out of the database.
  if (enabled_.load()) {
    if (auto sessionID = reporter->sessionIDPropertyWithTimestamp(timestamp)) {
      setUserPropertyInDatabaseOnWorkerQueue(*sessionID);
    }
    if (auto number = APMUserAttribute::create(kOrigin, "_sno", APMValue(sessionNumber), clockNow())) {
      setUserPropertyInDatabaseOnWorkerQueue(*number);
    }
  }
  // The parameter needs both a start in the background and a configuration that allows it.
  const bool background = appInBackground && remoteConfig()->appInBackgroundParameterEnabled();
  if (std::optional<APMEvent> start = APMSessionStartEvent(sessionNumber, background, timestamp)) {
    if (addScreenParameters) {
      start->addScreenParameters(
          APMRawParametersFromDictionary(APMScreenViewReporter::sharedInstance()->screenParameters()));
    }
    handleInternalEventOnWorkerQueue(*start);
  }
}

// Gives an install without a session number the count of "_s" events it has recorded: 12 of them
// make the number 12. A number already set is left alone. After a failed query it stays 0, so a
// later call can try again.
void APMMeasurement::backfillSessionNumber() {
  if (!persistedConfig_ || persistedConfig_->sessionNumber() != 0) return;
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return;
  foundation::Error error;
  std::optional<APMEventAggregates> aggregates = database->eventAggregatesWithName("_s", &error);
  if (!aggregates && error.isSet()) {
    monitor()->log(APMLogLevel::ErrorSampled, 23063, "Unable to query event aggregates. Name, error", "_s", error);
    return;
  }
  if (aggregates) persistedConfig_->setSessionNumber(aggregates->lifetimeCount());
}

// --- version changes
// -----------------------------------------------------------------------

namespace {

// Persists current when it differs from the stored value and, when there was
// a stored value, logs name with previousKey = the stored value.
void reportChange(const std::string& current, const std::optional<std::string>& stored,
                  const std::function<void(const std::optional<std::string>&)>& persist, const char* name,
                  const char* previousKey) {
  const std::string previous = stored.value_or("");
  if (current == previous) return;
  // Stored before the event is logged, so the same change is not found again at the next start.
  // The very first value is stored without an event, because there is no previous one to report.
  // An empty current value clears the stored one.
  persist(current.empty() ? std::nullopt : std::optional<std::string>(current));
  if (!previous.empty()) APMAnalytics::logInternalEventWithOrigin(kOrigin, name, {{previousKey, Value(previous)}});
}

}  // namespace

void APMMeasurement::reportAppUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportAppUpdateOnWorkerQueue");
  if (!identity_ || !persistedConfig_) return;
  // A stored "1.0" with "1.1" running logs "_au" with "_pv" = "1.0". The function may hold this
  // without a guard because reportChange calls it before returning and does not keep it.
  reportChange(
      identity_->appVersion(), persistedConfig_->appVersion(),
      [this](const std::optional<std::string>& version) { persistedConfig_->setAppVersion(version); }, "_au", "_pv");
}

void APMMeasurement::reportOSUpdateOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("reportOSUpdateOnWorkerQueue");
  if (!persistedConfig_) return;
  reportChange(
      APMEnvironmentInfo::sharedInstance()->deviceOSVersion(), persistedConfig_->osVersion(),
      [this](const std::optional<std::string>& version) { persistedConfig_->setOSVersion(version); }, "_ou", "_po");
}

// --- the stored campaign link
// ----------------------------------------------------------------

void APMMeasurement::reportStoredCampaignEventOnWorkerQueue(std::optional<int64_t> clickTimestampMillis) {
  APMScheduler::checkOnBackgroundThreadWithMethodName(
      "reportStoredCampaignEventWithClickTimestampInMillisOnWorkerQueue:");
  std::shared_ptr<APMUserDefaults> defaults = APMUserDefaults::standardUserDefaults();
  if (!defaults) return;
  Value link = defaults->objectForKey(kAPMDeepLinkKey);
  if (!link.isString() || link.asString().empty()) return;
  Value stored = defaults->objectForKey(kAPMDeepLinkTimestampKey);
  // A missing or unusable timestamp counts as 0, so the link is still reported.
  const double storedSeconds = stored.isNumber() ? stored.asDouble() : 0.0;
  std::string url = link.asString();
  Value::Dictionary extra;
  // An expired link is not reported as it stands. Its address, source and medium become "(not
  // set)" and "_cc" is 1, so the event still shows that there was a campaign. Otherwise "_cc"
  // comes from the stored time, converted from seconds to milliseconds.
  if (APMIsDeepLinkCacheExpired(*defaults, remoteConfig()->attributionCacheTTLInterval())) {
    url = "(not set)";
    extra.emplace("utm_source", Value("(not set)"));
    extra.emplace("utm_medium", Value("(not set)"));
    extra.emplace("_cc", Value(int64_t{1}));
  } else {
    extra.emplace("_cc", Value(APMPreviousHourStartMillis(static_cast<int64_t>(storedSeconds * 1000.0))));
  }
  // Clearing has to wait until the link and its time are copied and the expiry is checked, as all
  // of these read the cache. It comes before the handling so that a link is reported once.
  APMClearDeepLinkCache(*defaults);
  handleOpenURLOnWorkerQueue(foundation::Url::fromString(url),
                             clickTimestampMillis ? Value(*clickTimestampMillis) : Value(), storedSeconds,
                             Value(extra));
}

// --- properties of the launch
// ------------------------------------------------------------------

void APMMeasurement::setPersonalizedAdsUserPropertyOnWorkerQueue() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("setPersonalizedAdsUserPropertyOnWorkerQueue");
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return;
  foundation::Error error;
  std::optional<APMUserAttribute> stored = database->userAttributeWithName("_npa", &error);
  // An unreadable property is not the same as an absent one: going on could store again a value
  // that has not changed, with a new time.
  if (!stored && error.isSet()) {
    monitor()->log(APMLogLevel::ErrorSampled, 23172, "Unable to read personalized ads user property. Error", error);
    return;
  }
  const Value disable = shouldDisableAdPersonalization();
  // No value means that nobody has made a choice. A property stored earlier is then removed, not
  // set to 0, which would state a choice.
  if (disable.isNull()) {
    if (!stored) return;
    foundation::Error deleteError;
    if (database->deleteUserAttributeWithName("_npa", &deleteError)) {
      monitor()->log(APMLogLevel::WarningSampled, 23180, "No value set for personalized ads. Removing user property.");
    } else {
      monitor()->log(APMLogLevel::ErrorSampled, 23173,
                     "Unable to remove personalized ads user property in the "
                     "database. Error",
                     deleteError);
    }
    return;
  }
  // An unchanged value is not written again, so the property keeps the time at which it was first
  // set to that value.
  if (stored && stored->value().isInt64() && stored->value().int64Value() == disable.asInt64()) return;
  if (auto attribute = integerAttribute("_npa", disable.asInt64(), clockNow())) {
    setUserPropertyInDatabaseOnWorkerQueue(*attribute);
  }
}

// Records that the advertising ID was reset, but only for an install that has the "_id" property
// and no "_lair" yet. writeEvent calls this before it reads the user properties.
void APMMeasurement::setLastAdvertisingIDResetUserPropertyOnWorkerQueue() {
  std::shared_ptr<APMDatabase> database = this->database();
  if (!database) return;
  foundation::Error error;
  std::optional<bool> hasUserID = database->containsUserAttributeWithName("_id", &error);
  if (!hasUserID || !*hasUserID) return;
  std::optional<bool> hasReset = database->containsUserAttributeWithName("_lair", &error);
  if (!hasReset || *hasReset) return;
  if (auto attribute = integerAttribute("_lair", 1, clockNow())) setUserPropertyInDatabaseOnWorkerQueue(*attribute);
  // The early returns above leave the flag set, so writeEvent calls this again for a later event,
  // when "_id" may have been set.
  if (identity_) identity_->setShouldSetLastAdvertisingIDResetUserProperty(false);
}

}  // namespace tessera
