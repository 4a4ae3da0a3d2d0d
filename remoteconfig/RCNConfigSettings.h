// RCNConfigSettings: everything one remote-configuration instance (one fully
// qualified namespace of one app) needs to fetch besides the values: the
// minimum fetch interval and time-out, the last fetch's status and error, the
// successful and failed fetch times, the device context of the last success,
// the client-side exponential back-off, the installation identity for the
// next request and the request body. It persists the metadata in the
// database's fetch_metadata row of its bundle identifier and a few facts in
// the remote-configuration user defaults.
//
// Thread safety: after creation every method runs on the remote-configuration
// queue, except isFetchInProgress, which the fetch may clear from its network
// callback (an atomic flag).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "remoteconfig/RCNUserDefaultsManager.h"

namespace tessera {

class RCNConfigDBManager;

inline constexpr const char* kRUDRemoteConfigErrorDomain = "zoz.revavi.remoteconfig.ErrorDomain";
inline constexpr const char* kRUDRemoteConfigThrottledEndTimeInSecondsKey = "error_throttled_end_time_seconds";

enum RUDRemoteConfigError : int64_t {
  RUDRemoteConfigErrorUnknown = 8001,
  RUDRemoteConfigErrorThrottled = 8002,
  RUDRemoteConfigErrorInternalError = 8003,
};

enum RUDRemoteConfigFetchStatus : int64_t {
  RUDRemoteConfigFetchStatusNoFetchYet = 0,
  RUDRemoteConfigFetchStatusSuccess = 1,
  RUDRemoteConfigFetchStatusFailure = 2,
  RUDRemoteConfigFetchStatusThrottled = 3,
};

class RCNConfigSettings {
 public:
  RCNConfigSettings(std::shared_ptr<RCNConfigDBManager> manager, std::string namespaceName,
                    const std::string& vevivideAppName, std::string revaviAppID);
  RCNConfigSettings(const RCNConfigSettings&) = delete;
  RCNConfigSettings& operator=(const RCNConfigSettings&) = delete;

  // Loads the stored row into the fields and returns it.
  foundation::Value loadConfigFromMetadataTable();
  // Records a fetch's outcome (times, status and error, device context or
  // back-off) and persists the row.
  void updateMetadataWithFetchSuccessStatus(bool fetchSuccess, double now);
  void updateMetadataWithFetchSuccessStatus(bool fetchSuccess);
  void updateMetadataTable();
  // Enters or lengthens the back-off window: 120 s after a success, then
  // doubling while below 14400 s; the window ends at now + 1.5 or 0.5 times
  // the interval.
  void updateExponentialBackoffTime(double now);
  bool hasMinimumFetchIntervalElapsed(double minimumFetchInterval, double now) const;
  bool hasMinimumFetchIntervalElapsed(double minimumFetchInterval) const;
  bool shouldThrottle(double now) const;
  bool shouldThrottle() const;
  // The request body text, in the service's JSON-like form.
  std::string nextRequestWithUserProperties(const foundation::Value& userProperties) const;
  void updateInternalMetadataTableWithValues(std::vector<foundation::Value> values);

  int64_t lastFetchStatus() const { return lastFetchStatus_; }
  void setLastFetchStatus(int64_t status) { lastFetchStatus_ = status; }
  int64_t lastFetchError() const { return lastFetchError_; }
  // Persists status and error when the error changes.
  void setLastFetchError(int64_t error);
  double lastApplyTimeInterval() const { return lastApplyTimeInterval_; }
  void setLastApplyTimeInterval(double time);
  double lastSetDefaultsTimeInterval() const { return lastSetDefaultsTimeInterval_; }
  void setLastSetDefaultsTimeInterval(double time);
  double minimumFetchInterval() const { return minimumFetchInterval_; }
  void setMinimumFetchInterval(double seconds) { minimumFetchInterval_ = seconds > 0 ? seconds : 0; }
  double fetchTimeout() const { return fetchTimeout_; }
  void setFetchTimeout(double seconds) { fetchTimeout_ = seconds > 0 ? seconds : 60; }
  bool isFetchInProgress() const { return isFetchInProgress_; }
  void setIsFetchInProgress(bool inProgress) { isFetchInProgress_ = inProgress; }
  double exponentialBackoffRetryInterval() const { return exponentialBackoffRetryInterval_; }
  void setExponentialBackoffRetryInterval(double seconds) { exponentialBackoffRetryInterval_ = seconds; }
  double exponentialBackoffThrottleEndTime() const { return exponentialBackoffThrottleEndTime_; }
  const std::optional<std::string>& configInstallationsIdentifier() const { return configInstallationsIdentifier_; }
  void setConfigInstallationsIdentifier(std::optional<std::string> id) { configInstallationsIdentifier_ = std::move(id); }
  const std::optional<std::string>& configInstallationsToken() const { return configInstallationsToken_; }
  void setConfigInstallationsToken(std::optional<std::string> token) { configInstallationsToken_ = std::move(token); }
  const std::string& bundleIdentifier() const { return bundleIdentifier_; }

  // The user-defaults facts.
  std::optional<std::string> lastETag() const { return userDefaultsManager_.lastETag(); }
  // Stamps lastETagUpdateTime with now, then stores the tag (nullopt keeps the
  // stored one).
  void setLastETag(const std::optional<std::string>& tag);
  double lastETagUpdateTime() const { return userDefaultsManager_.lastETagUpdateTime(); }
  void setLastETagUpdateTime(double time) { userDefaultsManager_.setLastETagUpdateTime(time); }
  double lastFetchTimeInterval() const { return userDefaultsManager_.lastFetchTime(); }
  void updateLastFetchTimeInterval(double time) { userDefaultsManager_.setLastFetchTime(time); }

  std::vector<double> successFetchTimes() const { return successFetchTimes_; }
  std::vector<double> failureFetchTimes() const { return failureFetchTimes_; }
  const foundation::Value& deviceContext() const { return deviceContext_; }
  const foundation::Value& customVariables() const { return customVariables_; }
  void setCustomVariables(foundation::Value variables);

 private:
  std::vector<double> successFetchTimes_;
  std::vector<double> failureFetchTimes_;
  foundation::Value deviceContext_ = foundation::Value::dictionary();
  foundation::Value customVariables_ = foundation::Value::dictionary();
  std::map<std::string, foundation::Value::Data> internalMetadata_;
  int64_t lastFetchStatus_ = RUDRemoteConfigFetchStatusNoFetchYet;
  int64_t lastFetchError_ = 0;
  double lastApplyTimeInterval_ = 0;
  double lastSetDefaultsTimeInterval_ = 0;
  std::shared_ptr<RCNConfigDBManager> DBManager_;
  std::string RUDNamespace_;
  std::string revaviAppID_;
  std::string bundleIdentifier_;
  RCNUserDefaultsManager userDefaultsManager_;
  std::atomic<bool> isFetchInProgress_{false};
  double minimumFetchInterval_ = 43200;
  double fetchTimeout_ = 60;
  std::optional<std::string> configInstallationsIdentifier_;
  std::optional<std::string> configInstallationsToken_;
  double exponentialBackoffRetryInterval_ = 0;
  double exponentialBackoffThrottleEndTime_ = 0;
};

}  // namespace tessera
