/*
 * Holds an app's measurement settings as text from a stored or newly supplied configuration
 * message and turns each into a bounded number on first read. Creation or updateMeasurementConfig
 * brings in a message, the parser fills the caches of settings and event configurations, and the
 * getters generated by the table read through numberFromCacheWithKey. cacheMutex_ guards the
 * caches and the current message, snapshotMutex_ the flag for a waiting experiment snapshot. Three
 * switches ask the experiment client before the configuration. An instance with neither app ID nor
 * database is the default one and refuses updates.
 */
#include "measurement/engine/APMRemoteConfig.h"

#include <cmath>
#include <mutex>

#include "measurement/base/APMError.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/experiments/APMEManager.h"
#include "measurement/messages/APMPBSlots.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMNameMaps.h"
#include "measurement/store/APMQueryString.h"
#include "platform/base/Clock.h"
#include "platform/foundation/NumberParser.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {

using namespace tessera::measurement;
namespace {

using foundation::Value;

// a < b for numbers of either kind, exactly for two integers.
bool lessThan(const Value& a, const Value& b) {
  // Through doubles, 9007199254740993 and 9007199254740992 would compare equal, so two integers
  // are compared as integers.
  if (a.isInteger() && b.isInteger()) return a.asInt64() < b.asInt64();
  return a.asDouble() < b.asDouble();
}

// Whole milliseconds to seconds: a fraction of a millisecond is dropped.
std::optional<Value> millisecondsToSeconds(const std::optional<Value>& number) {
  // A failed parse passes through as nullopt, so the caller falls back to its default. 1500
  // becomes 1.5.
  if (!number) return std::nullopt;
  return Value(static_cast<double>(number->asInt64()) / 1000.0);
}

}  // namespace

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::defaultInstance() {
  static auto* instance = new std::shared_ptr<APMRemoteConfig>(std::make_shared<APMRemoteConfig>());
  return *instance;
}

// isDefaultInstance_ reads the two members, since the parameters are moved from, and so must be
// declared after them. An instance with an app ID but no database is not a default one.
APMRemoteConfig::APMRemoteConfig(std::string appID, std::weak_ptr<APMDatabase> database)
    : appID_(std::move(appID)), database_(std::move(database)),
      isDefaultInstance_(appID_.empty() && database_.expired()) {}

// Drops the cached values, so the getters return to their defaults until a configuration is parsed
// again. cacheMutex_ is released before the experiment manager is called.
void APMRemoteConfig::reset() {
  {
    base::WriterLock lock(cacheMutex_);
    cachedValueByRemoteConfigKeys_.clear();
    cachedEventConfigByEventName_.clear();
    if (!isDefaultInstance_) remoteConfigProto_.reset();
  }
  if (experimentManager_) experimentManager_->reset();
}

std::optional<Value> APMRemoteConfig::cached(std::string_view key) const {
  base::ReaderLock lock(cacheMutex_);
  auto it = cachedValueByRemoteConfigKeys_.find(key);
  if (it == cachedValueByRemoteConfigKeys_.end()) return std::nullopt;
  return it->second;
}

void APMRemoteConfig::store(std::string_view key, Value value) {
  base::WriterLock lock(cacheMutex_);
  cachedValueByRemoteConfigKeys_.insert_or_assign(std::string(key), std::move(value));
}

// Stores the raw value from a configuration; a null value or empty key leaves the cache as it was.
std::optional<Value> APMRemoteConfig::cacheValue(const Value& value, std::string_view key) {
  if (value.isNull() || key.empty()) {
    APMMeasurement::monitor()->log(APMLogLevel::WarningSilent, 29019, "Cannot cache empty configuration value");
    return std::nullopt;
  }
  store(key, value);
  return value;
}

std::optional<Value> APMRemoteConfig::numberFromString(const Value& value) const {
  if (!value.isString()) {
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 29018, "Cannot parse number from non-string", value);
    return std::nullopt;
  }
  // The POSIX locale fixes the decimal point, whatever locale the device uses.
  return foundation::parseLocalizedNumber(value.asString(), foundation::kPosixLocaleIdentifier);
}

// Reads a setting and turns it into a number once. With 7200000 stored for an interval bounded by
// 15 and 86400, the text is parsed, block makes 7200 seconds of it, the bounds pass and 7200
// replaces the text in the cache. The next call returns that number as it is.
std::optional<Value> APMRemoteConfig::numberFromCacheWithKey(std::string_view key, const Value& defaultValue,
                                                             const std::optional<Value>& maxValue,
                                                             const std::optional<Value>& minValue,
                                                             const Conversion& block) {
  if (key.empty()) {
    APMMeasurement::monitor()->log(APMLogLevel::Debug, 29020, "Cannot get setting with empty key from cache");
    return std::nullopt;
  }
  std::optional<Value> current = cached(key);
  if (!current) {
    // The default is cached too, so later reads of a missing key need no write; parsing a new
    // configuration clears it.
    store(key, defaultValue);
    return defaultValue;
  }
  // A number in the cache has already been converted and checked. Going on would divide a time by
  // 1000 a second time.
  if (current->isNumber()) return current;
  std::optional<Value> number = numberFromString(*current);
  // block runs before the bounds are applied, which are in the converted unit, and is called with
  // nullopt when parsing failed.
  if (block) number = block(number);
  // Out-of-range numbers are replaced by the default, not clamped: 5 seconds with a minimum of 15
  // and a default of 3600 gives 3600. The bounds themselves are allowed.
  if (!number || (minValue && lessThan(*number, *minValue)) || (maxValue && lessThan(*maxValue, *number)))
    number = defaultValue;
  store(key, *number);
  return number;
}

double APMRemoteConfig::timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue,
                                                              double maxValue, double minValue) {
  // Default and bounds are in seconds while the stored text is in milliseconds.
  std::optional<Value> number =
      numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue), Value(minValue), millisecondsToSeconds);
  // nullopt, and so 0, comes back only for an empty key.
  return number ? number->asDouble() : 0;
}

int32_t APMRemoteConfig::intValueFromCacheWithKey(std::string_view key, int32_t defaultValue, int32_t maxValue,
                                                  int32_t minValue) {
  std::optional<Value> number = numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue), Value(minValue));
  // Truncating, as an int reading of a double does; out-of-range doubles
  // cannot pass the bounds.
  return number ? static_cast<int32_t>(number->asInt64()) : 0;
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue, int64_t maxValue,
                                                    int64_t minValue) {
  std::optional<Value> number = numberFromCacheWithKey(key, Value(defaultValue), Value(maxValue), Value(minValue));
  return number ? number->asInt64() : 0;
}

int64_t APMRemoteConfig::int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue) {
  std::optional<Value> number = numberFromCacheWithKey(key, Value(defaultValue), std::nullopt, std::nullopt);
  return number ? number->asInt64() : 0;
}

bool APMRemoteConfig::switchFromCacheWithKey(std::string_view key, int32_t defaultValue) {
  // The bounds admit 0 to 1, so a stored 2 yields the default rather than on.
  return intValueFromCacheWithKey(key, defaultValue, 1, 0) == 1;
}

// --- stored configuration ----------------------------------------------------------

namespace {

// Slots of the configuration messages.
constexpr int32_t kConfigVersionSlot = 0;

constexpr int32_t kConfigSettingsSlot = 3;
constexpr int32_t kConfigEventConfigsSlot = 4;
constexpr int32_t kConfigRoVuzAppIDSlot = 6;
// Slots count within one message type, so a number means different fields in different messages:
// slot 3 is the settings list above and the sampling rate below.
constexpr int32_t kSettingNameSlot = 0;
constexpr int32_t kSettingValueSlot = 1;
constexpr int32_t kEventConfigNameSlot = 0;
constexpr int32_t kEventConfigBlockedSlot = 1;
constexpr int32_t kEventConfigConversionSlot = 2;
constexpr int32_t kEventConfigSamplingRateSlot = 3;

}  // namespace

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::create(std::string appID,
                                                         const std::shared_ptr<APMDatabase>& database,
                                                         const MeasurementConfig* config,
                                                         std::shared_ptr<APMEManager> experimentManager) {
  // Returns nullptr without an app ID or a database, so callers must test the result.
  if (appID.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 29000,
                             "Cannot init remote configuration without valid Revavi App ID");
    return nullptr;
  }
  if (!database) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 29001,
                             "Cannot init remote configuration without valid database");
    return nullptr;
  }
  // joinExperimentManager calls shared_from_this, which needs an object already owned by a
  // shared_ptr, so it cannot be called from the constructor.
  auto instance = std::make_shared<APMRemoteConfig>(std::move(appID), database);
  // The experiment client first, so the switches it backs are in force
  // before any configuration is read.
  if (experimentManager) instance->joinExperimentManager(std::move(experimentManager));
  if (config) {
    // Goes through the same checks and database write as a later update. If it is refused the
    // instance is still returned, with no settings read from it.
    instance->updateMeasurementConfig(config);
  } else {
    std::shared_ptr<const MeasurementConfig> stored = instance->measurementConfigFromDatabase();
    {
      base::WriterLock lock(instance->cacheMutex_);
      instance->remoteConfigProto_ = stored;
    }
    // A stored configuration of another app stays the current object (its
    // version is reported) but none of its settings applies.
    if (stored) instance->parseRemoteConfigFromMeasurementConfig(stored.get());
  }
  return instance;
}

int64_t APMRemoteConfig::version() const {
  base::ReaderLock lock(cacheMutex_);
  // -1 means no configuration or one without a version, which keeps it apart from a real version
  // 0.
  if (!remoteConfigProto_ || !measurement::NANOHasField(remoteConfigProto_.get(), kConfigVersionSlot)) return -1;
  return measurement::NANOGetInt64(remoteConfigProto_.get(), kConfigVersionSlot);
}

// Checks the configuration, writes it to the database and then makes it current, in that order: a
// refused or unsaved configuration leaves the one in force untouched. The result is false in each
// of those cases.
bool APMRemoteConfig::updateMeasurementConfig(const MeasurementConfig* config) {
  APMScheduler::checkOnBackgroundThreadWithMethodName("updateMeasurementConfig:");
  if (isDefaultInstance_) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 29002, "Cannot update the default measurement configuration");
    return false;
  }
  if (!config) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 29003, "Cannot set empty measurement config to database");
    return false;
  }
  // With origin am two IDs must match: this one and the app ID tested next for every origin.
  if (APMIdentifiers::sharedInstance()->origin() == "am" &&
      NANOGetString(config, kConfigRoVuzAppIDSlot).asString() != appID_) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 29022,
                             "Cannot set measurement config when RoVuz App ID does not match");
    return false;
  }
  if (NANOGetString(config, kConfigAppIDSlot).asString() != appID_) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 29004,
                             "Cannot set measurement config when Revavi App ID does not match");
    return false;
  }
  // A database that is gone, or one that answers no without saying why,
  // has not stored the configuration: that is a failure like any other.
  foundation::Error error;
  std::shared_ptr<APMDatabase> database = database_.lock();
  bool stored = database && database->updateRemoteConfig(*config, &error);
  if (!stored) {
    if (!database) error = apm_errorWithCode(kAPMErrorPrecondition, "The measurement database is gone");
    APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 29005, "Cannot store config into the database", error);
    return false;
  }
  // The instance keeps its own object with shared ownership, so it does not hold on to the
  // caller's pointer after returning.
  std::shared_ptr<const MeasurementConfig> kept = MeasurementConfig::createWithMessageInfo(config->messageInfo());
  {
    base::WriterLock lock(cacheMutex_);
    remoteConfigProto_ = kept;
  }
  // Called after the lock ends because the parser takes cacheMutex_ itself.
  parseRemoteConfigFromMeasurementConfig(kept.get());
  return true;
}

std::unique_ptr<APMRemoteConfig::MeasurementConfig> APMRemoteConfig::measurementConfigFromDatabase() {
  APMScheduler::checkOnBackgroundThreadWithMethodName("measurementConfigFromDatabase");
  if (isDefaultInstance_) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 29015,
                             "Cannot retrieve a measurement configuration from the database for the default instance");
    return nullptr;
  }
  // Three results are told apart: a configuration, a failure with error set, and null without an
  // error, which is taken to mean that nothing has been stored yet and is logged at debug level.
  foundation::Error error;
  std::shared_ptr<APMDatabase> database = database_.lock();
  std::unique_ptr<MeasurementConfig> config;
  if (database) {
    config = database->queryMeasurementConfigWithError(&error);
  } else {
    error = apm_errorWithCode(kAPMErrorPrecondition, "The measurement database is gone");
  }
  if (!config) {
    if (error.isSet()) {
      APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 29016,
                               "Cannot retrieve configuration data from database. Error", error);
    } else {
      APMProcessMonitor()->log(
          APMLogLevel::Debug, 29017,
          "Configuration was not found in database. The configuration will be fetched from the network "
          "when necessary");
    }
  }
  return config;
}

// Replaces the cached settings and event configurations with those of the message. Both early
// returns come before the caches are cleared, so a message without settings or for another app
// changes nothing in them.
void APMRemoteConfig::parseRemoteConfigFromMeasurementConfig(const MeasurementConfig* config) {
  // A message read back cannot tell an absent list from an empty one; either
  // leaves the settings in force.
  std::vector<std::unique_ptr<measurement::APMPBSetting>> settings;
  if (config) settings = measurement::NANOGetArray<measurement::APMPBSetting>(config, kConfigSettingsSlot);
  if (settings.empty()) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 29012,
                             "Cannot parse empty measurement config. Using default values");
    return;
  }
  if (NANOGetString(config, kConfigAppIDSlot).asString() != appID_) return;

  {
    base::WriterLock lock(cacheMutex_);
    // Also removes numbers converted from the old texts and cached defaults, so each getter starts
    // afresh. The lock must end here, since cacheValue takes it for each setting.
    cachedValueByRemoteConfigKeys_.clear();
  }
  // A getter that finds its key missing before the loop reaches it caches the default; the text
  // stored here then overwrites it.
  for (const auto& setting : settings) {
    Value value = measurement::NANOGetString(setting.get(), kSettingValueSlot);
    cacheValue(value, NANOGetString(setting.get(), kSettingNameSlot).asString());
  }

  // Built without the lock and moved in as a whole, so a reader sees the old list or the new one
  // but no mixture. std::less<> allows a lookup by string_view without building a string.
  std::map<std::string, std::shared_ptr<const EventConfig>, std::less<>> eventConfigs;
  for (auto& eventConfig : measurement::NANOGetArray<EventConfig>(config, kConfigEventConfigsSlot)) {
    std::string name = NANOGetString(eventConfig.get(), kEventConfigNameSlot).asString();
    if (name.empty()) {
      APMProcessMonitor()->log(APMLogLevel::WarningSilent, 29013,
                               "Cannot cache event configuration with an empty configuration name");
      continue;
    }
    const APMNameMap& names = APMEventNameMap();
    // A name listed in the map is filed under its mapped name, so lookups must use that one. If
    // two entries end up with the same name, the later one wins.
    if (auto internal = names.find(name); internal != names.end()) name = internal->second;
    eventConfigs.insert_or_assign(std::move(name), std::shared_ptr<const EventConfig>(std::move(eventConfig)));
  }
  {
    base::WriterLock lock(cacheMutex_);
    cachedEventConfigByEventName_ = std::move(eventConfigs);
  }

  if (measurement::NANOHasField(config, kConfigVersionSlot)) {
    APMProcessMonitor()->log(APMLogLevel::Debug, 29014, "Successfully parsed a configuration. Version",
                             measurement::NANOGetInt64(config, kConfigVersionSlot));
  }
}

double APMRemoteConfig::lastRemoteConfigUpdateTimestamp() {
  if (isDefaultInstance_) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 29008,
                             "Cannot fetch the last configuration update timestamp from the default instance");
    return 0;
  }
  foundation::Error error;
  std::shared_ptr<APMDatabase> database = database_.lock();
  std::optional<double> timestamp;
  if (database) {
    timestamp = database->lastRemoteConfigUpdateTimestamp(&error);
  } else {
    error = apm_errorWithCode(kAPMErrorPrecondition, "The measurement database is gone");
  }
  if (!timestamp && error.isSet()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSampled, 29009,
                             "Failed to query last configuration update timestamp. Error", error);
  }
  // 0 stands for a failed query as well as no timestamp; isExpired then sees an age as large as
  // the clock reading itself.
  return timestamp.value_or(0);
}

bool APMRemoteConfig::isExpired() {
  if (isDefaultInstance_) {
    APMProcessMonitor()->log(APMLogLevel::ErrorSilent, 29007,
                             "Cannot fetch the last update timestamp from the default configuration");
    return false;
  }
  // The absolute age: a clock set backwards expires the configuration too.
  double age = std::fabs(base::Clock::current()->wallTime() - lastRemoteConfigUpdateTimestamp());
  // With an interval of 3600 s, an update 1000 s ago is still fresh; one 3600 s ago, or dated 7200
  // s ahead of the clock, is expired.
  return age >= remoteConfigCacheTimeInterval();
}

std::optional<foundation::Url> APMRemoteConfig::remoteConfigURLWithAppInstanceID(const std::string& appInstanceID,
                                                                                 const std::string& platform,
                                                                                 int64_t sdkVersion) {
  // When storage is denied the ID is blanked and the empty-argument check is skipped, so a URL can
  // still be built without it.
  std::string instanceID = appInstanceID;
  if (APMConsentSettingsUtil::isAnalyticsStorageDenied()) {
    instanceID.clear();
  } else if (appInstanceID.empty() || platform.empty()) {
    APMProcessMonitor()->log(
        APMLogLevel::ErrorSilent, 29010,
        "Cannot create a URL to fetch a configuration with empty app instance ID or empty platform (app "
        "instance, platform)",
        appInstanceID, platform);
    return std::nullopt;
  }
  std::optional<std::string> service = RULServiceEndpoints::addressForService(RULServiceMeasurement);
  if (!service) return std::nullopt;
  // The app ID is written into the path: anything that is not a path
  // character is escaped, so an ID cannot end the path early.
  std::string base = *service + "/config/app/" +
                     foundation::percentEncode(appID_, foundation::UrlCharacterSet::pathAllowed().removing("/?#")) +
                     "?";
  Value query = Value::dictionary({{"app_instance_id", instanceID}, {"platform", platform}, {"vad_version", sdkVersion}});
  // base already ends in a question mark, so the parameters follow directly. An app ID a/b?c has
  // become a%2Fb%3Fc in the path.
  return foundation::Url::fromString(base + apm_queryString(query));
}

std::shared_ptr<const APMRemoteConfig::EventConfig> APMRemoteConfig::eventConfigWithName(std::string_view name) const {
  if (name.empty()) {
    APMProcessMonitor()->log(APMLogLevel::WarningSilent, 29006, "Cannot find event config with empty event name");
    return nullptr;
  }
  // The shared pointer returned keeps the event configuration alive when a new message replaces
  // the map.
  base::ReaderLock lock(cacheMutex_);
  auto it = cachedEventConfigByEventName_.find(name);
  return it == cachedEventConfigByEventName_.end() ? nullptr : it->second;
}

// A blocked flag set to true decides at once. Set to false it does not exempt the event: the
// general switch for public or other names still applies.
bool APMRemoteConfig::isEventBlacklisted(std::string_view name) {
  std::shared_ptr<const EventConfig> config = eventConfigWithName(name);
  if (config && measurement::NANOHasField(config.get(), kEventConfigBlockedSlot) &&
      measurement::NANOGetBool(config.get(), kEventConfigBlockedSlot)) {
    return true;
  }
  return APMIsPublicName(name) ? blacklistPublic() : blacklistInternal();
}

bool APMRemoteConfig::isEventCustomConversion(std::string_view name) const {
  std::shared_ptr<const EventConfig> config = eventConfigWithName(name);
  return config && measurement::NANOGetBool(config.get(), kEventConfigConversionSlot);
}

// Tells whether a rate was sent, not whether it is usable: for a rate of 0 this is true while
// samplingRateForEvent gives 1.
bool APMRemoteConfig::eventHasSamplingRate(std::string_view name) const {
  std::shared_ptr<const EventConfig> config = eventConfigWithName(name);
  return config && measurement::NANOHasField(config.get(), kEventConfigSamplingRateSlot);
}

int32_t APMRemoteConfig::samplingRateForEvent(std::string_view name) const {
  std::shared_ptr<const EventConfig> config = eventConfigWithName(name);
  if (!config || !measurement::NANOHasField(config.get(), kEventConfigSamplingRateSlot)) return 1;
  int32_t rate = measurement::NANOGetInt32(config.get(), kEventConfigSamplingRateSlot);
  // 1 stands for missing or out of range: 0 and 70000 both give 1, while 2 and 65535 are accepted.
  return rate >= 2 && rate <= 65535 ? rate : 1;
}

// --- the table ------------------------------------------------------------------

#define TIME(name, key, def, min, max) \
  double APMRemoteConfig::name() { return timeIntervalInSecondsFromCacheWithKey(key, def, max, min); }
// Rows list the minimum before the maximum, while the functions take the maximum first; the macros
// swap them. Each row must match a getter declared in the class.
#define INT(name, key, def, min, max) \
  int32_t APMRemoteConfig::name() { return intValueFromCacheWithKey(key, def, max, min); }
#define INT64(name, key, def, min, max) \
  int64_t APMRemoteConfig::name() { return int64ValueFromCacheWithKey(key, def, max, min); }
#define SWITCH(name, key, def) \
  bool APMRemoteConfig::name() { return switchFromCacheWithKey(key, def); }

// TIME rows give default, minimum and maximum in seconds although the configuration sends
// milliseconds: for this row 7200000 gives 7200, 5000 falls below 15 and gives 3600, and no entry
// gives 3600 too. INT and INT64 rows use the number in the unit it was sent. SWITCH rows are on
// only for a value that reads as 1, or by default.
TIME(uploadingInterval, "measurement.upload.interval", 3600, 15, 86400)
TIME(uploadingInitialDelayInterval, "measurement.upload.initial_upload_delay_time", 15, 1, 86400)
TIME(uploadingRetryInterval, "measurement.upload.retry_time", 1800, 60, 86400)
INT(uploadingRetryCount, "measurement.upload.retry_count", 6, 1, 24)
TIME(uploadingBackoffInterval, "measurement.upload.backoff_period", 43200, 3600, 604800)
TIME(uploadingRealTimeInterval, "measurement.upload.realtime_upload_interval", 10, 10, 15)
TIME(uploadingDebugModeInterval, "measurement.upload.debug_upload_interval", 1, 1, 15)
INT64(uploadMaxBundlesLimit, "measurement.upload.max_bundles", 100, 1, 10000)
INT64(uploadMaxEventsPerBundle, "measurement.upload.max_events_per_bundle", 1000, 1, 1000000)
INT64(uploadMaxSizeLimitBytes, "measurement.upload.max_batch_size", 65536, 0, 10485760)
TIME(maxQueueTime, "measurement.upload.max_queue_time", 2419200, 604800, 7862400)
TIME(databaseDeleteStaleBundlesInterval, "measurement.upload.stale_data_deletion_interval", 86400, 3600, 604800)
INT(maxEventsPerDay, "measurement.upload.max_events_per_day", 100000, 0, 1000000)
INT(maxPublicEventsPerDay, "measurement.upload.max_public_events_per_day", 50000, 0, 1000000)
INT(maxConversionsPerDay, "measurement.upload.max_conversions_per_day", 10000, 0, 1000000)
INT(maxErrorEventsPerDay, "measurement.upload.max_error_events_per_day", 1000, 0, 1000000)
INT(maxRealtimeEventCountPerDay, "measurement.upload.max_realtime_events_per_day", 10, 0, 10)
SWITCH(configurableLimitsEnabled, "measurement.upload.configurable_limits_enabled", 1)
SWITCH(blacklistInternal, "measurement.upload.blacklist_internal", 0)
SWITCH(blacklistPublic, "measurement.upload.blacklist_public", 0)
INT(maxEventsStored, "measurement.store.max_stored_events_per_app", 100000, 0, 1000000)
SWITCH(isEventSamplingEnabled, "measurement.event_sampling_enabled", 0)
SWITCH(checksumEnabled, "measurement.quality.checksum", 0)
INT(analyticsAccountTimeZoneOffsetMinutes, "measurement.account.time_zone_offset_minutes", 0, -900, 900)
INT(maxAudienceCount, "measurement.audience.max_count", 50, 0, 500)
INT(maxFiltersPerAudience, "measurement.audience.filter_max_count_per_audience", 10, 0, 100)
INT(maxFilterResultCount, "measurement.audience.filter_result_max_count", 200, 0, 2000)
INT(maxParametersPerFilter, "measurement.audience.parameter_max_count_filter", 25, 0, 250)
TIME(sessionDefaultTimeoutInterval, "measurement.session.default_timeout_interval", 1800, 0, 86400)
TIME(sessionDefaultMinimumInterval, "measurement.session.default_minimum_interval", 10, 0, 86400)
TIME(sessionEventUserEngagementInterval, "measurement.session.event_user_engagement_interval", 3600, 0, 86400)
SWITCH(appBackgroundedEventEnabled, "measurement.lifecycle.app_backgrounded_tracking", 1)
SWITCH(appInBackgroundParameterEnabled, "measurement.lifecycle.app_in_background_parameter", 1)
TIME(networkTimeout, "measurement.network.network_timeout", 60, 30, 3600)
TIME(remoteConfigCacheTimeInterval, "measurement.config.cache_time", 3600, 60, 86400)
TIME(monitoringSamplePeriod, "measurement.monitoring.sample_period_millis", 86400, 0, 604800)
TIME(adIDCacheTime, "measurement.ad_id_cache_time", 1, 0, 86400)
SWITCH(gateIDFAOnATTMASEnabled, "measurement.attmas_gate", 0)
SWITCH(lastAdvertisingIDResetFeatureEnabled, "measurement.last_advertising_id_reset_feature_enabled", 1)
INT(maxTrackedCurrencies, "measurement.lifetimevalue.max_currency_tracked", 4, 1, 100)
TIME(attributionCacheTTLInterval, "measurement.attribution.cache.ttl", 604800, 86400, 2592000)
SWITCH(isDeferredDeepLinkEnabled, "measurement.ddl.enabled", 1)
INT(maxDeferredDeepLinkRetryCount, "measurement.ddl.retry_count", 5, 0, 10)
SWITCH(isConsentSettingsEnabled, "measurement.api.consent_settings", 1)
SWITCH(isConsentSettings3PEnabled, "measurement.api.consent_settings_3p", 1)

#undef TIME
#undef INT
#undef INT64
#undef SWITCH

int32_t APMRemoteConfig::maxBundlesCreatedPerIteration() {
  // A count that goes through the time path: the server's number is divided
  // by 1000 like a time's, and the bounds are those seconds.
  double value =
      timeIntervalInSecondsFromCacheWithKey("measurement.upload.max_bundles_created_per_iteration", 100, 10000, 1);
  // 250000 becomes 250. 500 becomes 0.5, which is under the minimum of 1, so 100 is returned; 1500
  // becomes 1.5 and is cut to 1.
  return static_cast<int32_t>(value);
}

// The default is also the minimum, so a configuration can raise the limit up to 100 but not lower
// it: 40 gives 40, while 10 and 200 both give 25. With configurable limits off the key is not
// read.
int32_t APMRemoteConfig::maxPublicUserProperties() {
  if (!configurableLimitsEnabled()) return 25;
  return intValueFromCacheWithKey("measurement.upload.max_public_user_properties", 25, 100, 25);
}

// The same scheme with 500 as the floor: 1200 is accepted, 100 and 5000 give 500.
int32_t APMRemoteConfig::maxEventNameCardinality() {
  if (!configurableLimitsEnabled()) return 500;
  return intValueFromCacheWithKey("measurement.upload.max_event_name_cardinality", 500, 2000, 500);
}

int32_t APMRemoteConfig::maxPublicEventParams() {
  if (!configurableLimitsEnabled()) return 25;
  return intValueFromCacheWithKey("measurement.upload.max_public_event_params", 25, 100, 25);
}

// --- experiment client -------------------------------------------------------------

std::shared_ptr<APMRemoteConfig> APMRemoteConfig::createWithExperimentManager(
    std::string appID, std::shared_ptr<APMEManager> experimentManager) {
  // There is no database here, so updateMeasurementConfig on this instance fails; the switches
  // backed by the client can still be read.
  auto config = std::make_shared<APMRemoteConfig>(std::move(appID));
  if (experimentManager) config->joinExperimentManager(std::move(experimentManager));
  return config;
}

// experimentManager must not be null; both callers test it first.
void APMRemoteConfig::joinExperimentManager(std::shared_ptr<APMEManager> experimentManager) {
  experimentManager_ = std::move(experimentManager);
  std::shared_ptr<APMESDKProperty> property = APMESDKProperty::initWithName(kExperimentSDKName);
  property->setVersion(APMIdentity::dizOririzazizeLibraryVersion());
  experimentClient_ = experimentManager_->registerSDKProperty(
      property, {{kEfficientEngagementReportingFlag, Value(0)},
                 {kRedundantEngagementRemovalFlag, Value(0)},
                 {kNetworkBackgroundSessionFlag, Value(0)}});
  // Without a client the three switches are read from the configuration instead.
  if (experimentClient_) {
    experimentClient_->setDelegate(shared_from_this());
    foundation::Error error;
    // A false result without an error is let pass; a failure with one is logged, and the instance
    // is kept either way.
    if (!experimentClient_->activateLatestSnapshot(&error) && error.isSet())
      APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 29023, "Cannot activate stale snapshot. Error", error);
  }
}

std::vector<int64_t> APMRemoteConfig::experimentIDs() {
  return experimentManager_ ? experimentManager_->experimentIDs() : std::vector<int64_t>();
}

bool APMRemoteConfig::hasNewSnapshot() const {
  base::MutexLock lock(snapshotMutex_);
  return hasNewSnapshot_;
}

// Puts a waiting snapshot in force at a moment the caller picks. snapshotMutex_ is not held while
// the client works, and a failure leaves the flag set so that the next call tries again.
bool APMRemoteConfig::activateNewSnapshot() {
  if (!hasNewSnapshot() || !experimentClient_) return false;
  foundation::Error error;
  if (!experimentClient_->activateLatestSnapshot(&error)) {
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 29024, "Cannot activate snapshot. Error", error);
    return false;
  }
  base::MutexLock lock(snapshotMutex_);
  hasNewSnapshot_ = false;
  return true;
}

void APMRemoteConfig::clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>& /*client*/) {
  base::MutexLock lock(snapshotMutex_);
  // Only marks the snapshot as waiting; activateNewSnapshot is what activates it.
  hasNewSnapshot_ = true;
}

void APMRemoteConfig::clientDidReceiveFetchError(const std::shared_ptr<APMEClient>& /*client*/,
                                                 const foundation::Error& error) {
  if (error.isSet())
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 29025, "Cannot fetch experiment. Error", error);
}

bool APMRemoteConfig::shouldFetchExperimentsForClient(const std::shared_ptr<APMEClient>& /*client*/) {
  // Experiments are fetched only while the engine collects.
  if (!APMMeasurement::hasSharedInstance()) return false;
  std::shared_ptr<APMMeasurement> engine = APMMeasurement::sharedInstance();
  return engine && engine->isEnabled();
}

// With a client, its flag value decides, and a flag without a value is off whatever the
// configuration says. The configuration key is read only when there is no client, with off as the
// default.
bool APMRemoteConfig::experimentSwitch(const char* flagName, std::string_view key) {
  if (experimentClient_) {
    Value value = experimentClient_->valueForFlag(flagName);
    if (!value.isNull()) return value.asBool();
  }
  if (experimentClient_) return false;
  return switchFromCacheWithKey(key, 0);
}

bool APMRemoteConfig::efficientEngagementReportingEnabled() {
  return experimentSwitch(kEfficientEngagementReportingFlag,
                          "measurement.collection.efficient_engagement_reporting_enabled");
}

bool APMRemoteConfig::redundantEngagementRemovalEnabled() {
  return experimentSwitch(kRedundantEngagementRemovalFlag,
                          "measurement.collection.redundant_engagement_removal_enabled");
}

// Without a client, measurement.network.background_session_enabled must be 1 for this to be true.
bool APMRemoteConfig::isNetworkBackgroundSessionEnabled() {
  return experimentSwitch(kNetworkBackgroundSessionFlag, "measurement.network.background_session_enabled");
}

}  // namespace tessera
