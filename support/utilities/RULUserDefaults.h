// RULUserDefaults: a small preferences store, for the application's own
// preferences or a named suite, over the platform's user defaults. Its point
// is coalesced flushing: every write schedules one synchronisation of the
// suite one second later, and a further write within that second moves it
// back, so a burst of writes costs one flush, a second after the last one.
//
// Values are property-list values (string, number, array, dictionary, date,
// data); keys are non-empty strings. Invalid keys and values are refused with
// a warning in the shared logger and change nothing.
//
// Thread safety: reads and writes may come from any thread. The delayed flush
// runs on the queue the write was made on (the main queue for writes made on
// the main thread outside any queue); a write made on a plain thread that runs
// no queue is stored but gets no delayed flush. Create instances with
// std::make_shared: a pending flush holds the store weakly and is dropped when
// the store goes away.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

namespace foundation {
class UserDefaults;
}

class RULUserDefaults : public std::enable_shared_from_this<RULUserDefaults> {
 public:
  // The shared store of the application's own preferences.
  static std::shared_ptr<RULUserDefaults> standardUserDefaults();

  // The application's own preferences.
  RULUserDefaults();
  // The suite `suiteName`; an empty name gives the application's own
  // preferences.
  explicit RULUserDefaults(const std::string& suiteName);
  virtual ~RULUserDefaults();
  RULUserDefaults(const RULUserDefaults&) = delete;
  RULUserDefaults& operator=(const RULUserDefaults&) = delete;

  // The stored value, or null. An empty key logs warning I-RUL000001 and
  // gives null.
  foundation::Value objectForKey(const std::string& key) const;
  // Stores the value (a null value removes the key) and schedules a flush. An
  // empty key logs I-RUL000002, a value that is not a property-list value
  // logs I-RUL000003; neither stores anything.
  void setObject(const foundation::Value& object, const std::string& forKey);
  void removeObjectForKey(const std::string& key);

  // The value converted; 0, 0.0 or false when there is none.
  int64_t integerForKey(const std::string& key) const;
  float floatForKey(const std::string& key) const;
  double doubleForKey(const std::string& key) const;
  bool boolForKey(const std::string& key) const;
  // Exactly objectForKey: the value's kind is not tested.
  foundation::Value stringForKey(const std::string& key) const { return objectForKey(key); }
  foundation::Value arrayForKey(const std::string& key) const { return objectForKey(key); }
  foundation::Value dictionaryForKey(const std::string& key) const { return objectForKey(key); }

  void setInteger(int64_t value, const std::string& forKey) { setObject(foundation::Value(value), forKey); }
  void setFloat(float value, const std::string& forKey) { setObject(foundation::Value(value), forKey); }
  void setDouble(double value, const std::string& forKey) { setObject(foundation::Value(value), forKey); }
  void setBool(bool value, const std::string& forKey) { setObject(foundation::Value(value), forKey); }

  // Flushes the suite to disk now; a failure logs error I-RUL000004.
  virtual void synchronize();
  // Moves the pending flush to one second from now.
  void scheduleSynchronize();

  // The preferences domain: the suite's name.
  const std::string& appNameRef() const;
  bool isPreferenceFileExcluded() const { return isPreferenceFileExcluded_; }
  void setIsPreferenceFileExcluded(bool excluded) { isPreferenceFileExcluded_ = excluded; }

 private:
  std::shared_ptr<foundation::UserDefaults> defaults_;
  std::atomic<bool> isPreferenceFileExcluded_{false};
  // Each schedule takes a new number; a delayed flush runs only when no later
  // schedule replaced it.
  std::atomic<uint64_t> flushGeneration_{0};
};

}  // namespace tessera
