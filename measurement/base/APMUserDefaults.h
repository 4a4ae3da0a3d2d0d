// APMUserDefaults: the measurement engine's key-value store over a
// preference suite (Library/Preferences/<suite>.plist of the home) or, with
// no suite name, over the application's own preferences. It checks keys and
// values, keeps the suite's file out of backups, and reports its own failures
// straight to the shared logger (codes 41000-41004), since the monitor itself
// stores through it.
//
// Both back ends the Info.plist switch "UseCFPreferencesLibrary" chooses
// between are the platform's suites (foundation::UserDefaults). This store
// keeps nothing in memory of its own: a value set is on disk when the call
// returns, unless the caller leaves it for its next synchronize()
// (Persist::Later), which writes what the file lacks.
//
// Every call looks the suite up afresh, so the store follows the home folder
// (a test's fresh home).
//
// Thread-safety: every method may be called from any thread; reads and
// writes add no lock of their own (callers needing order serialise on their
// own queues). The backup exclusion runs under the instance's lock. Not
// copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/Value.h"

namespace tessera {


class APMUserDefaults {
 public:
  using Persist = foundation::UserDefaults::Persist;

  // The Info.plist number "UseCFPreferencesLibrary" as a boolean, read once;
  // true when the key is absent or not a number.
  static bool userPreferenceEnabled();
  // The application's own preferences; marked as already excluded from
  // backup, so the application's own file is never touched.
  static std::shared_ptr<APMUserDefaults> standardUserDefaults();

  // The suite, or the application's own preferences for an empty name.
  explicit APMUserDefaults(std::string suiteName = {});
  APMUserDefaults(const APMUserDefaults&) = delete;
  APMUserDefaults& operator=(const APMUserDefaults&) = delete;

  const std::string& suiteName() const { return suiteName_; }
  bool useCFPreferencesLibrary() const;
  void setUseCFPreferencesLibrary(bool use);

  // The stored object, or null. An empty key is refused with warning 41001.
  foundation::Value objectForKey(std::string_view key) const;
  // Stores value (a string, number, array, dictionary, date or data; null
  // removes the key). An empty key is refused with 41002, any other kind of
  // value (or one holding a null inside) with 41003; nothing is stored then.
  // Persist::Later leaves the file to the next synchronize().
  void setObject(const foundation::Value& value, std::string_view key, Persist persist = Persist::Now);
  void removeObjectForKey(std::string_view key);

  // objectForKey converted: 0 / false when absent or not convertible.
  int64_t integerForKey(std::string_view key) const;
  float floatForKey(std::string_view key) const;
  double doubleForKey(std::string_view key) const;
  bool boolForKey(std::string_view key) const;
  // The stored object as it is, without a type check.
  foundation::Value stringForKey(std::string_view key) const { return objectForKey(key); }
  foundation::Value arrayForKey(std::string_view key) const { return objectForKey(key); }
  foundation::Value dictionaryForKey(std::string_view key) const { return objectForKey(key); }

  void setInteger(int64_t value, std::string_view key) { setObject(foundation::Value(value), key); }
  void setFloat(float value, std::string_view key) { setObject(foundation::Value(value), key); }
  void setDouble(double value, std::string_view key) { setObject(foundation::Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(foundation::Value(value), key); }

  // Removes every key of the store.
  void clearAllData();
  // Writes what the file lacks (error 41004 when that fails), then,
  // once the suite's file exists, marks it as excluded from backup (warning
  // 41000 on failure, retried at the next call; a file system without
  // extended attributes is logged once and not retried).
  void synchronize();
  bool isPreferenceFileExcluded() const;
  void setIsPreferenceFileExcluded(bool excluded);

 private:
  std::shared_ptr<foundation::UserDefaults> store() const;

  const std::string suiteName_;
  std::atomic<bool> useCFPreferencesLibrary_;
  mutable base::Mutex exclusionMutex_;
  bool isPreferenceFileExcluded_ GUARDED_BY(exclusionMutex_) = false;
};

}  // namespace tessera
