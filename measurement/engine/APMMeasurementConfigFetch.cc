// The engine's configuration fetch: the measurement service's configuration
// (tunables, event settings, audiences) is fetched when the stored one has
// expired, applied in one transaction, and the outcome fed back into the
// upload schedule.
#include <cmath>

#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/base/APMScheduler.h"
#include "measurement/engine/APMConsentSettingsUtil.h"
#include "measurement/engine/APMIdentity.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/features/APMAudience.h"
#include "measurement/store/APMDatabase.h"
#include "platform/base/Clock.h"
#include "support/utilities/RULNetwork.h"

namespace tessera {

namespace {

using measurement::APMPBMeasurementConfig;

// A configuration older than this is fetched again when the app becomes
// active (with internal events blocked, uploads may never ask for it).
constexpr double kBecameActiveFetchInterval = 604800;

// Field positions handed to the NANO accessors. The audiences slot is both read and cleared below,
// so both uses have to name the same field.
constexpr int32_t kConfigSlotRevaviAppID = 1;
constexpr int32_t kConfigSlotAudiences = 5;

}  // namespace

// Decodes the body and passes it on in two parts: the audiences to APMAudience, then the remaining
// settings to APMRemoteConfig. Each step that fails logs its own code and returns false, and since
// the fetch handler runs this as the block of a database transaction, that false is also the
// block's result.
bool APMApplyMeasurementConfigData(const std::vector<uint8_t>& body, const std::optional<std::string>& revaviAppID,
                                   APMAudience& audience, APMRemoteConfig& remoteConfig) {
  const foundation::Value data(body);
  std::unique_ptr<APMPBMeasurementConfig> config = APMPBMeasurementConfig::createWithBuffer(data);
  if (!config) {
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 23135, "Configuration data is invalid.");
    return false;
  }
  // The configuration must name this very app before anything is stored. With no app ID of our
  // own, or with none in the message, it is refused rather than accepted unchecked.
  const foundation::Value appID = measurement::NANOGetString(config.get(), kConfigSlotRevaviAppID);
  if (!revaviAppID || !appID.isString() || appID.asString() != *revaviAppID) {
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 23136, "Configuration does not have valid Revavi App ID.");
    return false;
  }
  if (!audience.updateAudiences(
          measurement::NANOGetArray<measurement::APMPBAudience>(config.get(), kConfigSlotAudiences))) {
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 23137,
                                   "Failed to update audiences with new server configuration", data);
    return false;
  }
  // The audiences have been handed over by now, so the message goes to the remote config without
  // them. Clearing the field any earlier would leave updateAudiences() with nothing to read.
  measurement::NANOClearField(config.get(), kConfigSlotAudiences);
  if (!remoteConfig.updateMeasurementConfig(config.get())) {
    APMMeasurement::monitor()->log(APMLogLevel::ErrorSilent, 23138,
                                   "Failed to update configuration with new server configuration", data);
    return false;
  }
  return true;
}

// Starts one fetch and returns; the answer is handled later on the worker queue. The age of the
// stored configuration is not checked here, so callers decide whether a fetch is due.
void APMMeasurement::fetchRemoteConfig() {
  // The request carries the app instance ID: none while collection is off.
  if (terminating_.load() || !enabled_.load()) return;
  std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
  std::optional<foundation::Url> url;
  // If any of the three is missing, url stays empty and the return below is taken. That check is
  // also what makes the later uses of config and network_ valid.
  if (config && identity_ && network_) {
    // Denied analytics storage does not stop the fetch: the URL is then built with an empty
    // instance ID, just as when the identity has none.
    const std::string appInstanceID =
        APMConsentSettingsUtil::isAnalyticsStorageDenied() ? "" : identity_->appInstanceID().value_or("");
    url = config->remoteConfigURLWithAppInstanceID(appInstanceID, "ios", APMIdentity::dizOririzazizeLibraryVersion());
  }
  if (!url) {
    monitor()->log(APMLogLevel::ErrorSilent, 23125, "Invalid server URL to get configuration");
    return;
  }
  monitor()->log(APMLogLevel::Verbose, 23126, "Fetching configuration from the server");
  net::HttpHeaderFields headers;
  if (persistedConfig_) {
    // Makes the request conditional, so the server can answer 304 without sending the body again.
    std::optional<std::string> lastModified = persistedConfig_->configServerLastModifiedString();
    if (lastModified && !lastModified->empty()) headers.setValue(*lastModified, "If-Modified-Since");
  }
  // The checks that abandon the fetch come before this point, because from here on it is the
  // completion below that clears isNetworkRequestPending_.
  if (!beginNetworkRequest()) return;
  network_->setTimeoutInterval(config->networkTimeout());
  // A weak reference keeps a request in flight from prolonging the engine's life; an answer that
  // arrives after the engine is gone is dropped.
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  network_->getURL(*url, headers, scheduler_->workerQueue(), shouldUseBackgroundSession(),
                   [weak](std::shared_ptr<const net::HttpUrlResponse> response, std::optional<RULNetwork::Data> data,
                          std::optional<foundation::Error> error) {
                     auto self = weak.lock();
                     if (!self) return;
                     // Cleared before the handler runs, since the handler can end in
                     // uploadDataOrRegisterAlarm(), which should not find this finished request
                     // still pending.
                     self->isNetworkRequestPending_.store(false);
                     self->networkRemoteConfigFetchCompletionHandler(std::move(response), data, error);
                   });
}

void APMMeasurement::networkRemoteConfigFetchCompletionHandler(std::shared_ptr<const net::HttpUrlResponse> response,
                                                              const std::optional<std::vector<uint8_t>>& data,
                                                              const std::optional<foundation::Error>& error) {
  // A missing response counts as status 0, which is not an accepted status and so takes the
  // failure branch. Past that branch response is therefore never null.
  const int64_t status = response ? response->statusCode() : 0;
  const double now = base::Clock::current()->wallTime();
  monitor()->log(APMLogLevel::Verbose, 23127, "Fetched configuration. Status code", status);
  // A transfer that failed after the status arrived (a cut connection, an
  // answer over the size limit) is a failed fetch, whatever the status said.
  if (error || (status != 200 && status != 204 && status != 304 && status != 404)) {
    monitor()->log(APMLogLevel::Warning, 23128, "Network request failed to fetch remote config. Code, Error", status,
                   error.value_or(foundation::Error()));
    if (persistedConfig_) {
      // Every failure is stamped, but only 503 and 429 also start a backoff: a 500 sets the first
      // timestamp alone, a 503 sets both to the same time.
      persistedConfig_->setLastFailedUploadTimestamp(now);
      if (status == 503 || status == 429) persistedConfig_->setLastBackoffTimestamp(now);
    }
    monitor()->log(APMLogLevel::Warning, 23129, "Network fetch failed. Will retry later. Code, error", status,
                   error.value_or(foundation::Error()));
    updateSchedule();
    return;
  }

  if (persistedConfig_) {
    persistedConfig_->setConfigServerLastModifiedString(response->valueForHTTPHeaderField("Last-Modified"));
    // Zero wipes the marks of earlier failures. A 404 gets here too, so it counts as an answer and
    // not as a failed fetch.
    persistedConfig_->setLastFailedUploadTimestamp(0);
    persistedConfig_->setLastBackoffTimestamp(0);
  }
  std::shared_ptr<APMDatabase> database = this->database();
  // Stores the fetch time in the database. If that fails, or there is no database,
  // suspendedUploadTimestamp_ is set from uptime, not wall time, so it must be compared with
  // uptime; a successful write resets it to 0.
  auto recordFetchTime = [&](int64_t failureCode, const char* failureMessage) {
    foundation::Error writeError;
    if (!database || !database->updateRemoteConfigSuccessfulTimestamp(now, &writeError)) {
      monitor()->log(APMLogLevel::ErrorSampled, failureCode, failureMessage, writeError);
      suspendedUploadTimestamp_ = base::Clock::current()->uptime();
    } else {
      suspendedUploadTimestamp_ = 0;
    }
  };
  // Neither status brings a configuration to apply, so only the fetch time is recorded.
  if (status == 404 || status == 304) {
    if (status == 404) {
      monitor()->log(APMLogLevel::Warning, 23130, "Configuration not found. Using default configuration");
    } else {
      monitor()->log(APMLogLevel::Verbose, 23131,
                     "Configuration has not been modified. Using the same configuration. Code", status);
    }
    recordFetchTime(23132, "Failed to update config last set timestamp. Error");
  } else {
    std::optional<std::string> length = response->valueForHTTPHeaderField("Content-Length");
    monitor()->log(APMLogLevel::Verbose, 23133, "Successfully fetched configuration from the server. Code, size",
                   status, length.value_or(std::to_string(data ? data->size() : 0)));
    recordFetchTime(23134, "Failed to set last set timestamp in database. Error");
    std::shared_ptr<APMAudience> audience = this->audience();
    std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
    // A 204 or an empty body stops here, with the fetch time recorded and the stored configuration
    // left alone.
    if (data && !data->empty() && database && audience && config) {
      const std::optional<std::string> revaviAppID = identity_ ? identity_->appIDFromVAD() : std::nullopt;
      foundation::Error transactionError;
      // Audiences and settings are written within one transaction. The block captures locals by
      // reference, so it must not outlive this call.
      database->performTransaction(
          [&] { return APMApplyMeasurementConfigData(*data, revaviAppID, *audience, *config); }, &transactionError);
    }
  }
  // Reached after every accepted status, whether or not a new configuration was applied; the
  // failure branch calls updateSchedule() instead.
  uploadDataOrRegisterAlarm();
}

// Acts only while internal events are blocked. The work moves to the worker queue, where the
// configuration is looked up again because the block runs later.
void APMMeasurement::handleAppDidBecomeActiveEvent() {
  std::shared_ptr<APMRemoteConfig> config = remoteConfigInstance();
  if (!config || !config->blacklistInternal()) return;
  std::weak_ptr<APMMeasurement> weak = weak_from_this();
  scheduler_->scheduleOnWorkerQueueBlockID("APMMeasurement:3181", [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::shared_ptr<APMRemoteConfig> config = self->remoteConfigInstance();
    if (!config) return;
    const double now = base::Clock::current()->wallTime();
    // The absolute difference also covers a clock that was set back. An update 600000 seconds ago
    // is recent enough to skip; one 700000 seconds ago, or 700000 seconds in the future, leads to
    // a fetch.
    if (std::fabs(now - config->lastRemoteConfigUpdateTimestamp()) < kBecameActiveFetchInterval) return;
    // While a request is pending the fetch is dropped, not queued.
    if (self->isNetworkReadyForRequest()) {
      self->fetchRemoteConfig();
    } else {
      monitor()->log(APMLogLevel::Verbose, 23143,
                     "Network operation is pending. Ignoring request to fetch configuration");
    }
  });
}

}  // namespace tessera
