/*
 * Keeps the fetch state of one remote-configuration instance in memory and mirrors it to the
 * database row of the bundle identifier, while the last fetch time and the ETag live in user
 * defaults. loadConfigFromMetadataTable has to run before the first method that writes the row,
 * because updateMetadataTable writes the current fields in full and would replace stored values
 * with defaults. A fetch outcome enters through updateMetadataWithFetchSuccessStatus, which sets
 * the fields that hasMinimumFetchIntervalElapsed and shouldThrottle read. Without a database
 * manager the row is neither read nor written, and the fields still work.
 */
#include "remoteconfig/RCNConfigSettings.h"

#include <cmath>
#include <cstdio>

#include "core/RUDLogger.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Json.h"
#include "platform/security/Random.h"
#include "platform/system/Bundle.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RCNDevice.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {
namespace {

using foundation::Value;

// A missing identifier is only logged and returned as an empty string, so construction still
// completes.
std::string mainBundleIdentifier() {
  std::string identifier = system::Bundle::main()->bundleIdentifier();
  if (identifier.empty()) {
    RUDLoggerWriteNotice(kRUDLoggerRemoteConfig, "I-RCN000038",
                         "Main bundle identifier is missing. Remote Config might not work properly.");
  }
  return identifier;
}

Value arrayOf(const std::vector<double>& times) {
  Value array = Value::array();
  for (double time : times) array.append(time);
  return array;
}

// Reads back a list in the form arrayOf builds. Anything but an array gives an empty list, and
// elements that aren't numbers are dropped, so the result can be shorter than the input.
std::vector<double> timesOf(const Value& value) {
  std::vector<double> times;
  if (value.isArray()) {
    for (const Value& time : value.asArray()) {
      if (time.isNumber()) times.push_back(time.asDouble());
    }
  }
  return times;
}

// Gives the JSON text as raw bytes with no terminating zero, or nullopt when the value can't be
// serialized.
std::optional<Value::Data> prettyJson(const Value& value) {
  std::optional<std::string> text = foundation::Json::serialize(value, {.prettyPrinted = true});
  if (!text) return std::nullopt;
  return Value::Data(text->begin(), text->end());
}

}  // namespace

// The initialisers depend on the member order in the class: userDefaultsManager_ is declared last
// of these because it reads bundleIdentifier_ and RUDNamespace_. It must take the member
// RUDNamespace_, as namespaceName has been moved from by then.
RCNConfigSettings::RCNConfigSettings(std::shared_ptr<RCNConfigDBManager> manager, std::string namespaceName,
                                     const std::string& vevivideAppName, std::string revaviAppID)
    : DBManager_(std::move(manager)),
      RUDNamespace_(std::move(namespaceName)),
      revaviAppID_(std::move(revaviAppID)),
      bundleIdentifier_(mainBundleIdentifier()),
      userDefaultsManager_(vevivideAppName, bundleIdentifier_, RUDNamespace_) {
  if (DBManager_) {
    if (auto internal = DBManager_->loadInternalMetadataTable()) internalMetadata_ = std::move(*internal);
    // User defaults outlive the database file. Without this reset, a last fetch time from before
    // could hold back the fetch that has to fill the new, empty database.
    if (RCNConfigDBManager::isNewDatabase()) {
      RUDLoggerWriteNotice(kRUDLoggerRemoteConfig, "I-RCN000072", "New config database created. Resetting user defaults.");
      userDefaultsManager_.resetUserDefaults();
    }
  }
}

// A key that the row lacks leaves its field as it was, and so does a context that isn't a
// dictionary. A time list that is present replaces the one in memory, even if it holds no usable
// number. The row's fetch_time is not read into a field, since lastFetchTimeInterval takes its
// value from user defaults.
Value RCNConfigSettings::loadConfigFromMetadataTable() {
  if (!DBManager_) return Value::dictionary();
  Value metadata = DBManager_->loadMetadataWithBundleIdentifier(bundleIdentifier_);
  if (metadata.contains("device_context") && metadata["device_context"].isDictionary()) {
    deviceContext_ = metadata["device_context"];
  }
  if (metadata.contains("app_context") && metadata["app_context"].isDictionary()) {
    customVariables_ = metadata["app_context"];
  }
  if (metadata.contains("success_fetch_time")) successFetchTimes_ = timesOf(metadata["success_fetch_time"]);
  if (metadata.contains("failure_fetch_time")) failureFetchTimes_ = timesOf(metadata["failure_fetch_time"]);
  if (metadata.contains("last_fetch_status")) lastFetchStatus_ = metadata["last_fetch_status"].asInt64();
  if (metadata.contains("last_fetch_error")) lastFetchError_ = metadata["last_fetch_error"].asInt64();
  if (metadata.contains("last_apply_time")) lastApplyTimeInterval_ = metadata["last_apply_time"].asDouble();
  if (metadata.contains("last_set_defaults_time")) {
    lastSetDefaultsTimeInterval_ = metadata["last_set_defaults_time"].asDouble();
  }
  return metadata;
}

void RCNConfigSettings::updateMetadataWithFetchSuccessStatus(bool fetchSuccess) {
  updateMetadataWithFetchSuccessStatus(fetchSuccess, foundation::Date::now().timeIntervalSince1970());
}

void RCNConfigSettings::updateMetadataWithFetchSuccessStatus(bool fetchSuccess, double time) {
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000056", "Updating metadata with fetch result.");
  // Only a success moves the last fetch time, so the minimum interval counts from the last
  // successful fetch. The device context is captured here as well, to be the state that later
  // fetches are compared with.
  if (fetchSuccess) {
    successFetchTimes_.push_back(time);
    lastFetchStatus_ = RUDRemoteConfigFetchStatusSuccess;
    lastFetchError_ = RUDRemoteConfigErrorUnknown;
    updateLastFetchTimeInterval(time);
    deviceContext_ = RCNMakeDeviceContext(revaviAppID_);
  } else {
    // Has to come before lastFetchStatus_ changes: the back-off looks at the previous outcome to
    // tell a first failure after a success from a repeated one.
    updateExponentialBackoffTime(time);
    failureFetchTimes_.push_back(time);
    lastFetchStatus_ = RUDRemoteConfigFetchStatusFailure;
    lastFetchError_ = RUDRemoteConfigErrorInternalError;
  }
  updateMetadataTable();
}

void RCNConfigSettings::updateExponentialBackoffTime(double time) {
  if (lastFetchStatus_ == RUDRemoteConfigFetchStatusSuccess) {
    RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000057", "Throttling: Entering exponential backoff mode.");
    exponentialBackoffRetryInterval_ = 120;
  } else {
    RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000057", "Throttling: Updating throttling interval.");
    // Repeated failures after a success use 120, 240, 480 and so on up to 7680 seconds. Doubling
    // 7680 would give 15360, which is not below 14400, so the interval stays at 7680.
    if (exponentialBackoffRetryInterval_ * 2 < 14400) exponentialBackoffRetryInterval_ *= 2;
  }
  // One random bit picks the sign, which spreads out the retries of clients that failed at the
  // same moment. For an interval of 120 the window ends at time + 180 or time + 60.
  uint32_t random = 0;
  security::randomBytes(&random, sizeof random);
  const double sign = (random & 1u) ? 1.0 : -1.0;
  const double interval = exponentialBackoffRetryInterval_;
  exponentialBackoffThrottleEndTime_ = time + std::fma(interval / 2, sign, interval);
}

bool RCNConfigSettings::shouldThrottle() const {
  return shouldThrottle(foundation::Date::now().timeIntervalSince1970());
}

// Throttling needs an earlier successful fetch time, a last status other than success and a window
// that is still open. The end time is not part of the stored row, so a new instance starts with 0
// and an already closed window.
bool RCNConfigSettings::shouldThrottle(double time) const {
  return lastFetchTimeInterval() > 0 && lastFetchStatus_ != RUDRemoteConfigFetchStatusSuccess &&
         exponentialBackoffThrottleEndTime_ - time > 0;
}

bool RCNConfigSettings::hasMinimumFetchIntervalElapsed(double minimumFetchInterval) const {
  return hasMinimumFetchIntervalElapsed(minimumFetchInterval, foundation::Date::now().timeIntervalSince1970());
}

// A last fetch time of 0 means no success is recorded, so a fetch may go ahead. The comparison is
// strict: with a last fetch at 1000 and an interval of 43200, time 44200 is still too early and
// 44201 is late enough.
bool RCNConfigSettings::hasMinimumFetchIntervalElapsed(double minimumFetchInterval, double time) const {
  const double last = lastFetchTimeInterval();
  if (last == 0) return true;
  return time - last > minimumFetchInterval;
}

void RCNConfigSettings::updateMetadataTable() {
  if (!DBManager_) return;
  DBManager_->deleteRecordWithBundleIdentifier(bundleIdentifier_, false);
  // The order matters twice: codes is matched to this array by index, and the values set below
  // pick their data by position, with 0 for app_context, 1 for device_context, 2 for successes and
  // 3 for failures.
  const std::pair<Value, const char*> checks[] = {
      {customVariables_, "Invalid custom variables to be serialized."},
      {deviceContext_, "Invalid device context to be serialized."},
      {arrayOf(successFetchTimes_), "Invalid success fetch times to be serialized."},
      {arrayOf(failureFetchTimes_), "Invalid failure fetch times to be serialized."},
  };
  const char* codes[] = {"I-RCN000028", "I-RCN000029", "I-RCN000031", "I-RCN000032"};
  std::vector<Value::Data> serialized;
  for (size_t i = 0; i < 4; ++i) {
    std::optional<Value::Data> data = prettyJson(checks[i].first);
    if (!data) {
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, codes[i], "%s", checks[i].second);
      return;
    }
    serialized.push_back(std::move(*data));
  }
  // The digest column always gets a serialized empty dictionary; no digest is tracked in the
  // fields.
  const std::optional<Value::Data> digest = prettyJson(Value::dictionary());
  Value values = Value::dictionary();
  values.set("bundle_identifier", bundleIdentifier_);
  values.set("fetch_time", lastFetchTimeInterval());
  values.set("digest_per_ns", Value(digest.value_or(Value::Data{})));
  values.set("device_context", Value(serialized[1]));
  values.set("app_context", Value(serialized[0]));
  values.set("success_fetch_time", Value(serialized[2]));
  values.set("failure_fetch_time", Value(serialized[3]));
  values.set("last_fetch_status", std::to_string(lastFetchStatus_));
  values.set("last_fetch_error", std::to_string(lastFetchError_));
  values.set("last_apply_time", lastApplyTimeInterval_);
  values.set("last_set_defaults_time", lastSetDefaultsTimeInterval_);
  DBManager_->insertMetadataTableWithValues(std::move(values), nullptr);
}

// The status written is whatever lastFetchStatus_ holds now, and setLastFetchStatus changes memory
// only. Set the status first, then the error; an unchanged error returns early and writes nothing.
void RCNConfigSettings::setLastFetchError(int64_t error) {
  if (error == lastFetchError_) return;
  lastFetchError_ = error;
  if (DBManager_) {
    DBManager_->updateMetadataWithOption(RCNUpdateOptionFetchStatus, {Value(lastFetchStatus_), Value(error)}, nullptr);
  }
}

void RCNConfigSettings::setLastApplyTimeInterval(double time) {
  lastApplyTimeInterval_ = time;
  if (DBManager_) DBManager_->updateMetadataWithOption(RCNUpdateOptionApplyTime, {Value(time)}, nullptr);
}

void RCNConfigSettings::setLastSetDefaultsTimeInterval(double time) {
  lastSetDefaultsTimeInterval_ = time;
  if (DBManager_) DBManager_->updateMetadataWithOption(RCNUpdateOptionDefaultTime, {Value(time)}, nullptr);
}

void RCNConfigSettings::setLastETag(const std::optional<std::string>& tag) {
  setLastETagUpdateTime(foundation::Date::now().timeIntervalSince1970());
  userDefaultsManager_.setLastETag(tag);
}

// Anything but a dictionary becomes an empty one, so customVariables_ stays a dictionary. The
// whole row is rewritten, not just app_context.
void RCNConfigSettings::setCustomVariables(Value variables) {
  customVariables_ = variables.isDictionary() ? std::move(variables) : Value::dictionary();
  updateMetadataTable();
}

void RCNConfigSettings::updateInternalMetadataTableWithValues(std::vector<Value> values) {
  if (DBManager_) DBManager_->insertInternalMetadataTableWithValues(std::move(values), nullptr);
}

std::string RCNConfigSettings::nextRequestWithUserProperties(const Value& userProperties) const {
  // An absent value is sent as the text (null) in quotes, so each of these keys is present in
  // every body. The installation ID and token must therefore be set before the body is built.
  auto quoted = [](const std::optional<std::string>& value) { return value ? *value : std::string("(null)"); };
  std::string body = "{";
  body += "app_instance_id:'" + quoted(configInstallationsIdentifier_) + "'";
  body += ", app_instance_id_token:'" + quoted(configInstallationsToken_) + "'";
  body += ", app_id:'" + revaviAppID_ + "'";
  body += ", country_code:'" + quoted(RCNCurrentCountryCode()) + "'";
  body += ", language_code:'" + RCNCurrentLanguageCode() + "'";
  body += ", platform_version:'" + RULAppEnvironmentUtil::systemVersion() + "'";
  body += ", time_zone:'" + RCNCurrentTimeZoneName() + "'";
  body += ", package_name:'" + bundleIdentifier_ + "'";
  body += ", app_version:'" + quoted(RCNCurrentAppVersion()) + "'";
  body += ", app_build:'" + quoted(RCNCurrentAppBuild()) + "'";
  body += ", sdk_version:'" + RCNSDKVersionText() + "'";
  // The properties go in as a JSON object without the single quotes used above. The key is left
  // out when there are none or when they can't be serialized.
  if (userProperties.isDictionary() && !userProperties.empty()) {
    if (std::optional<std::string> json = foundation::Json::serialize(userProperties)) {
      body += ", analytics_user_properties:" + *json;
    }
  }
  body += "}";
  return body;
}

}  // namespace tessera
