// RCNConfigContent: everything remote configuration knows about config values,
// in memory: per fully qualified namespace ("<namespace>:<app>") the fetched
// config (the last server answer, not yet in use), the active config (what
// reads return) and the default config (the application's values), plus the
// fetched and active personalization metadata. One shared instance serves every
// remote-configuration instance; every change is mirrored into the database,
// and at creation the instance reloads everything from it.
//
// Replacing a namespace's fetched set (an "UPDATE" response) or its active set
// (activation) runs in one database transaction, so a process that dies
// half-way leaves the whole old set or the whole new one on disk.
//
// Thread safety: every operation runs on the remote-configuration serial
// queue, except initializationSuccessful (any thread) and the initial loads'
// completions; the first access waits for the main table's (30 s at most).
// The personalization values, which their load may hand over at any time,
// are read and written under a lock.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/Value.h"
#include "remoteconfig/RCNConfigDBManager.h"

namespace tessera {

class RCNConfigContent {
 public:
  static std::shared_ptr<RCNConfigContent> sharedInstance();
  explicit RCNConfigContent(std::shared_ptr<RCNConfigDBManager> DBManager);
  RCNConfigContent(const RCNConfigContent&) = delete;
  RCNConfigContent& operator=(const RCNConfigContent&) = delete;

  // Whether the initial load has completed (waiting up to 30 s the first
  // time; after a time-out the next call waits again).
  bool initializationSuccessful() { return checkAndWaitForInitialDatabaseLoad(); }
  bool checkAndWaitForInitialDatabaseLoad();

  // The live maps, after the initial-load wait.
  RCNConfigMap& fetchedConfig();
  RCNConfigMap& activeConfig();
  RCNConfigMap& defaultConfig();
  const foundation::Value& activePersonalization() const { return activePersonalization_; }
  const foundation::Value& fetchedPersonalization() const { return fetchedPersonalization_; }

  // Applies one fetch response ({"state", "entries",
  // "personalizationMetadata"}) to the namespace's fetched config.
  void updateConfigContentWithResponse(const foundation::Value& response, const std::string& forNamespace);
  // Replaces the namespace of the active config (source 0) with the values
  // of `dictionary` under that namespace (nullptr: logged, nothing changes).
  void copyFromDictionary(const RCNConfigMap* dictionary, RCNDBSource toSource, const std::string& forNamespace);
  // Replaces the namespace of the default config (source 1) with the items of
  // `dictionary` ({namespace: {key: bytes, string, number or date}}); a null
  // value is logged and changes nothing; items of other kinds are dropped.
  void copyFromDictionary(const foundation::Value& dictionary, RCNDBSource toSource, const std::string& forNamespace);
  // The fetched personalization becomes the active one.
  void activatePersonalization();
  // {"entries": the namespace's active config as key -> bytes,
  //  "personalizationMetadata": the active personalization}.
  foundation::Value getConfigAndMetadataForNamespace(const std::string& namespaceName);
  void updateMainTableWithValues(std::vector<foundation::Value> values, RCNDBSource fromSource);

  const std::string& bundleIdentifier() const { return bundleIdentifier_; }
  const std::shared_ptr<RCNConfigDBManager>& databaseManager() const { return DBManager_; }

 private:
  void loadConfigFromMainTable();
  void replaceNamespaceRows(RCNDBSource source, const std::string& namespaceName,
                            const std::map<std::string, RUDRemoteConfigValue>& values);

  base::Mutex loadMutex_;
  // Filled by the main table's load before it signals the semaphore below;
  // afterwards read and written on the serial queue, after a wait on it.
  RCNConfigMap activeConfig_;
  RCNConfigMap fetchedConfig_;
  RCNConfigMap defaultConfig_;
  // The personalization load completes unordered with the queue's work.
  foundation::Value activePersonalization_ GUARDED_BY(loadMutex_) = foundation::Value::dictionary();
  foundation::Value fetchedPersonalization_ GUARDED_BY(loadMutex_) = foundation::Value::dictionary();
  std::shared_ptr<RCNConfigDBManager> DBManager_;
  std::string bundleIdentifier_;
  dispatch::Semaphore configLoadFromDBSemaphore_{0};
  std::atomic<bool> isConfigLoadFromDBCompleted_{false};
  bool isDatabaseLoadAlreadyInitiated_ = false;
};

}  // namespace tessera
