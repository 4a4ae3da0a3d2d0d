/*
 * Keeps the fetch and throttling state of one app and namespace in a preference suite that the
 * whole process shares. A getter walks from the suite to the app's dictionary, then to the
 * namespace's dictionary, and reads one key there. A setter goes through write(), which copies
 * that path, changes the copy and stores the app's dictionary back whole. The object caches no
 * values, so managers for the same app and namespace see each other's changes. Absent or wrongly
 * typed entries read as empty, 0, false or nullopt.
 */
#include "remoteconfig/RCNUserDefaultsManager.h"

#include <functional>
#include <mutex>

#include "core/RUDLogger.h"
#include "platform/foundation/UserDefaults.h"

namespace tessera {
namespace {

// Made on first use and never deleted, so a write during process exit still finds a live mutex.
// Managers share one lock because the namespaces of an app sit in a single stored dictionary.
std::mutex& suiteLock() {
  static std::mutex* lock = new std::mutex();
  return *lock;
}

}  // namespace

RCNUserDefaultsManager::RCNUserDefaultsManager(std::string appName, std::string bundleID,
                                               const std::string& namespaceName)
    : vevivideAppName_(std::move(appName)), bundleIdentifier_(std::move(bundleID)) {
  // The part before the first colon becomes the namespace key: "ns:app" has its colon at index 2
  // and gives "ns". The app key comes separately, from appName.
  const size_t colon = namespaceName.find(':');
  if (colon == std::string::npos) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000064", "Error: Namespace %s is not fully qualified app:namespace.",
                        namespaceName.c_str());
    vevivideNamespace_ = namespaceName;
  } else {
    vevivideNamespace_ = namespaceName.substr(0, colon);
  }
  userDefaults_ = sharedUserDefaultsForBundleIdentifier(bundleIdentifier_);
}

std::shared_ptr<foundation::UserDefaults> RCNUserDefaultsManager::sharedUserDefaultsForBundleIdentifier(
    const std::string& bundleIdentifier) {
  // The static is initialised once, even with threads racing, so a later call with another
  // identifier still returns the first call's suite.
  static std::shared_ptr<foundation::UserDefaults>* shared = new std::shared_ptr<foundation::UserDefaults>(
      foundation::UserDefaults::suite(userDefaultsSuiteNameForBundleIdentifier(bundleIdentifier)));
  return *shared;
}

std::string RCNUserDefaultsManager::userDefaultsSuiteNameForBundleIdentifier(const std::string& bundleIdentifier) {
  return "group." + bundleIdentifier + ".vevivide";
}

foundation::Value RCNUserDefaultsManager::appUserDefaults() const {
  foundation::Value app = userDefaults_->objectForKey(vevivideAppName_);
  return app.isDictionary() ? app : foundation::Value::dictionary();
}

foundation::Value RCNUserDefaultsManager::instanceUserDefaults() const {
  foundation::Value instance = appUserDefaults()[vevivideNamespace_];
  return instance.isDictionary() ? instance : foundation::Value::dictionary();
}

// Read-modify-write of the app's dictionary. The lock has to span the reads and the store: two
// setters working from the same old copy would otherwise lose one change, even for different
// namespaces. The mutex is not recursive, so the change passed in must not call a setter or
// resetUserDefaults().
void RCNUserDefaultsManager::write(const std::function<void(foundation::Value& instance)>& change) {
  std::lock_guard<std::mutex> lock(suiteLock());
  foundation::Value app = appUserDefaults();
  foundation::Value instance = instanceUserDefaults();
  change(instance);
  app.set(vevivideNamespace_, std::move(instance));
  userDefaults_->setObject(app, vevivideAppName_);
  userDefaults_->synchronize();
}

void RCNUserDefaultsManager::setInstanceUserDefaultsValue(const foundation::Value& value, const std::string& forKey) {
  write([&](foundation::Value& instance) { instance.set(forKey, value); });
}

// Empties this namespace's dictionary only; other namespaces under the same app keep theirs.
void RCNUserDefaultsManager::resetUserDefaults() {
  write([](foundation::Value& instance) { instance = foundation::Value::dictionary(); });
}

// 0 stands both for a stored 0 and for no usable number; callers cannot tell the two apart.
double RCNUserDefaultsManager::numberForKey(const char* key) const {
  const foundation::Value value = instanceUserDefaults()[key];
  return value.isNumber() ? value.asDouble() : 0;
}

std::optional<std::string> RCNUserDefaultsManager::lastETag() const {
  const foundation::Value value = instanceUserDefaults()["lastETag"];
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

// Passing nullopt leaves the earlier ETag stored; resetUserDefaults() is what removes it.
void RCNUserDefaultsManager::setLastETag(const std::optional<std::string>& lastETag) {
  if (lastETag) setInstanceUserDefaultsValue(*lastETag, "lastETag");
}

double RCNUserDefaultsManager::lastETagUpdateTime() const { return numberForKey("lastETagUpdateTime"); }

void RCNUserDefaultsManager::setLastETagUpdateTime(double time) {
  if (time != 0) setInstanceUserDefaultsValue(time, "lastETagUpdateTime");
}

double RCNUserDefaultsManager::lastFetchTime() const { return numberForKey("lastSuccessfulFetchTime"); }

void RCNUserDefaultsManager::setLastFetchTime(double time) { setInstanceUserDefaultsValue(time, "lastSuccessfulFetchTime"); }

std::optional<std::string> RCNUserDefaultsManager::lastFetchStatus() const {
  const foundation::Value value = instanceUserDefaults()["lastFetchStatus"];
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

void RCNUserDefaultsManager::setLastFetchStatus(const std::optional<std::string>& status) {
  if (status) setInstanceUserDefaultsValue(*status, "lastFetchStatus");
}

bool RCNUserDefaultsManager::isClientThrottledWithExponentialBackoff() const {
  const foundation::Value value = instanceUserDefaults()["isClientThrottledWithExponentialBackoff"];
  return value.isNumber() && value.asBool();
}

void RCNUserDefaultsManager::setIsClientThrottledWithExponentialBackoff(bool throttled) {
  setInstanceUserDefaultsValue(throttled, "isClientThrottledWithExponentialBackoff");
}

double RCNUserDefaultsManager::throttleEndTime() const { return numberForKey("throttleEndTime"); }

void RCNUserDefaultsManager::setThrottleEndTime(double time) { setInstanceUserDefaultsValue(time, "throttleEndTime"); }

double RCNUserDefaultsManager::currentThrottlingRetryIntervalSeconds() const {
  return numberForKey("currentThrottlingRetryInterval");
}

void RCNUserDefaultsManager::setCurrentThrottlingRetryIntervalSeconds(double seconds) {
  setInstanceUserDefaultsValue(seconds, "currentThrottlingRetryInterval");
}

}  // namespace tessera
