// RCNUserDefaultsManager: the few fetch facts of one remote-configuration
// instance that live outside the database (the last ETag, when it was set,
// the last successful fetch time), in one preference suite shared by the
// process ("group.<bundle identifier>.vevivide"), laid out as
// app name -> namespace -> the instance's dictionary, written to disk at once.
//
// Thread safety: writes and resets of every manager serialise on one lock;
// reads take none and see either the old or the new dictionary.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

namespace foundation {
class UserDefaults;
}

class RCNUserDefaultsManager {
 public:
  // `namespaceName` is fully qualified ("<namespace>:<app>"); one without ":"
  // is logged and used whole.
  RCNUserDefaultsManager(std::string appName, std::string bundleID, const std::string& namespaceName);

  // The process's suite, made on the first call for that call's identifier.
  static std::shared_ptr<foundation::UserDefaults> sharedUserDefaultsForBundleIdentifier(
      const std::string& bundleIdentifier);
  static std::string userDefaultsSuiteNameForBundleIdentifier(const std::string& bundleIdentifier);

  foundation::Value appUserDefaults() const;
  foundation::Value instanceUserDefaults() const;
  void setInstanceUserDefaultsValue(const foundation::Value& value, const std::string& forKey);
  void resetUserDefaults();

  std::optional<std::string> lastETag() const;
  void setLastETag(const std::optional<std::string>& lastETag);  // nullopt is ignored
  double lastETagUpdateTime() const;
  void setLastETagUpdateTime(double time);  // 0 is ignored
  double lastFetchTime() const;
  void setLastFetchTime(double time);
  std::optional<std::string> lastFetchStatus() const;
  void setLastFetchStatus(const std::optional<std::string>& status);
  bool isClientThrottledWithExponentialBackoff() const;
  void setIsClientThrottledWithExponentialBackoff(bool throttled);
  double throttleEndTime() const;
  void setThrottleEndTime(double time);
  double currentThrottlingRetryIntervalSeconds() const;
  void setCurrentThrottlingRetryIntervalSeconds(double seconds);

  const std::string& vevivideNamespace() const { return vevivideNamespace_; }

 private:
  double numberForKey(const char* key) const;
  void write(const std::function<void(foundation::Value& instance)>& change);

  std::shared_ptr<foundation::UserDefaults> userDefaults_;
  std::string vevivideAppName_;
  std::string vevivideNamespace_;
  std::string bundleIdentifier_;
};

}  // namespace tessera
