// APMPersistedConfig: the measurement engine's small values kept across
// launches (upload and back-off times, identifiers, versions last seen,
// session state, the day-boundary offset, the configuration server's mark,
// default event parameters, attribution flags), one typed accessor pair per
// value, in the suite "zoz.revavi.vad.measurement" under
// "/revavi/measurement/<name>" keys.
//
// The typed setters change the suite in memory and schedule a write-back to
// disk one second after the last change, so a burst of changes costs one
// file write; a crash loses at most that last second. A value's first
// appearance (app instance ID, day offset, first-open time) is written at
// once, so a process killed right after a first start keeps its identity.
// synchronizeToDisk() writes at once: the engine calls it when the app
// resigns active and at the orderly quit, and the quit writes every suite
// once more when all work has stopped. The setters that schedule no
// write-back write through.
//
// The measurement switch "measurement_enabled_state" lives in the
// application's standard preferences, where the service-client core writes
// it too.
//
// Thread-safety: any thread may call; reads and writes are serialised with
// synchronous dispatch on the serial queue "APMPersistedConfig", so a getter
// right after a setter sees the new value. REQUIRES: callers never call in
// from a block already running on that queue. Not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class APMUserDefaults;

class APMPersistedConfig : public std::enable_shared_from_this<APMPersistedConfig> {
 public:
  static constexpr const char* kSuiteName = "zoz.revavi.vad.measurement";

  // The process-wide instance on kSuiteName (logs 27001 and answers null if
  // it could not be made).
  static std::shared_ptr<APMPersistedConfig> sharedInstance();
  // An instance on the suite; null for an empty name.
  static std::shared_ptr<APMPersistedConfig> create(const std::string& suiteName);
  ~APMPersistedConfig();
  APMPersistedConfig(const APMPersistedConfig&) = delete;
  APMPersistedConfig& operator=(const APMPersistedConfig&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<APMUserDefaults>& userDefaults() const { return userDefaults_; }

  // The full key of a name: "/revavi/measurement/" + name.
  static std::string keyFor(std::string_view name);

  // --- typed values (absent or wrong-typed: 0, NO or nullopt) -------------
  double lastDeleteStaleBundlesTimestamp();
  void setLastDeleteStaleBundlesTimestamp(double seconds);
  double lastBackoffTimestamp();
  void setLastBackoffTimestamp(double seconds);
  double lastSuccessfulUploadTimestamp();
  void setLastSuccessfulUploadTimestamp(double seconds);
  double lastFailedUploadTimestamp();
  void setLastFailedUploadTimestamp(double seconds);
  // Straight to the store, no queue, no write-back; only a number is stored.
  foundation::Value searchAdCampaignValue();
  void setSearchAdCampaignValue(const foundation::Value& number);
  double lastSearchAdLookUpTimestamp();
  void setLastSearchAdLookUpTimestamp(double seconds);
  int64_t searchAdRetryCount();
  void setSearchAdRetryCount(int64_t count);
  std::optional<std::string> appInstanceID();
  void setAppInstanceID(const std::optional<std::string>& id);
  std::optional<std::string> appIDFromVAD();
  void setAppIDFromVAD(const std::optional<std::string>& id);
  std::optional<std::string> appIDFromRoVuz();
  void setAppIDFromRoVuz(const std::optional<std::string>& id);
  std::optional<std::string> hashedResettableDeviceID();
  void setHashedResettableDeviceID(const std::optional<std::string>& hash);
  std::optional<std::string> appVersion();
  void setAppVersion(const std::optional<std::string>& version);
  // The app version of the install's first launch; absent in a store older
  // than it (and after clearValues).
  std::optional<std::string> originalAppVersion();
  void setOriginalAppVersion(const std::optional<std::string>& version);
  std::optional<std::string> osVersion();
  void setOSVersion(const std::optional<std::string>& version);
  // The per-installation day offset in [0, 86400) s: drawn and stored at the
  // first read (and after clearValues), the stored value afterwards.
  double midnightOffset();
  double lastMonitorDataSampledTimestamp();
  void setLastMonitorDataSampledTimestamp(double seconds);
  std::optional<std::string> configServerLastModifiedString();
  void setConfigServerLastModifiedString(const std::optional<std::string>& text);
  int64_t firstOpenTimestampMilliseconds();
  void setFirstOpenTimestampMilliseconds(int64_t millis);
  // No write-back scheduled by these four setters.
  foundation::Value loadTimestampValue();
  void setLoadTimestampValue(const foundation::Value& number);
  foundation::Value allowPersonalizedAds();
  void setAllowPersonalizedAds(const foundation::Value& number);
  std::optional<std::string> vevivideFeatureRollouts();
  void setVevivideFeatureRollouts(const std::optional<std::string>& rollouts);
  foundation::Value deferredDeepLinkRetrievalComplete();
  void setDeferredDeepLinkRetrievalComplete(const foundation::Value& number);
  int64_t deferredDeepLinkRetryCount();
  void setDeferredDeepLinkRetryCount(int64_t count);
  bool shouldSetLastAdvertisingIDResetUserProperty();
  void setShouldSetLastAdvertisingIDResetUserProperty(bool value);
  // A dictionary or null.
  foundation::Value defaultEventParameters();
  void setDefaultEventParameters(const foundation::Value& parameters);
  bool unmatchedFirstOpenWithoutIDFA();
  void setUnmatchedFirstOpenWithoutIDFA(bool value);
  bool startNewSession();
  void setStartNewSession(bool value);
  double lastSessionActivityClockTime();
  void setLastSessionActivityClockTime(double seconds);
  double engagementTimeBeforeSessionStart();
  void setEngagementTimeBeforeSessionStart(double seconds);
  int64_t sessionNumber();
  void setSessionNumber(int64_t number);
  // 1 enabled, 2 disabled, anything else undecided; in the standard
  // preferences, on disk when the setter returns.
  int64_t measurementEnabledState();
  void setMeasurementEnabledState(int64_t state);

  // --- primitives (key = the full key) --------------------------------------
  int64_t int64ForKey(std::string_view key);
  int64_t int64ForKey(std::string_view key, APMUserDefaults& store);
  double doubleForKey(std::string_view key);
  foundation::Value stringForKey(std::string_view key);
  foundation::Value dictionaryForKey(std::string_view key);
  void setInt64(int64_t value, std::string_view key);
  void setDouble(double value, std::string_view key);
  void setString(const std::optional<std::string>& value, std::string_view key);
  void setDictionary(const foundation::Value& value, std::string_view key);

  // Cancels a pending write-back and schedules one a second from now.
  // REQUIRES: called on the serial queue.
  void scheduleSynchronizeToDisk();
  void cancelScheduledSynchronize();
  // Writes the suite to disk now.
  void synchronizeToDisk();
  // Empties the suite (not the measurement switch nor the monitor's keys).
  void clearValues();

  const std::shared_ptr<dispatch::Queue>& serialQueue() const { return serialQueue_; }

 private:
  explicit APMPersistedConfig(const std::string& suiteName);

  foundation::Value objectOnQueue(std::string_view key);
  // Stores (null removes) on the queue, scheduling the write-back or not.
  void storeOnQueue(const foundation::Value& value, std::string_view key, bool writeBack);
  std::optional<std::string> stringValue(std::string_view name);
  double doubleValue(std::string_view name);

  const std::string name_;
  std::shared_ptr<APMUserDefaults> userDefaults_;
  std::shared_ptr<dispatch::Queue> serialQueue_;
  uint64_t synchronizeGeneration_ = 0;  // on the queue; a pending write-back runs only if still current
  bool writeBackPending_ = false;       // on the queue
};

}  // namespace tessera
