// APMRemoteConfig: the measurement engine's server tunables. Every limit,
// interval and switch the measurement service can set is answered through a
// typed accessor with a default, an inclusive minimum and maximum: a server
// value outside the bounds, or one that does not parse as a number, gives the
// default (no clamping); time tunables arrive in milliseconds and are
// answered in seconds.
//
// Settings are cached by name: the raw text of the last configuration until
// first read, then the resolved number, which later reads answer with one
// lookup. A setting never received resolves to, and is cached as, its
// default. Numbers are read in the fixed "en_US_POSIX" locale, so "1500.7"
// means the same on every device whatever the user's locale.
//
// There is one process-wide default instance (no app ID), which answers
// defaults; the engine makes its own instance with its app ID.
//
// The engine's instance is also its registrant in the experiment client: it
// registers the SDK "app_measurement" (the library version, three default
// flags at 0), hears of new snapshots as the client's delegate, and lets the
// flags decide three switches (efficientEngagementReportingEnabled,
// redundantEngagementRemovalEnabled, isNetworkBackgroundSessionEnabled)
// while it has a client; only without one do those read their settings.
//
// Thread-safety: any method may be called from any thread; the setting
// cache is a thread-safe dictionary. A resolution is not atomic across its
// lookup and store, so two threads may resolve a key at once and both store
// the same result. Not copyable.
//
// The stored configuration: the engine's instance works over its database
// (the default instance has none). It keeps the last accepted measurement
// configuration there, refills both caches from it (settings, and event
// configurations under the internal event name where one exists), answers
// the per-event questions (blocked, custom conversion, sampling rate),
// decides whether the stored configuration has expired and builds the
// configuration fetch address on the "Measurement" service. The event
// configurations and the current configuration are guarded like the
// settings; updating, parsing and reading the stored configuration belong
// on the engine's worker queue.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/base/APMTunables.h"
#include "measurement/experiments/APMEClient.h"
#include "measurement/messages/APMPBMessages.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"

namespace tessera {

class APMDatabase;
class APMEManager;

class APMRemoteConfig : public APMTunables,
                        public APMEExperimentObserverDelegate,
                        public std::enable_shared_from_this<APMRemoteConfig> {
 public:
  // Converts a parsed number (or nothing) before the bounds are checked.
  using Conversion = std::function<std::optional<foundation::Value>(const std::optional<foundation::Value>&)>;

  // The shared instance without app ID: every accessor answers its default.
  static std::shared_ptr<APMRemoteConfig> defaultInstance();

  // An instance for the app ID (and the database that keeps its
  // configuration); an empty app ID without a database makes a default
  // instance. Nothing is read from the database here: see create().
  explicit APMRemoteConfig(std::string appID = {}, std::weak_ptr<APMDatabase> database = {});
  APMRemoteConfig(const APMRemoteConfig&) = delete;
  APMRemoteConfig& operator=(const APMRemoteConfig&) = delete;

  bool isDefaultInstance() const { return isDefaultInstance_; }
  const std::string& appID() const { return appID_; }
  // The configuration's version; -1 while none is applied.
  int64_t version() const;
  // Empties both caches and drops the configuration (the default instance
  // has none): every tunable answers its default until the next
  // configuration.
  void reset();

  // --- stored configuration --------------------------------------------------
  using MeasurementConfig = measurement::APMPBMeasurementConfig;
  using EventConfig = measurement::APMPBEventConfig;

  // The engine's instance for appID over database: it applies config when
  // given (storing it), otherwise takes the stored configuration as the
  // current one and parses it; with an experiment manager it then joins it
  // as createWithExperimentManager says. An empty app ID (29000) or no
  // database (29001) is refused with nullptr.
  static std::shared_ptr<APMRemoteConfig> create(std::string appID, const std::shared_ptr<APMDatabase>& database,
                                                 const MeasurementConfig* config = nullptr,
                                                 std::shared_ptr<APMEManager> experimentManager = nullptr);
  // Stores config and makes it the current one, its settings and event
  // configurations in force. Refused (false, logged; the previous
  // configuration and caches stay) in the default instance (29002), for a
  // missing configuration (29003), one of another app (29022 for an ad
  // library's origin whose RoVuz app ID differs, 29004 for the Revavi app
  // ID), and when the database does not store it (29005; also when the
  // database is gone). REQUIRES: the worker queue.
  bool updateMeasurementConfig(const MeasurementConfig* config);
  // The stored configuration, or nullptr (logged 29015 in the default
  // instance, 29016 for a read error, 29017 when none is stored).
  // REQUIRES: the worker queue.
  std::unique_ptr<MeasurementConfig> measurementConfigFromDatabase();
  // Refills both caches from config: nothing changes without settings
  // (29012) or when it belongs to another app. Setting values stay text
  // until first read; event configurations are kept under the internal name
  // of a public event name where one exists.
  void parseRemoteConfigFromMeasurementConfig(const MeasurementConfig* config);
  // Seconds since 1970 of the last stored configuration; 0 when none, in
  // the default instance (29008) and on a read error (29009).
  double lastRemoteConfigUpdateTimestamp();
  // Whether the stored configuration is at least remoteConfigCacheTimeInterval
  // old, either way of the clock; nothing stored counts as expired. The
  // default instance answers false (29007).
  bool isExpired();
  // "<Measurement service>/config/app/<app ID>?app_instance_id=..&platform=..
  // &vad_version=..". The app instance ID is left empty while analytics
  // storage is denied; otherwise a missing app instance ID or platform
  // answers nullopt (29010).
  std::optional<foundation::Url> remoteConfigURLWithAppInstanceID(const std::string& appInstanceID,
                                                                  const std::string& platform, int64_t sdkVersion);

  // --- per-event queries (the name in its internal form where one exists) ---
  // The event's configuration; nullptr when none (an empty name logs 29006).
  std::shared_ptr<const EventConfig> eventConfigWithName(std::string_view name) const;
  // Blocked by its configuration, else by the switch of its class
  // (blacklistPublic for a public name, blacklistInternal otherwise).
  bool isEventBlacklisted(std::string_view name);
  bool isEventCustomConversion(std::string_view name) const;
  bool eventHasSamplingRate(std::string_view name) const;
  // The configured rate when it lies in [2, 65535], else 1.
  int32_t samplingRateForEvent(std::string_view name) const;

  // --- setting resolution ----------------------------------------------------
  // The cached number for key; the default (then cached) when nothing is
  // cached; a cached text parsed, converted, checked against the bounds (the
  // default when it fails) and cached. An empty key logs 29020 and answers
  // nullopt.
  std::optional<foundation::Value> numberFromCacheWithKey(std::string_view key, const foundation::Value& defaultValue,
                                                          const std::optional<foundation::Value>& maxValue,
                                                          const std::optional<foundation::Value>& minValue,
                                                          const Conversion& block = {});
  // Milliseconds from the server, seconds here (whole milliseconds).
  double timeIntervalInSecondsFromCacheWithKey(std::string_view key, double defaultValue, double maxValue,
                                               double minValue);
  int32_t intValueFromCacheWithKey(std::string_view key, int32_t defaultValue, int32_t maxValue, int32_t minValue);
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue, int64_t maxValue, int64_t minValue);
  int64_t int64ValueFromCacheWithKey(std::string_view key, int64_t defaultValue);
  // Stores value under key (the raw text of a configuration's setting) and
  // answers it; a null value or empty key logs 29019 and stores nothing.
  std::optional<foundation::Value> cacheValue(const foundation::Value& value, std::string_view key);
  // A text parsed as a number in "en_US_POSIX" (nullopt when it does not
  // parse); anything else logs 29018 and answers nullopt.
  std::optional<foundation::Value> numberFromString(const foundation::Value& value) const;

  // --- tunables --------------------------------------------------------------
  double uploadingInterval();
  double uploadingInitialDelayInterval();
  double uploadingRetryInterval();
  int32_t uploadingRetryCount();
  double uploadingBackoffInterval();
  double uploadingRealTimeInterval();
  double uploadingDebugModeInterval();
  int64_t uploadMaxBundlesLimit();
  int64_t uploadMaxEventsPerBundle();
  int64_t uploadMaxSizeLimitBytes();
  // A count resolved through the time path: a server value of 50000 gives 50.
  int32_t maxBundlesCreatedPerIteration();
  double maxQueueTime() override;
  double databaseDeleteStaleBundlesInterval() override;
  int32_t maxEventsPerDay();
  int32_t maxPublicEventsPerDay();
  int32_t maxConversionsPerDay();
  int32_t maxErrorEventsPerDay();
  int32_t maxRealtimeEventCountPerDay();
  bool configurableLimitsEnabled();
  // 25, 500 and 25 while configurable limits are off.
  int32_t maxPublicUserProperties();
  int32_t maxEventNameCardinality();
  int32_t maxPublicEventParams() override;
  bool blacklistInternal();
  bool blacklistPublic();
  int32_t maxEventsStored() override;
  bool isEventSamplingEnabled();
  bool checksumEnabled();
  int32_t analyticsAccountTimeZoneOffsetMinutes();
  int32_t maxAudienceCount();
  int32_t maxFiltersPerAudience();
  int32_t maxFilterResultCount();
  int32_t maxParametersPerFilter();
  double sessionDefaultTimeoutInterval();
  double sessionDefaultMinimumInterval();
  double sessionEventUserEngagementInterval();
  bool appBackgroundedEventEnabled();
  bool appInBackgroundParameterEnabled();
  bool efficientEngagementReportingEnabled();
  bool redundantEngagementRemovalEnabled();
  bool isNetworkBackgroundSessionEnabled();
  double networkTimeout();
  double remoteConfigCacheTimeInterval();
  double monitoringSamplePeriod();
  double adIDCacheTime();
  bool gateIDFAOnATTMASEnabled();
  bool lastAdvertisingIDResetFeatureEnabled();
  int32_t maxTrackedCurrencies();
  double attributionCacheTTLInterval() override;
  bool isDeferredDeepLinkEnabled();
  int32_t maxDeferredDeepLinkRetryCount();
  bool isConsentSettingsEnabled();
  bool isConsentSettings3PEnabled();

  // --- experiment client -----------------------------------------------------
  // The SDK name and the default flags the engine registers.
  static constexpr const char* kExperimentSDKName = "app_measurement";
  static constexpr const char* kEfficientEngagementReportingFlag = "efficient_engagement_reporting_enabled";
  static constexpr const char* kRedundantEngagementRemovalFlag = "redundant_engagement_removal_enabled";
  static constexpr const char* kNetworkBackgroundSessionFlag = "network_background_session_enabled";

  // An instance for appID that, with an experiment manager, registers
  // "app_measurement" with it, becomes its client's delegate and activates
  // the latest snapshot (a failure with an error logs 29023).
  static std::shared_ptr<APMRemoteConfig> createWithExperimentManager(
      std::string appID, std::shared_ptr<APMEManager> experimentManager);
 private:
  void joinExperimentManager(std::shared_ptr<APMEManager> experimentManager);
 public:
  const std::shared_ptr<APMEClient>& experimentClient() const { return experimentClient_; }
  const std::shared_ptr<APMEManager>& experimentManager() const { return experimentManager_; }
  // The activated experiment IDs that go into every bundle; empty without a
  // manager.
  std::vector<int64_t> experimentIDs();
  // Activates the latest snapshot once the client told of a new one: true
  // when it did; false when there was no news, or (29024) when activating
  // failed, so the next call tries again.
  bool activateNewSnapshot();
  bool hasNewSnapshot() const;

  // APMEExperimentObserverDelegate.
  bool respondsToClientDidReceiveNewSnapshot() const override { return true; }
  void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>& client) override;
  bool respondsToClientDidReceiveFetchError() const override { return true; }
  void clientDidReceiveFetchError(const std::shared_ptr<APMEClient>& client, const foundation::Error& error) override;
  bool respondsToShouldFetchExperimentsForClient() const override { return true; }
  // Whether measurement is enabled: fetches happen only then. No engine
  // object answers that yet, so no fetch runs.
  bool shouldFetchExperimentsForClient(const std::shared_ptr<APMEClient>& client) override;

 private:
  // The experiment flag's value as a switch while there is a client;
  // otherwise the setting under key, default 0.
  bool experimentSwitch(const char* flagName, std::string_view key);

  bool switchFromCacheWithKey(std::string_view key, int32_t defaultValue);
  std::optional<foundation::Value> cached(std::string_view key) const;
  void store(std::string_view key, foundation::Value value);

  const std::string appID_;
  const std::weak_ptr<APMDatabase> database_;
  const bool isDefaultInstance_;
  mutable base::SharedMutex cacheMutex_;
  // Guarded by cacheMutex_, as the settings are.
  std::map<std::string, std::shared_ptr<const EventConfig>, std::less<>> cachedEventConfigByEventName_ GUARDED_BY(cacheMutex_);
  std::shared_ptr<const MeasurementConfig> remoteConfigProto_ GUARDED_BY(cacheMutex_);

  std::map<std::string, foundation::Value, std::less<>> cachedValueByRemoteConfigKeys_ GUARDED_BY(cacheMutex_);

  // The experiment client: both set once at creation, before the instance
  // is handed out.
  std::shared_ptr<APMEManager> experimentManager_;
  std::shared_ptr<APMEClient> experimentClient_;
  mutable base::Mutex snapshotMutex_;
  bool hasNewSnapshot_ GUARDED_BY(snapshotMutex_) = false;
};

}  // namespace tessera
