/*
 * Hands out remote-configuration objects, one per namespace of an app, and runs their reads,
 * defaults, settings, fetches and activation. The component at the end checks the app's options,
 * builds an object through create() and keeps it for later calls. Values move in steps: activation
 * copies the fetched set into the active set, and a plain read looks in the active set, then in
 * the defaults, then settles for an empty static value. A fetch alone therefore does not change
 * what reads return. The value maps are shared by the objects of the process, so reads and changes
 * of them here go through one serial queue.
 */
#include "remoteconfig/RUDRemoteConfig.h"

#include <atomic>

#include "abtesting/RUDExperimentController.h"
#include "core/RUDApp.h"
#include "core/RUDException.h"
#include "core/RUDLogger.h"
#include "core/RUDOptions.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/PropertyList.h"
#include "platform/runtime/Runtime.h"
#include "platform/system/Bundle.h"
#include "remoteconfig/RCNConfigContent.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RCNConfigExperiment.h"
#include "remoteconfig/RCNConfigFetch.h"
#include "remoteconfig/RCNConfigSettings.h"

namespace tessera {
namespace {

using foundation::Value;

// Only logs; the caller still has to deal with there being no default app.
void logUnconfiguredDefaultApp() {
  if (!RUDApp::isDefaultAppConfigured()) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000047",
                        "RUDApp not configured. Please make sure you have called [RUDApp configure]");
  }
}

}  // namespace

// --- Class operations -------------------------------------------------------

std::shared_ptr<dispatch::Queue> RUDRemoteConfig::sharedRemoteConfigSerialQueue() {
  // One queue serves every instance, because they also share one RCNConfigContent. A slow block
  // queued for one namespace therefore delays reads of the others. The pointer is never deleted,
  // so the queue outlives static destruction at exit.
  static std::shared_ptr<dispatch::Queue>* queue =
      new std::shared_ptr<dispatch::Queue>(dispatch::Queue::createSerial("zoz.revavi.RevaviConfigService.RUDRemoteConfig"));
  return *queue;
}

std::shared_ptr<RUDRemoteConfig> RUDRemoteConfig::remoteConfig() {
  return remoteConfigWithRUDNamespace(kRUDRemoteConfigDefaultNamespace);
}

std::shared_ptr<RUDRemoteConfig> RUDRemoteConfig::remoteConfigWithApp(RUDApp& app) {
  return remoteConfigWithRUDNamespace(kRUDRemoteConfigDefaultNamespace, app);
}

// Returns null, after logging, when no default app is configured; callers must check before use.
std::shared_ptr<RUDRemoteConfig> RUDRemoteConfig::remoteConfigWithRUDNamespace(const std::string& namespaceName) {
  logUnconfiguredDefaultApp();
  std::shared_ptr<RUDApp> app = RUDApp::defaultAppIfConfigured();
  if (!app) return nullptr;
  return remoteConfigWithRUDNamespace(namespaceName, *app);
}

// Creates nothing itself: the provider registered in the app's container finds or builds the
// instance, and may throw if required options are missing. Without a provider the result is null.
std::shared_ptr<RUDRemoteConfig> RUDRemoteConfig::remoteConfigWithRUDNamespace(const std::string& namespaceName,
                                                                               RUDApp& app) {
  auto provider = RUDComponentType::instanceForProtocol<RUDRemoteConfigProvider>(app.container());
  return provider ? provider->remoteConfigForNamespace(namespaceName) : nullptr;
}

// --- Creation ---------------------------------------------------------------

std::shared_ptr<RUDRemoteConfig> RUDRemoteConfig::create(const std::string& appName, const RUDOptions& options,
                                                         const std::string& namespaceName,
                                                         std::shared_ptr<RCNConfigDBManager> DBManager,
                                                         std::shared_ptr<RCNConfigContent> configContent,
                                                         std::shared_ptr<RUDAnalyticsInterop> analytics) {
  std::shared_ptr<RUDRemoteConfig> config(new RUDRemoteConfig());
  config->appName_ = appName;
  config->DBManager_ = DBManager;
  // The key under which this instance's values sit in the shared maps: namespace "ns" in app "app"
  // becomes "ns:app". The app name keeps equal namespaces of different apps apart.
  config->RUDNamespace_ = namespaceName + ":" + appName;
  // The parameter is moved from here, so the code below has to use the member.
  config->configContent_ = std::move(configContent);
  config->settings_ = std::make_shared<RCNConfigSettings>(DBManager, config->RUDNamespace_, appName,
                                                          options.revaviAppID().value_or(""));
  config->configExperiment_ = RCNConfigExperiment::create(DBManager, RUDExperimentController::sharedInstance());
  config->queue_ = sharedRemoteConfigSerialQueue();
  // Both settings get their starting values before the fetcher receives the settings object and
  // before the stored metadata is loaded into it.
  config->settings_->setFetchTimeout(60);
  config->settings_->setMinimumFetchInterval(43200);
  // The fetcher works on the same content, settings, experiments and queue as this object, so a
  // change made through either is seen by both. The options go in as a copy.
  config->configFetch_ = RCNConfigFetch::create(config->configContent_, config->settings_, analytics,
                                                config->configExperiment_, config->queue_, config->RUDNamespace_,
                                                options.copy());
  config->settings_->loadConfigFromMetadataTable();
  // Without analytics, listeners_ stays unset: addListener() then drops what it is given, and
  // reads skip building the map that listeners would receive.
  if (analytics) {
    {
      // The scope releases the mutex before addListener() below, which takes the same one.
      base::MutexLock lock(config->listenersMutex_);
      config->listeners_.emplace();
    }
    config->personalization_ = std::make_shared<RCNPersonalization>(analytics);
    // A queued listener call holds its own copy of this lambda and can outlive the config. The
    // weak pointer turns such a late call into a no-op and does not prolong the life of the
    // personalization object.
    std::weak_ptr<RCNPersonalization> personalization = config->personalization_;
    config->addListener([personalization](const std::string& key, const Value& configMap) {
      if (auto alive = personalization.lock()) alive->logArmActive(key, configMap);
    });
  }
  return config;
}

// A name that already has a colon is returned unchanged, so applying this to RUDNamespace_, which
// create() always builds with one, is harmless: "ns:app" stays "ns:app", while "ns" becomes
// "ns:app".
std::string RUDRemoteConfig::fullyQualifiedNamespace(const std::string& namespaceName) const {
  if (namespaceName.find(':') != std::string::npos) return namespaceName;
  return namespaceName + ":" + appName_;
}

// --- Listeners --------------------------------------------------------------

void RUDRemoteConfig::addListener(RUDRemoteConfigListener listener) {
  base::MutexLock lock(listenersMutex_);
  if (listeners_) listeners_->push_back(std::move(listener));
}

bool RUDRemoteConfig::hasListeners() {
  base::MutexLock lock(listenersMutex_);
  return listeners_ && !listeners_->empty();
}

// Each listener is queued, not run here, so the mutex is held just for the loop and a listener may
// itself call addListener(). Key and config are captured by value because the blocks run after
// this call has returned.
void RUDRemoteConfig::callListeners(const std::string& key, const Value& config) {
  base::MutexLock lock(listenersMutex_);
  if (!listeners_) return;
  for (const RUDRemoteConfigListener& listener : *listeners_) {
    queue_->async([listener, key, config] { listener(key, config); });
  }
}

// --- Reads ------------------------------------------------------------------

const std::map<std::string, RUDRemoteConfigValue>* RUDRemoteConfig::namespaceValues(RUDConfigValueSource source) {
  // Any source other than remote selects the defaults, so callers filter out the static source
  // first. The pointer returned leads into the live map: call this on the queue, and copy what is
  // needed before leaving it.
  RCNConfigMap& map =
      source == RUDRemoteConfigSourceRemote ? configContent_->activeConfig() : configContent_->defaultConfig();
  auto found = map.find(fullyQualifiedNamespace(RUDNamespace_));
  return found == map.end() ? nullptr : &found->second;
}

// The same rule holds for this pointer: it is good only inside the queue block that asked for it.
// Null means that either the namespace or the key is absent.
const RUDRemoteConfigValue* RUDRemoteConfig::findValue(RUDConfigValueSource source, const std::string& key) {
  const std::map<std::string, RUDRemoteConfigValue>* values = namespaceValues(source);
  if (!values) return nullptr;
  auto found = values->find(key);
  return found == values->end() ? nullptr : &found->second;
}

// Always yields a value, falling from active to default to an empty static one. Only a hit in the
// active set notifies listeners. It waits on the serial queue, so code already running on that
// queue, a listener included, must not call it.
RUDRemoteConfigValue RUDRemoteConfig::configValueForKey(const std::optional<std::string>& key) {
  if (!key) return RUDRemoteConfigValue(Value::Data{}, RUDRemoteConfigSourceStatic);
  RUDRemoteConfigValue result(Value::Data{}, RUDRemoteConfigSourceStatic);
  std::optional<Value> listenerConfig;
  queue_->sync([&] {
    if (const RUDRemoteConfigValue* active = findValue(RUDRemoteConfigSourceRemote, *key)) {
      // A mismatch between the value's own source and the set it was found in is only logged; the
      // value is still returned.
      if (active->source() != RUDRemoteConfigSourceRemote) {
        RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000001",
                            "Key %s should come from source:%zd instead coming from source: %zd.", key->c_str(),
                            static_cast<ssize_t>(RUDRemoteConfigSourceRemote), static_cast<ssize_t>(active->source()));
      }
      result = *active;
      // The config map is built only for listeners to see: with none (no
      // analytics), a read stays a map lookup.
      if (hasListeners()) {
        // Taken inside the queue block, so the map listeners see matches the active set that
        // supplied the value.
        listenerConfig = configContent_->getConfigAndMetadataForNamespace(fullyQualifiedNamespace(RUDNamespace_));
      }
      return;
    }
    // Reached only without an active value. If there is no default either, result keeps the empty
    // static value it started with.
    if (const RUDRemoteConfigValue* fallback = findValue(RUDRemoteConfigSourceDefault, *key)) result = *fallback;
  });
  // Done after the sync block, with the key and map already copied out, so no pointer into the
  // shared maps is in use any more.
  if (listenerConfig) callListeners(*key, *listenerConfig);
  return result;
}

// Looks in one set only, with no fallback and no listener calls. A missing key or a source other
// than remote or default gives an empty static value; a key not found in the chosen set gives
// nullopt.
std::optional<RUDRemoteConfigValue> RUDRemoteConfig::configValueForKey(const std::optional<std::string>& key,
                                                                       RUDConfigValueSource source) {
  if (!key || (source != RUDRemoteConfigSourceRemote && source != RUDRemoteConfigSourceDefault)) {
    return RUDRemoteConfigValue(Value::Data{}, RUDRemoteConfigSourceStatic);
  }
  std::optional<RUDRemoteConfigValue> result;
  queue_->sync([&] {
    if (const RUDRemoteConfigValue* value = findValue(source, *key)) result = *value;
  });
  return result;
}

// Unlike configValueForKey(), a missing key gives nullopt here, the same answer as a key that has
// no default.
std::optional<RUDRemoteConfigValue> RUDRemoteConfig::defaultValueForKey(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  std::optional<RUDRemoteConfigValue> value = configValueForKey(key, RUDRemoteConfigSourceDefault);
  if (value && value->source() != RUDRemoteConfigSourceDefault) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000002",
                        "Key %s should come from source:%zd instead coming from source: %zd", key->c_str(),
                        static_cast<ssize_t>(RUDRemoteConfigSourceDefault), static_cast<ssize_t>(value->source()));
  }
  return value;
}

// The keys come out sorted, as the map keeps them. An unsupported source or an unknown namespace
// gives an empty list.
std::vector<std::string> RUDRemoteConfig::allKeysFromSource(RUDConfigValueSource source) {
  std::vector<std::string> keys;
  if (source != RUDRemoteConfigSourceRemote && source != RUDRemoteConfigSourceDefault) return keys;
  queue_->sync([&] {
    if (const auto* values = namespaceValues(source)) {
      for (const auto& [key, value] : *values) keys.push_back(key);
    }
  });
  return keys;
}

// Searches the active set only; keys that exist just as defaults are not reported.
std::set<std::string> RUDRemoteConfig::keysWithPrefix(const std::optional<std::string>& prefix) {
  std::set<std::string> keys;
  queue_->sync([&] {
    const auto* values = namespaceValues(RUDRemoteConfigSourceRemote);
    if (!values) return;
    for (const auto& [key, value] : *values) {
      // No prefix, or an empty one, matches every key. Otherwise rfind with position 0 tests the
      // start of the key alone: for "promo_color", the prefix "promo" gives 0 and matches, while
      // "color" gives npos and does not.
      if (!prefix || prefix->empty() || key.rfind(*prefix, 0) == 0) keys.insert(key);
    }
  });
  return keys;
}

double RUDRemoteConfig::lastFetchTime() {
  double time = 0;
  queue_->sync([&] { time = settings_->lastFetchTimeInterval(); });
  return time;
}

int64_t RUDRemoteConfig::lastFetchStatus() {
  int64_t status = 0;
  queue_->sync([&] { status = settings_->lastFetchStatus(); });
  return status;
}

// --- Defaults and settings --------------------------------------------------

void RUDRemoteConfig::setDefaults(const Value& defaults) {
  // The namespace and the dictionary are taken on the caller's thread; the change itself is
  // queued, and this call returns before it is made. A read made afterwards from the same thread
  // still sees it, because the serial queue runs blocks in order.
  const std::string ns = fullyQualifiedNamespace(RUDNamespace_);
  // Anything that is not a dictionary counts as an empty set of defaults.
  const Value copy = defaults.isDictionary() ? defaults : Value::dictionary();
  std::weak_ptr<RUDRemoteConfig> weakSelf = weak_from_this();
  queue_->async([weakSelf, ns, copy] {
    std::shared_ptr<RUDRemoteConfig> self = weakSelf.lock();
    if (!self) return;
    // The content object expects values grouped by namespace, hence the extra dictionary level
    // around the copy.
    self->configContent_->copyFromDictionary(Value::dictionary({{ns, copy}}), RCNDBSourceDefault, ns);
    self->settings_->setLastSetDefaultsTimeInterval(foundation::Date::now().timeIntervalSince1970());
  });
}

void RUDRemoteConfig::setDefaultsFromPlistFileName(const std::optional<std::string>& fileName) {
  // Caught before the bundle is asked; a missing name is logged as "(null)". The current defaults
  // stay as they are.
  if (!fileName || fileName->empty()) {
    RUDLoggerWriteWarning(kRUDLoggerRemoteConfig, "I-RCN000037", "The plist file '%s' could not be found by Remote Config.",
                          fileName.value_or("(null)").c_str());
    return;
  }
  // The main bundle, then the one that holds this library: the same folder.
  const std::string path = system::Bundle::main()->pathForResource(*fileName, "plist");
  if (path.empty()) {
    RUDLoggerWriteWarning(kRUDLoggerRemoteConfig, "I-RCN000037", "The plist file '%s' could not be found by Remote Config.",
                          fileName->c_str());
    return;
  }
  std::optional<Value> read = foundation::PropertyList::readFile(path);
  // A file that cannot be read, or whose top level is not a dictionary, also leaves the current
  // defaults in place.
  if (read && read->isDictionary()) setDefaults(*read);
}

// More than a plain read: after copying both values out in one queue block, so that they belong
// together, it has the fetcher recreate its network session.
RUDRemoteConfigSettings RUDRemoteConfig::configSettings() {
  double minimum = 0;
  double timeout = 0;
  queue_->sync([&] {
    minimum = settings_->minimumFetchInterval();
    timeout = settings_->fetchTimeout();
  });
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000066",
                      "Successfully read configSettings. Minimum Fetch Interval:%f, Fetch timeout: %f", minimum, timeout);
  RUDRemoteConfigSettings result;
  result.setMinimumFetchInterval(minimum);
  result.setFetchTimeout(timeout);
  configFetch_->recreateNetworkSession();
  return result;
}

// Queued like setDefaults(), so a fetchWithCompletionHandler() call made afterwards from the same
// thread uses the new interval. A nullopt argument changes nothing.
void RUDRemoteConfig::setConfigSettings(const std::optional<RUDRemoteConfigSettings>& configSettings) {
  std::weak_ptr<RUDRemoteConfig> weakSelf = weak_from_this();
  queue_->async([weakSelf, configSettings] {
    std::shared_ptr<RUDRemoteConfig> self = weakSelf.lock();
    if (!self || !configSettings) return;
    self->settings_->setMinimumFetchInterval(configSettings->minimumFetchInterval());
    self->settings_->setFetchTimeout(configSettings->fetchTimeout());
    // Comes after both values are stored, so a session that depends on them is built from the new
    // ones.
    self->configFetch_->recreateNetworkSession();
    RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000067",
                        "Successfully set configSettings. Minimum Fetch Interval:%f, Fetch timeout:%f",
                        configSettings->minimumFetchInterval(), configSettings->fetchTimeout());
  });
}

// --- Fetch and activation ---------------------------------------------------

void RUDRemoteConfig::fetchWithCompletionHandler(RUDRemoteConfigFetchCompletion completionHandler) {
  std::weak_ptr<RUDRemoteConfig> weakSelf = weak_from_this();
  // The minimum interval is read inside the block, when the fetch's turn comes, so settings queued
  // earlier have taken effect. If the instance is gone by then, no fetch starts and the handler is
  // not called.
  queue_->async([weakSelf, completionHandler] {
    if (std::shared_ptr<RUDRemoteConfig> self = weakSelf.lock()) {
      self->fetchWithExpirationDuration(self->settings_->minimumFetchInterval(), completionHandler);
    }
  });
}

// Goes straight to the fetcher with the caller's duration in place of the stored minimum interval.
void RUDRemoteConfig::fetchWithExpirationDuration(double expirationDuration,
                                                  RUDRemoteConfigFetchCompletion completionHandler) {
  configFetch_->fetchConfigWithExpirationDuration(expirationDuration, std::move(completionHandler));
}

// Chains a fetch, an activation and a final hop to the main queue, where the handler runs.
// Activation goes ahead even without a handler, because the null check comes only when reporting.
void RUDRemoteConfig::fetchAndActivateWithCompletionHandler(
    RUDRemoteConfigFetchAndActivateCompletion completionHandler) {
  std::weak_ptr<RUDRemoteConfig> weakSelf = weak_from_this();
  fetchWithCompletionHandler([weakSelf, completionHandler](int64_t status,
                                                           const std::optional<foundation::Error>& error) {
    std::shared_ptr<RUDRemoteConfig> self = weakSelf.lock();
    if (!self) return;
    // Activate only after a success without an error. A success that carries an error skips
    // activation and is reported below as pre-fetched data, with the error passed on.
    if (status == RUDRemoteConfigFetchStatusSuccess && !error) {
      self->activateWithCompletion([completionHandler](bool, const std::optional<foundation::Error>& activateError) {
        if (!completionHandler) return;
        // The flag telling whether anything changed is ignored, so an activation that found
        // nothing new still counts as fetched from remote. An activation error is turned into the
        // pre-fetched status and not handed on.
        const int64_t result = activateError ? RUDRemoteConfigFetchAndActivateStatusSuccessUsingPreFetchedData
                                             : RUDRemoteConfigFetchAndActivateStatusSuccessFetchedFromRemote;
        dispatch::Queue::main()->async([completionHandler, result] { completionHandler(result, std::nullopt); });
      });
      return;
    }
    if (!completionHandler) return;
    const int64_t result = status == RUDRemoteConfigFetchStatusSuccess
                               ? RUDRemoteConfigFetchAndActivateStatusSuccessUsingPreFetchedData
                               : RUDRemoteConfigFetchAndActivateStatusError;
    dispatch::Queue::main()->async([completionHandler, result, error] { completionHandler(result, error); });
  });
}

// Makes the last fetched set the active one. The completion receives true after a new set was
// applied, false with no error when there was nothing newer, and false with an error when the
// instance was gone.
void RUDRemoteConfig::activateWithCompletion(RUDRemoteConfigActivateCompletion completion) {
  std::weak_ptr<RUDRemoteConfig> weakSelf = weak_from_this();
  queue_->async([weakSelf, completion] {
    // Completions run on a global queue, off the serial one, so they may call the reads that wait
    // on the serial queue.
    auto deliver = [completion](bool changed, std::optional<foundation::Error> error) {
      if (!completion) return;
      dispatch::Queue::global()->async([completion, changed, error] { completion(changed, error); });
    };
    std::shared_ptr<RUDRemoteConfig> self = weakSelf.lock();
    if (!self) {
      deliver(false, foundation::Error(kRUDRemoteConfigErrorDomain, RUDRemoteConfigErrorInternalError,
                                       Value::dictionary({{"ActivationFailureReason", "Internal Error."}})));
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000068", "Internal error activating config.");
      return;
    }
    RCNConfigSettings& settings = *self->settings_;
    const double etagTime = settings.lastETagUpdateTime();
    // An ETag time of 0 means that none is recorded. Otherwise it must be later than the last
    // activation: with an ETag time of 100 and an apply time of 90 the set is applied, and if that
    // happens at 120, the next call finds 100 <= 120 and stops here.
    if (etagTime == 0 || etagTime <= settings.lastApplyTimeInterval()) {
      RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000069", "Most recently fetched config is already activated.");
      deliver(false, std::nullopt);
      return;
    }
    // The new active set and everything that records it reach the file in
    // one transaction: a crash half-way leaves the old set whole.
    if (self->DBManager_) self->DBManager_->beginTransaction();
    self->configContent_->copyFromDictionary(&self->configContent_->fetchedConfig(), RCNDBSourceActive,
                                             self->RUDNamespace_);
    // This is the time the check above compares with on the next call; without it the same fetched
    // set would be applied again each time.
    settings.setLastApplyTimeInterval(foundation::Date::now().timeIntervalSince1970());
    RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000069", "Config activated.");
    self->configContent_->activatePersonalization();
    // A/B testing may call back before the commit below is even queued: the
    // completion waits for both, so that an activation it reports is on
    // disk for the next launch (a quit right after it loses nothing).
    auto pending = std::make_shared<std::atomic<int>>(self->DBManager_ ? 2 : 1);
    // fetch_sub returns the count before the subtraction. With a database the first arrival sees 2
    // and does nothing, the second sees 1 and delivers; without one the single arrival sees 1. The
    // counter is shared and atomic because the arrivals may come on different threads.
    auto arrive = [pending, deliver] {
      if (pending->fetch_sub(1) == 1) deliver(true, std::nullopt);
    };
    // An error from the experiment update is ignored: the config is already active, so the
    // completion still reports true.
    self->configExperiment_->updateExperimentsWithHandler(
        [arrive](const std::optional<foundation::Error>&) { arrive(); });
    // Closes the transaction opened above. No early return may be put between the two, or the
    // transaction would stay open and the completion would never be delivered.
    if (self->DBManager_) self->DBManager_->commitTransaction(arrive);
  });
}

void RUDRemoteConfig::ensureInitializedWithCompletionHandler(RUDRemoteConfigInitializationCompletion completionHandler) {
  std::weak_ptr<RUDRemoteConfig> weakSelf = weak_from_this();
  // Runs away from the serial queue because the check may wait for the database load, as the error
  // text below shows; reads of other instances are not held up by it. The handler is called on
  // this low-priority queue, not on the main one.
  dispatch::Queue::global(dispatch::Priority::Low)->async([weakSelf, completionHandler] {
    std::shared_ptr<RUDRemoteConfig> self = weakSelf.lock();
    if (!self || !completionHandler) return;
    if (self->configContent_->initializationSuccessful()) {
      completionHandler(std::nullopt);
    } else {
      completionHandler(foundation::Error::withDescription(kRUDRemoteConfigErrorDomain, RUDRemoteConfigErrorInternalError,
                                                           "Timed out waiting for database load."));
    }
  });
}

// --- Component ----------------------------------------------------------------

const RUDLibrary& RUDRemoteConfigComponent::library() {
  // Built once and never freed, so the reference handed out stays valid for the whole process.
  static const RUDLibrary* const library = new RUDLibrary{"RUDRemoteConfigComponent", &componentsToRegister, nullptr};
  return *library;
}

// Announces the library to the app core. Looking the class name up first keeps a second call from
// registering it twice.
void RUDRemoteConfigComponent::load() {
  RUDApp::registerInternalLibrary(library(), "rud-rc");
  // Other clients ask only whether remote configuration is linked in: a class
  // of this name says so.
  if (!runtime::lookUpClass("RUDRemoteConfig"))
    runtime::registerClassPair(runtime::allocateClassPair(runtime::rootClass(), "RUDRemoteConfig"));
}

std::vector<std::shared_ptr<RUDComponent>> RUDRemoteConfigComponent::componentsToRegister() {
  // Analytics is declared as a dependency, yet create() also copes with a null one. The component
  // is marked cacheable because it owns the table of instances: a fresh component would start with
  // an empty table and build second objects for the same namespaces.
  return {RUDComponent::componentWithProtocol(
      RUDProtocolOf<RUDRemoteConfigProvider>(), RUDInstantiationTimingAlwaysEager,
      {RUDDependency::dependencyWithProtocol(RUDProtocolOf<RUDAnalyticsInterop>(), false)},
      [](RUDComponentContainer& container, bool* isCacheable) -> std::shared_ptr<RUDComponentInstance> {
        *isCacheable = true;
        return std::make_shared<RUDRemoteConfigComponent>(container.app());
      })};
}

// Finds or builds the instance for a namespace. No name, or an app that has gone away, gives null;
// a missing required option throws instead, and this is checked on each call, even when the
// instance already exists.
std::shared_ptr<RUDRemoteConfig> RUDRemoteConfigComponent::remoteConfigForNamespace(
    const std::optional<std::string>& namespaceName) {
  if (!namespaceName) return nullptr;
  std::shared_ptr<RUDApp> app = app_.lock();
  if (!app) return nullptr;
  std::shared_ptr<RUDOptions> options = app->options();
  auto missing = [](const std::optional<std::string>& value) { return !value || value->empty(); };
  // Tested in order, so when both are missing only revaviAppID is named in the exception. An empty
  // string counts as missing.
  const char* absent = missing(options->revaviAppID()) ? "revaviAppID"
                       : missing(options->RCMSenderID()) ? "RCMSenderID"
                                                         : nullptr;
  if (absent) {
    throw RUDException("zoz.vevivide.config",
                       std::string("Vevivide Remote Config is missing the required ") + absent +
                           " property from the configured VevivideApp and will not be able to function properly. "
                           "Please fix this issue to ensure that Vevivide is correctly configured.");
  }
  // Held from the lookup to the insertion, so two threads asking for a new namespace at once get
  // the same object.
  base::MutexLock lock(mutex_);
  auto found = instances_.find(*namespaceName);
  if (found != instances_.end()) return found->second;
  // Only the default app gets analytics; instances of other apps are created with null and so have
  // no listeners or personalization.
  std::shared_ptr<RUDAnalyticsInterop> analytics =
      app->isDefaultApp() ? RUDComponentType::instanceForProtocol<RUDAnalyticsInterop>(app->container()) : nullptr;
  std::shared_ptr<RUDRemoteConfig> config =
      RUDRemoteConfig::create(app->name(), *options, *namespaceName, RCNConfigDBManager::sharedInstance(),
                              RCNConfigContent::sharedInstance(), analytics);
  // The table keeps a strong reference, so an instance lives at least as long as this component
  // even if callers drop theirs.
  instances_[*namespaceName] = config;
  return config;
}

}  // namespace tessera
