// CRSUserDefaults: the crash reporter's own small key-value store (its
// install ID, the hash of the last seen installation ID, the collection
// switch), kept in "CRSUserDefaults.plist" under
// <Application Support>/zaz.udodoviruze rather than in the application's
// standard user defaults, from which it can move keys over.
//
// Values change in memory only; synchronize() writes the whole current state
// as an XML property list, atomically. The state counts as persisted only up
// to the snapshot a synchronize() actually wrote: a failed write, or a change
// made while a write was under way, is written by the next synchronize(), so
// a collection opt-out is never dropped on the way to disk. File problems are
// logged and never reach the caller; the in-memory state stays usable.
//
// Thread-safety: every method may be called from any thread. Dictionary
// access runs on the serial queue "zaz.udodoviruze.CRSUserDefaults.access",
// file reads and writes on "zaz.udodoviruze.CRSUserDefaults.io"; no method
// holds both queues at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Value.h"

namespace tessera {
namespace dispatch {
class Queue;
}

inline constexpr const char* kCRSInstallIdentifierKey = "zaz.udodoviruze.iuuid";
inline constexpr const char* kCRSInstallationIDHashKey = "zaz.udodoviruze.install.iid";
inline constexpr const char* kCRSDataCollectionKey = "zaz.udodoviruze.data_collection";
inline constexpr const char* kCRSObsoleteAdvertisingIdentifierKey = "zaz.udodoviruze.install.adid";

class CRSUserDefaults {
 public:
  // The one shared store, created on first use.
  static std::shared_ptr<CRSUserDefaults> standardUserDefaults();

  // A store over the current home's file (the shared one is made this way).
  // Loads the file: a directory in its place is removed and an unreadable
  // file is ignored, both leaving the store empty.
  CRSUserDefaults();
  ~CRSUserDefaults();
  CRSUserDefaults(const CRSUserDefaults&) = delete;
  CRSUserDefaults& operator=(const CRSUserDefaults&) = delete;

  // <base>/zaz.udodoviruze; the bundle identifier does not enter the path.
  static std::string generateDirectoryURLForBaseURL(const std::string& base, const std::string& bundleIdentifier);
  const std::string& directoryURL() const { return directoryURL_; }
  const std::string& fileURL() const { return fileURL_; }

  // Null when absent.
  foundation::Value objectForKey(std::string_view key) const;
  // The value when it is a string.
  std::optional<std::string> stringForKey(std::string_view key) const;
  // The value's boolean or integer when it is a number, else false or 0.
  bool boolForKey(std::string_view key) const;
  int64_t integerForKey(std::string_view key) const;

  // A null value removes the key.
  void setObject(const foundation::Value& value, std::string_view key);
  void setString(const std::string& value, std::string_view key) { setObject(foundation::Value(value), key); }
  void setBool(bool value, std::string_view key) { setObject(foundation::Value(value), key); }
  void setInteger(int64_t value, std::string_view key) { setObject(foundation::Value(value), key); }
  void removeObjectForKey(std::string_view key) { setObject(foundation::Value(), key); }
  void removeAllObjects();
  foundation::Value::Dictionary dictionaryRepresentation() const;

  // Writes the current state when it differs from what was last persisted.
  // Only a successful write marks anything persisted, and only the snapshot
  // it wrote. When the file could not be read at start (the disk failed, not
  // a missing or malformed file), it is read again first and the changes made
  // since go over its values; while it still cannot be read, nothing is
  // written. True when the state is on disk (nothing to write, or written).
  bool synchronize();
  // Whether the last synchronize() found changes to write.
  bool synchronizeWroteToDisk() const;

  // Moves the keys that the standard user defaults hold into this store;
  // when any moved, synchronizes here, then, once they are on disk here,
  // removes every listed key there.
  void migrateFromNSUserDefaults(const std::vector<std::string>& keys);
  // The value here, else the standard user defaults' value moved here.
  foundation::Value objectForKeyByMigratingFromNSUserDefaults(std::string_view key);

 private:
  // The stored values; nothing for a missing or malformed file, and nothing
  // with *unreadable set when the file is there but cannot be read.
  std::optional<foundation::Value::Dictionary> loadDefaults(bool* unreadable);

  std::shared_ptr<dispatch::Queue> serialDictionaryQueue_;
  std::shared_ptr<dispatch::Queue> synchronizationQueue_;
  std::string directoryURL_;
  std::string fileURL_;

  // On the access queue. generation_ counts changes; persistedGeneration_ is
  // the generation of the last snapshot known to be on disk.
  foundation::Value::Dictionary dataDictionary_;
  foundation::Value::Dictionary persistedDataDictionary_;
  uint64_t generation_ = 0;
  uint64_t persistedGeneration_ = 0;
  bool synchronizeWroteToDisk_ = false;
  // The file could not be read at start: its values are not in memory.
  bool unread_ = false;

  // On the I/O queue: the newest generation written, so that an older
  // snapshot never overwrites a newer one.
  uint64_t writtenGeneration_ = 0;
};

}  // namespace tessera
