/*
 * Turns each typed value into a key under one prefix and moves it to or from a single preferences
 * suite on a serial queue. Most getters go through objectOnQueue() or int64ForKey() and replace a
 * wrong type with zero, null or nullopt; most setters end in storeOnQueue(), which picks between
 * an immediate write and a delayed one. Delayed writes share a generation counter and a pending
 * flag, both changed on the queue, so the newest scheduled block is the one that writes. The
 * search-ad campaign value skips the queue, and the measurement switch uses the queue but lives in
 * the standard preferences.
 */
#include "measurement/base/APMPersistedConfig.h"

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/dispatch/Queue.h"
#include "platform/security/Random.h"

namespace tessera {
namespace {

constexpr double kWriteBackDelaySeconds = 1.0;

// A value in [0, bound), uniform, from the secure random source.
uint32_t uniformRandom(uint32_t bound) {
  // Rejection keeps the draw uniform: only values below the largest multiple
  // of bound count.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t value = 0;
    // A failing random source ends the loop with 0, which is inside the range, so callers cannot
    // tell it from a drawn 0.
    if (!security::randomBytes(&value, sizeof value)) return 0;
    if (value < limit) return value % bound;
  }
}

}  // namespace

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::sharedInstance() {
  // The pointer is allocated once and never freed, so code that still runs during process exit can
  // use the instance after static destructors have started.
  static auto* shared = new std::shared_ptr<APMPersistedConfig>(create(kSuiteName));
  if (!*shared) APMProcessMonitor()->log(APMLogLevel::ErrorSampled, 27001, "PersistedConfig's shared instance is nil");
  return *shared;
}

std::shared_ptr<APMPersistedConfig> APMPersistedConfig::create(const std::string& suiteName) {
  // APMUserDefaults takes an empty suite name to mean the standard preferences, so without this
  // check clearValues() on such an instance would act on the application's own settings.
  if (suiteName.empty()) return nullptr;
  // The constructor is private, which rules out make_shared. The instance has to be owned by a
  // shared_ptr, because scheduleSynchronizeToDisk() relies on weak_from_this(); without an owner
  // the weak pointer would be empty and no delayed write would run.
  return std::shared_ptr<APMPersistedConfig>(new APMPersistedConfig(suiteName));
}

APMPersistedConfig::APMPersistedConfig(const std::string& suiteName)
    : name_(suiteName),
      userDefaults_(std::make_shared<APMUserDefaults>(suiteName)),
      serialQueue_(dispatch::Queue::createSerial("APMPersistedConfig")) {}

APMPersistedConfig::~APMPersistedConfig() {
  // Nothing else holds the instance now, not even its pending write-back
  // (that holds it weakly), so the flag is read alone. What waited for that
  // write-back is not left to chance.
  if (writeBackPending_) userDefaults_->synchronize();
}

std::string APMPersistedConfig::keyFor(std::string_view name) { return "/revavi/measurement/" + std::string(name); }

// --- primitives -----------------------------------------------------------------

foundation::Value APMPersistedConfig::objectOnQueue(std::string_view key) {
  // Returning here keeps an empty key off the queue and avoids the warning that APMUserDefaults
  // logs for one.
  if (key.empty()) return {};
  foundation::Value value;
  // The block may write to a local by reference because sync() returns after the block has run.
  // Called from a block already on this serial queue, it would wait for itself.
  serialQueue_->sync([&] { value = userDefaults_->objectForKey(key); });
  return value;
}

void APMPersistedConfig::storeOnQueue(const foundation::Value& value, std::string_view key, bool writeBack) {
  if (key.empty()) return;
  // The lookup and the store share one block, so no other write made through this queue can come
  // between them and change whether the key counts as new.
  serialQueue_->sync([&] {
    // A value's first appearance (the app instance ID, the day offset, the
    // first-open time: made once per installation) goes to disk at once, so
    // a crash right after a first start keeps the identity; later changes,
    // which come many times a minute, wait for the write-back.
    const bool later = writeBack && !userDefaults_->objectForKey(key).isNull();
    // With writeBack false, later is false as well, so the value is persisted now and no block is
    // scheduled. With writeBack true, a new key is persisted now and an existing one later, and
    // both schedule a write-back. Removing an existing value by storing null therefore also waits
    // for the write-back.
    userDefaults_->setObject(value, key, later ? APMUserDefaults::Persist::Later : APMUserDefaults::Persist::Now);
    if (writeBack) scheduleSynchronizeToDisk();
  });
}

int64_t APMPersistedConfig::int64ForKey(std::string_view key) { return int64ForKey(key, *userDefaults_); }

// The store is a parameter so that a value kept outside this suite, such as the measurement
// switch, is still read in order with the writes made on this queue. The result 0 stands for a
// missing key, a wrong type and a stored 0 alike; a caller that must tell them apart has to read
// the Value itself.
int64_t APMPersistedConfig::int64ForKey(std::string_view key, APMUserDefaults& store) {
  if (key.empty()) return 0;
  foundation::Value value;
  serialQueue_->sync([&] { value = store.objectForKey(key); });
  return value.isNumber() ? value.asInt64() : 0;
}

double APMPersistedConfig::doubleForKey(std::string_view key) {
  foundation::Value value = objectOnQueue(key);
  return value.isNumber() ? value.asDouble() : 0;
}

// Neither this nor dictionaryForKey() checks the type: the stored value comes back as it is, and
// stringValue() and defaultEventParameters() do the checking.
foundation::Value APMPersistedConfig::stringForKey(std::string_view key) { return objectOnQueue(key); }
foundation::Value APMPersistedConfig::dictionaryForKey(std::string_view key) { return objectOnQueue(key); }

void APMPersistedConfig::setInt64(int64_t value, std::string_view key) { storeOnQueue(value, key, true); }
void APMPersistedConfig::setDouble(double value, std::string_view key) { storeOnQueue(value, key, true); }
// nullopt becomes a null Value, which removes the key, so a later stringValue() answers nullopt
// again.
void APMPersistedConfig::setString(const std::optional<std::string>& value, std::string_view key) {
  storeOnQueue(value ? foundation::Value(*value) : foundation::Value(), key, true);
}
// Anything other than a dictionary is turned into null and so removes what was stored, rather than
// leaving the old dictionary in place.
void APMPersistedConfig::setDictionary(const foundation::Value& value, std::string_view key) {
  storeOnQueue(value.isDictionary() ? value : foundation::Value(), key, true);
}

std::optional<std::string> APMPersistedConfig::stringValue(std::string_view name) {
  foundation::Value value = stringForKey(keyFor(name));
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

double APMPersistedConfig::doubleValue(std::string_view name) { return doubleForKey(keyFor(name)); }

// --- write-back -----------------------------------------------------------------

void APMPersistedConfig::scheduleSynchronizeToDisk() {
  // Raising the counter is what cancels earlier blocks: they stay in the queue but no longer
  // match. The counter and flag have no lock, which is why this must run on the queue.
  uint64_t generation = ++synchronizeGeneration_;
  writeBackPending_ = true;
  // A strong pointer here would keep the instance alive until the delay ends. With a weak one it
  // can be destroyed earlier, and the destructor then does the write that was pending.
  std::weak_ptr<APMPersistedConfig> weakSelf = weak_from_this();
  serialQueue_->after(kWriteBackDelaySeconds, [weakSelf, generation] {
    std::shared_ptr<APMPersistedConfig> self = weakSelf.lock();
    // Changes at 0, 0.4 and 0.9 s get generations 1, 2 and 3. The blocks due at 1.0 and 1.4 s find
    // 3 and return; the one due at 1.9 s matches and writes all three changes. A steady stream of
    // changes less than a second apart keeps moving the write back.
    if (!self || self->synchronizeGeneration_ != generation) return;
    self->writeBackPending_ = false;
    self->synchronizeToDisk();
  });
}

void APMPersistedConfig::cancelScheduledSynchronize() {
  auto cancel = [this] {
    // A scheduled block still fires but sees a newer generation and returns. The values remain
    // changed in memory, and with the flag cleared the destructor does not write them either.
    ++synchronizeGeneration_;
    writeBackPending_ = false;
  };
  // A sync() from the queue onto itself would never return, so a caller already on the queue runs
  // the cancellation directly.
  if (serialQueue_->isCurrent()) {
    cancel();
  } else {
    serialQueue_->sync(cancel);
  }
}

// Uses no queue of its own, because the write-back block calls it while running on the serial
// queue. It leaves the pending flag and generation alone, so a write-back already scheduled still
// runs afterwards.
void APMPersistedConfig::synchronizeToDisk() { userDefaults_->synchronize(); }

void APMPersistedConfig::clearValues() {
  // Runs on the queue so that it cannot fall between the lookup and the store in storeOnQueue().
  // Keys stored afterwards count as new again and are persisted at once.
  serialQueue_->sync([&] { userDefaults_->clearAllData(); });
}

// --- typed values ---------------------------------------------------------------

double APMPersistedConfig::lastDeleteStaleBundlesTimestamp() { return doubleValue("last_delete_stale"); }
void APMPersistedConfig::setLastDeleteStaleBundlesTimestamp(double s) { setDouble(s, keyFor("last_delete_stale")); }
double APMPersistedConfig::lastBackoffTimestamp() { return doubleValue("last_backoff"); }
void APMPersistedConfig::setLastBackoffTimestamp(double s) { setDouble(s, keyFor("last_backoff")); }
double APMPersistedConfig::lastSuccessfulUploadTimestamp() { return doubleValue("last_successful_upload"); }
void APMPersistedConfig::setLastSuccessfulUploadTimestamp(double s) { setDouble(s, keyFor("last_successful_upload")); }
double APMPersistedConfig::lastFailedUploadTimestamp() { return doubleValue("last_failed_upload"); }
void APMPersistedConfig::setLastFailedUploadTimestamp(double s) { setDouble(s, keyFor("last_failed_upload")); }

foundation::Value APMPersistedConfig::searchAdCampaignValue() {
  foundation::Value value = userDefaults_->objectForKey(keyFor("is_search_ad_campaign"));
  return value.isNumber() ? value : foundation::Value();
}
void APMPersistedConfig::setSearchAdCampaignValue(const foundation::Value& number) {
  // A value that is not a number is ignored and the stored one stays, unlike
  // setLoadTimestampValue() and its like, where such a value removes the key.
  if (number.isNumber()) userDefaults_->setObject(number, keyFor("is_search_ad_campaign"));
}

double APMPersistedConfig::lastSearchAdLookUpTimestamp() { return doubleValue("search_ad_last_attempt_timestamp"); }
void APMPersistedConfig::setLastSearchAdLookUpTimestamp(double s) {
  setDouble(s, keyFor("search_ad_last_attempt_timestamp"));
}
int64_t APMPersistedConfig::searchAdRetryCount() { return int64ForKey(keyFor("search_ad_number_of_retries")); }
void APMPersistedConfig::setSearchAdRetryCount(int64_t n) { setInt64(n, keyFor("search_ad_number_of_retries")); }

std::optional<std::string> APMPersistedConfig::appInstanceID() { return stringValue("app_instance_id"); }
void APMPersistedConfig::setAppInstanceID(const std::optional<std::string>& v) {
  setString(v, keyFor("app_instance_id"));
}
std::optional<std::string> APMPersistedConfig::appIDFromVAD() { return stringValue("vad_app_id"); }
void APMPersistedConfig::setAppIDFromVAD(const std::optional<std::string>& v) { setString(v, keyFor("vad_app_id")); }
std::optional<std::string> APMPersistedConfig::appIDFromRoVuz() { return stringValue("rovuz_app_id"); }
void APMPersistedConfig::setAppIDFromRoVuz(const std::optional<std::string>& v) {
  setString(v, keyFor("rovuz_app_id"));
}
std::optional<std::string> APMPersistedConfig::hashedResettableDeviceID() { return stringValue("hashed_idfa"); }
void APMPersistedConfig::setHashedResettableDeviceID(const std::optional<std::string>& v) {
  setString(v, keyFor("hashed_idfa"));
}
std::optional<std::string> APMPersistedConfig::appVersion() { return stringValue("app_version"); }
void APMPersistedConfig::setAppVersion(const std::optional<std::string>& v) { setString(v, keyFor("app_version")); }
std::optional<std::string> APMPersistedConfig::originalAppVersion() { return stringValue("original_app_version"); }
void APMPersistedConfig::setOriginalAppVersion(const std::optional<std::string>& v) {
  setString(v, keyFor("original_app_version"));
}
std::optional<std::string> APMPersistedConfig::osVersion() { return stringValue("os_version"); }
void APMPersistedConfig::setOSVersion(const std::optional<std::string>& v) { setString(v, keyFor("os_version")); }

double APMPersistedConfig::midnightOffset() {
  const std::string key = keyFor("midnight_offset");
  foundation::Value stored = objectOnQueue(key);
  // The type is tested here instead of calling doubleValue(), because 0 is a valid offset and must
  // not be mistaken for a missing one, which would cause a new draw.
  if (stored.isNumber()) return stored.asDouble();
  // The draw is in whole milliseconds and the result in seconds: 12345678 becomes 12345.678, and
  // the largest draw, 86399999, becomes 86399.999, still below a full day.
  double offset = uniformRandom(86400000) / 1000.0;
  setDouble(offset, key);
  return offset;
}

double APMPersistedConfig::lastMonitorDataSampledTimestamp() {
  return doubleValue("last_monitor_data_sampled_timestamp");
}
void APMPersistedConfig::setLastMonitorDataSampledTimestamp(double s) {
  setDouble(s, keyFor("last_monitor_data_sampled_timestamp"));
}
std::optional<std::string> APMPersistedConfig::configServerLastModifiedString() {
  return stringValue("last_modified_since_key");
}
void APMPersistedConfig::setConfigServerLastModifiedString(const std::optional<std::string>& v) {
  setString(v, keyFor("last_modified_since_key"));
}
int64_t APMPersistedConfig::firstOpenTimestampMilliseconds() { return int64ForKey(keyFor("first_open_timestamp_ms")); }
void APMPersistedConfig::setFirstOpenTimestampMilliseconds(int64_t ms) {
  setInt64(ms, keyFor("first_open_timestamp_ms"));
}

// Returns a Value rather than a double so that null can say "never stored", apart from a stored 0.
foundation::Value APMPersistedConfig::loadTimestampValue() {
  foundation::Value value = objectOnQueue(keyFor("load_timestamp"));
  return value.isNumber() ? value : foundation::Value();
}
void APMPersistedConfig::setLoadTimestampValue(const foundation::Value& number) {
  storeOnQueue(number.isNumber() ? number : foundation::Value(), keyFor("load_timestamp"), false);
}
// Callers get three states: null when nothing is stored, or a number that is zero or not.
foundation::Value APMPersistedConfig::allowPersonalizedAds() {
  foundation::Value value = objectOnQueue(keyFor("allow_personalized_ads"));
  return value.isNumber() ? value : foundation::Value();
}
void APMPersistedConfig::setAllowPersonalizedAds(const foundation::Value& number) {
  storeOnQueue(number.isNumber() ? number : foundation::Value(), keyFor("allow_personalized_ads"), false);
}
std::optional<std::string> APMPersistedConfig::vevivideFeatureRollouts() {
  return stringValue("vevivide_feature_rollouts");
}
void APMPersistedConfig::setVevivideFeatureRollouts(const std::optional<std::string>& v) {
  setString(v, keyFor("vevivide_feature_rollouts"));
}
foundation::Value APMPersistedConfig::deferredDeepLinkRetrievalComplete() {
  foundation::Value value = objectOnQueue(keyFor("deep_link_retrieval_complete"));
  return value.isNumber() ? value : foundation::Value();
}
void APMPersistedConfig::setDeferredDeepLinkRetrievalComplete(const foundation::Value& number) {
  storeOnQueue(number.isNumber() ? number : foundation::Value(), keyFor("deep_link_retrieval_complete"), false);
}
int64_t APMPersistedConfig::deferredDeepLinkRetryCount() { return int64ForKey(keyFor("deep_link_retry_count")); }
void APMPersistedConfig::setDeferredDeepLinkRetryCount(int64_t n) { setInt64(n, keyFor("deep_link_retry_count")); }
bool APMPersistedConfig::shouldSetLastAdvertisingIDResetUserProperty() {
  return int64ForKey(keyFor("set_last_advertising_id_reset")) != 0;
}
void APMPersistedConfig::setShouldSetLastAdvertisingIDResetUserProperty(bool v) {
  // False is stored as 0 rather than removed; the getter reads a missing key and 0 both as false.
  setInt64(v ? 1 : 0, keyFor("set_last_advertising_id_reset"));
}
foundation::Value APMPersistedConfig::defaultEventParameters() {
  foundation::Value value = dictionaryForKey(keyFor("default_event_parameters"));
  return value.isDictionary() ? value : foundation::Value();
}
void APMPersistedConfig::setDefaultEventParameters(const foundation::Value& p) {
  setDictionary(p, keyFor("default_event_parameters"));
}
bool APMPersistedConfig::unmatchedFirstOpenWithoutIDFA() { return int64ForKey(keyFor("unmatched_first_open")) != 0; }
void APMPersistedConfig::setUnmatchedFirstOpenWithoutIDFA(bool v) {
  setInt64(v ? 1 : 0, keyFor("unmatched_first_open"));
}
bool APMPersistedConfig::startNewSession() {
  foundation::Value value = objectOnQueue(keyFor("start_new_session"));
  return value.isNumber() && value.asBool();
}
// Passes false for writeBack, so each change is persisted at once instead of waiting for the
// delayed write.
void APMPersistedConfig::setStartNewSession(bool v) { storeOnQueue(v, keyFor("start_new_session"), false); }
double APMPersistedConfig::lastSessionActivityClockTime() { return doubleValue("last_engagement_end"); }
void APMPersistedConfig::setLastSessionActivityClockTime(double s) { setDouble(s, keyFor("last_engagement_end")); }
double APMPersistedConfig::engagementTimeBeforeSessionStart() { return doubleValue("et_before_session_start"); }
void APMPersistedConfig::setEngagementTimeBeforeSessionStart(double s) {
  setDouble(s, keyFor("et_before_session_start"));
}
int64_t APMPersistedConfig::sessionNumber() { return int64ForKey(keyFor("session_number")); }
void APMPersistedConfig::setSessionNumber(int64_t n) { setInt64(n, keyFor("session_number")); }

int64_t APMPersistedConfig::measurementEnabledState() {
  return int64ForKey(keyFor("measurement_enabled_state"), *APMUserDefaults::standardUserDefaults());
}

// Synchronizes inside the block because the delayed write-back covers this instance's own suite
// and would not reach the standard preferences.
void APMPersistedConfig::setMeasurementEnabledState(int64_t state) {
  serialQueue_->sync([&] {
    std::shared_ptr<APMUserDefaults> standard = APMUserDefaults::standardUserDefaults();
    standard->setInteger(state, keyFor("measurement_enabled_state"));
    standard->synchronize();
  });
}

}  // namespace tessera
