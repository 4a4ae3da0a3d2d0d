/*
 * Keeps three maps of config values, fetched, active and default, and mirrors changes to them into
 * the database manager. Construction queues two loads; the main one fills the maps on another
 * thread and signals a semaphore, on which the first access waits. A fetch response changes the
 * fetched map, copyFromDictionary carries a namespace into the active or default map, and
 * getConfigAndMetadataForNamespace reads the active one. Personalization travels beside them under
 * loadMutex_, since its load can finish at any moment.
 */
#include "remoteconfig/RCNConfigContent.h"

#include <cstdio>

#include "core/RUDLogger.h"
#include "platform/foundation/Calendar.h"
#include "platform/system/Bundle.h"

namespace tessera {
namespace {

using foundation::Value;

Value::Data bytesOf(const std::string& text) { return Value::Data(text.begin(), text.end()); }

// A default value's bytes: data as it is, text as UTF-8, a number as its
// standard text (a boolean as 1 or 0), a date as "yyyy-MM-dd HH:mm:ss" in the
// device's time zone; nullopt for other kinds.
std::optional<Value::Data> defaultBytes(const Value& item) {
  switch (item.type()) {
    case Value::Type::Data:
      return item.asData();
    case Value::Type::String:
      return bytesOf(item.asString());
    case Value::Type::Bool:
      return bytesOf(item.asBool() ? "1" : "0");
    case Value::Type::Integer:
      return bytesOf(std::to_string(item.asInt64()));
    case Value::Type::Double: {
      char text[64];
      // Fifteen significant digits hide binary rounding: 0.1 + 0.2 becomes "0.3" and 2.0 becomes
      // "2". Large values turn to exponent form, 1e20 giving "1e+20".
      std::snprintf(text, sizeof text, "%.15g", item.asDouble());
      return bytesOf(text);
    }
    case Value::Type::Date: {
      const foundation::DateComponents parts = foundation::localDateComponents(item.asDate());
      char text[48];
      std::snprintf(text, sizeof text, "%d-%02d-%02d %02d:%02d:%02d", parts.year, parts.month, parts.day, parts.hour,
                    parts.minute, parts.second);
      return bytesOf(text);
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<RCNConfigContent> RCNConfigContent::sharedInstance() {
  // The pointer is not deleted, so the instance outlives static destruction. The load completions
  // capture a bare this and rely on that.
  static std::shared_ptr<RCNConfigContent>* shared =
      new std::shared_ptr<RCNConfigContent>(std::make_shared<RCNConfigContent>(RCNConfigDBManager::sharedInstance()));
  return *shared;
}

RCNConfigContent::RCNConfigContent(std::shared_ptr<RCNConfigDBManager> DBManager) : DBManager_(std::move(DBManager)) {
  bundleIdentifier_ = system::Bundle::main()->bundleIdentifier();
  if (bundleIdentifier_.empty()) {
    RUDLoggerWriteNotice(kRUDLoggerRemoteConfig, "I-RCN000038",
                         "Main bundle identifier is missing. Remote Config might not work properly.");
  }
  // Comes after bundleIdentifier_ is set, because the load selects rows by it. This only queues
  // work; the waiting is left to the first access.
  if (DBManager_) loadConfigFromMainTable();
}

void RCNConfigContent::loadConfigFromMainTable() {
  isDatabaseLoadAlreadyInitiated_ = true;
  // The object lives for the process (or, in tests, beyond its loads: the
  // completions are waited for before it goes).
  DBManager_->loadMainWithBundleIdentifier(
      bundleIdentifier_, [this](bool, RCNConfigMap fetched, RCNConfigMap active, RCNConfigMap defaults) {
        {
          base::MutexLock lock(loadMutex_);
          fetchedConfig_ = std::move(fetched);
          activeConfig_ = std::move(active);
          defaultConfig_ = std::move(defaults);
        }
        // Signalled after the maps are filled, so a thread let through by the wait sees them
        // complete. The manager runs this completion on a global queue, which lets the main thread
        // be the one waiting.
        configLoadFromDBSemaphore_.signal();
      });
  // The first access waits for the main table's load alone: a signal from
  // this load (which completes on the main queue, often first) let readers
  // through before the values were there, and the main thread cannot wait
  // for a completion that the main queue itself must run.
  DBManager_->loadPersonalizationWithCompletionHandler([this](bool, Value fetched, Value active) {
    base::MutexLock lock(loadMutex_);
    fetchedPersonalization_ = std::move(fetched);
    activePersonalization_ = std::move(active);
  });
}

bool RCNConfigContent::checkAndWaitForInitialDatabaseLoad() {
  // The load signals once and a successful wait uses that signal up, so the flag has to answer
  // later calls; a second wait would run into the time-out. After a time-out the flag stays false.
  if (isConfigLoadFromDBCompleted_) return true;
  if (!configLoadFromDBSemaphore_.wait(30)) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000048",
                        "Timed out waiting for fetched config to be loaded from DB");
    return false;
  }
  isConfigLoadFromDBCompleted_ = true;
  return true;
}

RCNConfigMap& RCNConfigContent::fetchedConfig() {
  checkAndWaitForInitialDatabaseLoad();
  return fetchedConfig_;
}

RCNConfigMap& RCNConfigContent::activeConfig() {
  checkAndWaitForInitialDatabaseLoad();
  return activeConfig_;
}

RCNConfigMap& RCNConfigContent::defaultConfig() {
  checkAndWaitForInitialDatabaseLoad();
  return defaultConfig_;
}

void RCNConfigContent::updateMainTableWithValues(std::vector<Value> values, RCNDBSource fromSource) {
  // Writes the database only; the maps in memory are not touched, and no completion is asked for.
  DBManager_->insertMainTableWithValues(std::move(values), fromSource, nullptr);
}

void RCNConfigContent::replaceNamespaceRows(RCNDBSource source, const std::string& namespaceName,
                                            const std::map<std::string, RUDRemoteConfigValue>& values) {
  // These four calls only queue work on the manager's serial queue, which runs it in this order.
  // Moving the delete or the insert outside the pair would let a crash leave the namespace without
  // its rows.
  DBManager_->beginTransaction();
  DBManager_->deleteRecordFromMainTableWithNamespace(namespaceName, bundleIdentifier_, source);
  std::vector<std::vector<Value>> rows;
  rows.reserve(values.size());
  for (const auto& [key, value] : values) {
    // The order must be bundle identifier, namespace, key, value: the manager binds by position.
    rows.push_back({Value(bundleIdentifier_), Value(namespaceName), Value(key), Value(value.dataValue())});
  }
  DBManager_->insertMainTableWithRows(std::move(rows), source);
  DBManager_->commitTransaction();
}

void RCNConfigContent::updateConfigContentWithResponse(const Value& response, const std::string& forNamespace) {
  checkAndWaitForInitialDatabaseLoad();
  const Value& state = response["state"];
  if (!state.isString()) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000049", "State field in fetch response is nil.");
    return;
  }
  RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000059",
                      "Updating config content from Response for namespace:%s with state: %s", forNamespace.c_str(),
                      state.asString().c_str());
  const std::string& name = state.asString();
  if (name == "NO_CHANGE") {
    // The lookup creates an empty entry for a namespace not seen before and leaves an existing one
    // as it is, so the namespace is present afterwards either way.
    fetchedConfig_[forNamespace];
  } else if (name == "EMPTY_CONFIG") {
    // The namespace stays in the map without keys, whereas "NO_TEMPLATE" removes it. On disk both
    // end up with no rows, so the difference lasts only until the next load.
    fetchedConfig_[forNamespace].clear();
    DBManager_->deleteRecordFromMainTableWithNamespace(forNamespace, bundleIdentifier_, RCNDBSourceFetched);
  } else if (name == "NO_TEMPLATE") {
    fetchedConfig_.erase(forNamespace);
    DBManager_->deleteRecordFromMainTableWithNamespace(forNamespace, bundleIdentifier_, RCNDBSourceFetched);
  } else if (name == "UPDATE") {
    RUDLoggerWriteDebug(kRUDLoggerRemoteConfig, "I-RCN000058", "Update config in DB for namespace:%s",
                        forNamespace.c_str());
    std::map<std::string, RUDRemoteConfigValue>& fetched = fetchedConfig_[forNamespace];
    // Cleared before the entries are read: keys the response no longer carries disappear, and a
    // response without an entries dictionary empties the namespace in memory and on disk.
    fetched.clear();
    const Value& entries = response["entries"];
    if (entries.isDictionary()) {
      for (const auto& [key, item] : entries.asDictionary()) {
        // The service sends strings; anything else is not a value here.
        if (!item.isString()) continue;
        fetched[key] = RUDRemoteConfigValue(bytesOf(item.asString()), RUDRemoteConfigSourceRemote);
      }
    }
    replaceNamespaceRows(RCNDBSourceFetched, forNamespace, fetched);
    if (response.contains("personalizationMetadata") && response["personalizationMetadata"].isDictionary()) {
      const Value& metadata = response["personalizationMetadata"];
      {
        // Held for the assignment alone. The database write below may block, and the
        // personalization load's completion on the main queue would be held up for as long if the
        // lock were kept.
        base::MutexLock lock(loadMutex_);
        fetchedPersonalization_ = metadata;
      }
      DBManager_->insertOrUpdatePersonalizationConfig(metadata, RCNDBSourceFetched);
    }
  }
}

void RCNConfigContent::copyFromDictionary(const RCNConfigMap* dictionary, RCNDBSource toSource,
                                          const std::string& forNamespace) {
  checkAndWaitForInitialDatabaseLoad();
  if (!dictionary) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000007", "The source dictionary to copy from does not exist.");
    return;
  }
  if (toSource == RCNDBSourceFetched) {
    RUDLoggerWriteWarning(kRUDLoggerRemoteConfig, "I-RCN000008",
                          "This shouldn't happen. Destination dictionary should never be pending type.");
    return;
  }
  // Fetched was turned away above, so whatever is not the default source goes to the active
  // config.
  const bool toDefaults = toSource == RCNDBSourceDefault;
  RCNConfigMap& destination = toDefaults ? defaultConfig_ : activeConfig_;
  const RCNDBSource source = toDefaults ? RCNDBSourceDefault : RCNDBSourceActive;
  // Built completely before the destination is assigned, so the dictionary passed in may be one of
  // this object's own maps. A namespace it lacks leaves this empty, and the destination's
  // namespace is then emptied too.
  std::map<std::string, RUDRemoteConfigValue> values;
  auto found = dictionary->find(forNamespace);
  if (found != dictionary->end()) {
    for (const auto& [key, value] : found->second) {
      // The bytes are copied but the source is set anew: a value copied into the active config
      // reads as remote whatever it was tagged before.
      values[key] = RUDRemoteConfigValue(value.dataValue(),
                                         toDefaults ? RUDRemoteConfigSourceDefault : RUDRemoteConfigSourceRemote);
    }
  }
  destination[forNamespace] = values;
  replaceNamespaceRows(source, forNamespace, values);
}

void RCNConfigContent::copyFromDictionary(const Value& dictionary, RCNDBSource toSource,
                                          const std::string& forNamespace) {
  if (dictionary.isNull()) {
    // The cast picks the pointer overload, which logs the missing dictionary and returns.
    copyFromDictionary(static_cast<const RCNConfigMap*>(nullptr), toSource, forNamespace);
    return;
  }
  RCNConfigMap converted;
  // Creates the namespace at once, so an input without usable items still replaces the old set
  // with an empty one.
  std::map<std::string, RUDRemoteConfigValue>& values = converted[forNamespace];
  const Value& items = dictionary[forNamespace];
  if (items.isDictionary()) {
    for (const auto& [key, item] : items.asDictionary()) {
      if (std::optional<Value::Data> bytes = defaultBytes(item)) {
        values[key] = RUDRemoteConfigValue(std::move(*bytes), RUDRemoteConfigSourceDefault);
      }
    }
  }
  copyFromDictionary(&converted, toSource, forNamespace);
}

void RCNConfigContent::activatePersonalization() {
  Value active;
  {
    base::MutexLock lock(loadMutex_);
    activePersonalization_ = fetchedPersonalization_;
    // Copied under the lock so that the write below can run without it and still store exactly
    // what was made active.
    active = activePersonalization_;
  }
  DBManager_->insertOrUpdatePersonalizationConfig(active, RCNDBSourceActive);
}

Value RCNConfigContent::getConfigAndMetadataForNamespace(const std::string& namespaceName) {
  Value entries = Value::dictionary();
  // Going through the accessor makes the initial-load wait happen before activeConfig_ is used
  // directly below.
  auto found = activeConfig().find(namespaceName);
  if (found != activeConfig_.end()) {
    for (const auto& [key, value] : found->second) entries.set(key, Value(value.dataValue()));
  }
  base::MutexLock lock(loadMutex_);
  return Value::dictionary({{"entries", entries}, {"personalizationMetadata", activePersonalization_}});
}

}  // namespace tessera
