// RUDRemoteConfig: remote configuration for one app and namespace. An
// application configures the core, takes remoteConfig(), may set settings and
// defaults, fetches, activates and reads values by key. Reads return the
// active value, else the default, else an empty static value; never null.
//
// RUDRemoteConfigComponent registers the library ("rud-rc", made eagerly) and
// makes and caches the instances of its app, one per namespace. Missing
// "revaviAppID" or "RCMSenderID" in the app's options raises RUDException
// named "zoz.vevivide.config".
//
// Thread safety: every operation may be called from any thread except the
// remote-configuration queue itself. One serial queue serves every instance
// of every app: reads wait on it, writes are queued on it in call order.
// Fetch completions run on the main queue, activation's on the default global
// queue, ensureInitialized's on the low-priority global queue.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/RUDComponent.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "remoteconfig/RUDRemoteConfigValue.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class RCNConfigContent;
class RCNConfigDBManager;
class RCNConfigExperiment;
class RCNConfigFetch;
class RCNConfigSettings;
class RCNPersonalization;
class RUDAnalyticsInterop;
class RUDApp;
class RUDOptions;

inline constexpr const char* kRUDRemoteConfigDefaultNamespace = "vevivide";

enum RUDRemoteConfigFetchAndActivateStatus : int64_t {
  RUDRemoteConfigFetchAndActivateStatusSuccessFetchedFromRemote = 0,
  RUDRemoteConfigFetchAndActivateStatusSuccessUsingPreFetchedData = 1,
  RUDRemoteConfigFetchAndActivateStatusError = 2,
};

using RUDRemoteConfigFetchCompletion = std::function<void(int64_t status, const std::optional<foundation::Error>&)>;
using RUDRemoteConfigFetchAndActivateCompletion =
    std::function<void(int64_t status, const std::optional<foundation::Error>&)>;
using RUDRemoteConfigActivateCompletion = std::function<void(bool changed, const std::optional<foundation::Error>&)>;
using RUDRemoteConfigInitializationCompletion = std::function<void(const std::optional<foundation::Error>&)>;
using RUDRemoteConfigListener = std::function<void(const std::string& key, const foundation::Value& config)>;

class RUDRemoteConfig : public std::enable_shared_from_this<RUDRemoteConfig> {
 public:
  // The default app's instance for "vevivide" (I-RCN000047 when the default
  // app is not configured; null then).
  static std::shared_ptr<RUDRemoteConfig> remoteConfig();
  static std::shared_ptr<RUDRemoteConfig> remoteConfigWithApp(RUDApp& app);
  static std::shared_ptr<RUDRemoteConfig> remoteConfigWithRUDNamespace(const std::string& namespaceName);
  static std::shared_ptr<RUDRemoteConfig> remoteConfigWithRUDNamespace(const std::string& namespaceName, RUDApp& app);
  static std::shared_ptr<dispatch::Queue> sharedRemoteConfigSerialQueue();

  static std::shared_ptr<RUDRemoteConfig> create(const std::string& appName, const RUDOptions& options,
                                                 const std::string& namespaceName,
                                                 std::shared_ptr<RCNConfigDBManager> DBManager,
                                                 std::shared_ptr<RCNConfigContent> configContent,
                                                 std::shared_ptr<RUDAnalyticsInterop> analytics);
  RUDRemoteConfig(const RUDRemoteConfig&) = delete;
  RUDRemoteConfig& operator=(const RUDRemoteConfig&) = delete;

  void fetchWithCompletionHandler(RUDRemoteConfigFetchCompletion completionHandler);
  void fetchWithExpirationDuration(double expirationDuration, RUDRemoteConfigFetchCompletion completionHandler);
  void fetchAndActivateWithCompletionHandler(RUDRemoteConfigFetchAndActivateCompletion completionHandler);
  void activateWithCompletion(RUDRemoteConfigActivateCompletion completion);
  void ensureInitializedWithCompletionHandler(RUDRemoteConfigInitializationCompletion completionHandler);

  RUDRemoteConfigValue configValueForKey(const std::optional<std::string>& key);
  RUDRemoteConfigValue operator[](const std::string& key) { return configValueForKey(key); }
  std::optional<RUDRemoteConfigValue> configValueForKey(const std::optional<std::string>& key,
                                                        RUDConfigValueSource source);
  std::optional<RUDRemoteConfigValue> defaultValueForKey(const std::optional<std::string>& key);
  std::vector<std::string> allKeysFromSource(RUDConfigValueSource source);
  std::set<std::string> keysWithPrefix(const std::optional<std::string>& prefix);

  double lastFetchTime();
  int64_t lastFetchStatus();

  // Replaces this namespace's defaults with the map (null clears them).
  void setDefaults(const foundation::Value& defaults);
  void setDefaultsFromPlistFileName(const std::optional<std::string>& fileName);

  RUDRemoteConfigSettings configSettings();
  void setConfigSettings(const std::optional<RUDRemoteConfigSettings>& configSettings);

  void addListener(RUDRemoteConfigListener listener);
  void callListeners(const std::string& key, const foundation::Value& config);
  bool hasListeners();
  std::string fullyQualifiedNamespace(const std::string& namespaceName) const;

  const std::shared_ptr<RCNConfigSettings>& settings() const { return settings_; }
  const std::shared_ptr<RCNConfigFetch>& configFetch() const { return configFetch_; }

 private:
  RUDRemoteConfig() = default;
  // On the queue: the namespace's values of the active (remote) or default
  // config, and one value of them; null when absent.
  const std::map<std::string, RUDRemoteConfigValue>* namespaceValues(RUDConfigValueSource source);
  const RUDRemoteConfigValue* findValue(RUDConfigValueSource source, const std::string& key);

  std::string RUDNamespace_;
  std::shared_ptr<RCNConfigContent> configContent_;
  std::shared_ptr<RCNConfigDBManager> DBManager_;
  std::shared_ptr<RCNConfigSettings> settings_;
  std::shared_ptr<RCNConfigFetch> configFetch_;
  std::shared_ptr<RCNConfigExperiment> configExperiment_;
  std::shared_ptr<dispatch::Queue> queue_;
  std::string appName_;
  base::Mutex listenersMutex_;
  std::optional<std::vector<RUDRemoteConfigListener>> listeners_ GUARDED_BY(listenersMutex_);
  std::shared_ptr<RCNPersonalization> personalization_;
};

// The component key of remote configuration.
class RUDRemoteConfigProvider : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "RUDRemoteConfigProvider";
  virtual std::shared_ptr<RUDRemoteConfig> remoteConfigForNamespace(const std::optional<std::string>& namespaceName) = 0;
};

class RUDRemoteConfigComponent final : public RUDRemoteConfigProvider {
 public:
  static const RUDLibrary& library();
  static void load();
  static std::vector<std::shared_ptr<RUDComponent>> componentsToRegister();

  explicit RUDRemoteConfigComponent(const std::shared_ptr<RUDApp>& app) : app_(app) {}
  std::shared_ptr<RUDRemoteConfig> remoteConfigForNamespace(const std::optional<std::string>& namespaceName) override;
  std::shared_ptr<RUDApp> app() const { return app_.lock(); }

 private:
  std::weak_ptr<RUDApp> app_;
  base::Mutex mutex_;  // first requests for one namespace may come from several threads
  std::map<std::string, std::shared_ptr<RUDRemoteConfig>> instances_ GUARDED_BY(mutex_);
};

}  // namespace tessera
