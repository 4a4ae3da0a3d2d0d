#include "crash/settings/CRSUserDefaults.h"

#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSFileManager.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/StateFile.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Sandbox.h"

namespace tessera {

using foundation::Value;

namespace {

constexpr std::string_view kSettingsFileWhat = "The crash reporter's settings file";
constexpr std::string_view kStartsEmpty = "the store starts empty";
// A handful of keys; a larger file is not one this store wrote.
constexpr uint64_t kMaximumLength = 1 << 20;

// The store's file in its folder, an XML property list, and the temporaries
// of its writes.
const foundation::OwnNames& settingsFiles() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the crash reporter's settings")
          .named("CRSUserDefaults.plist", {.signature = "<?xml", .largest = kMaximumLength})
          .withTemporaries());
  return *own;
}

}  // namespace

std::shared_ptr<CRSUserDefaults> CRSUserDefaults::standardUserDefaults() {
  static const std::shared_ptr<CRSUserDefaults> shared = std::make_shared<CRSUserDefaults>();
  return shared;
}

std::string CRSUserDefaults::generateDirectoryURLForBaseURL(const std::string& base, const std::string&) {
  return foundation::appendingPathComponent(base, "zaz.udodoviruze");
}

CRSUserDefaults::CRSUserDefaults()
    : serialDictionaryQueue_(dispatch::Queue::createSerial("zaz.udodoviruze.CRSUserDefaults.access")),
      synchronizationQueue_(dispatch::Queue::createSerial("zaz.udodoviruze.CRSUserDefaults.io")) {
  serialDictionaryQueue_->sync([&] {
    directoryURL_ =
        generateDirectoryURLForBaseURL(system::applicationSupportDirectory(), CRSApplicationGetBundleIdentifier());
    fileURL_ = foundation::appendingPathComponent(directoryURL_, "CRSUserDefaults.plist");
    // The store on the file opens before it writes, and in the process that
    // holds the home no other writes there: a temporary of its write is
    // one a killed run left.
    if (system::homeIsHeld()) {
      synchronizationQueue_->sync([&] {
        foundation::removeKilledWritesTemporaries(*foundation::FileManager::defaultManager(), directoryURL_,
                                                  settingsFiles());
      });
    }
    persistedDataDictionary_ = loadDefaults(&unread_).value_or(Value::Dictionary());
    dataDictionary_ = persistedDataDictionary_;
  });
}

CRSUserDefaults::~CRSUserDefaults() = default;

std::optional<Value::Dictionary> CRSUserDefaults::loadDefaults(bool* unreadable) {
  *unreadable = false;
  std::optional<Value::Dictionary> loaded;
  synchronizationQueue_->sync([&] {
    // Whatever stands there that is not a file this store can read is put
    // out of the way with a line (kept when it may hold data), so the next
    // write makes the file anew and never replaces something unread.
    // An empty file holds nothing to keep. One that does not decode keeps
    // the install ID and the collection switch it may hold in the copy; the
    // next write makes a new file. A folder or a large file that could not
    // be moved aside is left unread, and no write replaces it; a link or a
    // FIFO holds nothing the new file would lose.
    const foundation::StateFileReading reading = foundation::readDecodedStateFile(
        fileURL_, kMaximumLength, kSettingsFileWhat, kStartsEmpty, "does not decode", [&](const Value::Data& content) {
          if (content.empty()) return true;
          std::optional<Value> value = foundation::PropertyList::read(content);
          if (!value || !value->isDictionary()) return false;
          loaded = value->asDictionary();
          return true;
        });
    if (reading.read.status == foundation::BoundedReadStatus::kReadError) {
      CRSErrorLog("Failed to read existing UserDefaults file: %s", reading.read.error(fileURL_).description().c_str());
    }
    *unreadable = !reading.writable;
  });
  return loaded;
}

Value CRSUserDefaults::objectForKey(std::string_view key) const {
  Value value;
  serialDictionaryQueue_->sync([&] {
    auto it = dataDictionary_.find(key);
    if (it != dataDictionary_.end()) value = it->second;
  });
  return value;
}

std::optional<std::string> CRSUserDefaults::stringForKey(std::string_view key) const {
  Value value = objectForKey(key);
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

bool CRSUserDefaults::boolForKey(std::string_view key) const {
  Value value = objectForKey(key);
  return value.isNumber() && value.asBool();
}

int64_t CRSUserDefaults::integerForKey(std::string_view key) const {
  Value value = objectForKey(key);
  return value.isNumber() ? value.asInt64() : 0;
}

void CRSUserDefaults::setObject(const Value& value, std::string_view key) {
  serialDictionaryQueue_->sync([&] {
    if (value.isNull()) {
      auto it = dataDictionary_.find(key);
      if (it == dataDictionary_.end()) return;
      dataDictionary_.erase(it);
    } else {
      dataDictionary_[std::string(key)] = value;
    }
    ++generation_;
  });
}

void CRSUserDefaults::removeAllObjects() {
  serialDictionaryQueue_->sync([&] {
    dataDictionary_.clear();
    ++generation_;
  });
}

Value::Dictionary CRSUserDefaults::dictionaryRepresentation() const {
  Value::Dictionary copy;
  serialDictionaryQueue_->sync([&] { copy = dataDictionary_; });
  return copy;
}

bool CRSUserDefaults::synchronizeWroteToDisk() const {
  bool wrote = false;
  serialDictionaryQueue_->sync([&] { wrote = synchronizeWroteToDisk_; });
  return wrote;
}

bool CRSUserDefaults::synchronize() {
  bool unread = false;
  serialDictionaryQueue_->sync([&] { unread = unread_; });
  if (unread) {
    // Writing now would replace the values the file holds with the few set
    // since: read it first. (A key removed meanwhile may come back: it was
    // never known here.)
    bool unreadable = false;
    std::optional<Value::Dictionary> stored = loadDefaults(&unreadable);
    if (unreadable) return false;
    serialDictionaryQueue_->sync([&] {
      if (!unread_) return;
      unread_ = false;
      persistedDataDictionary_ = stored.value_or(Value::Dictionary());
      Value::Dictionary merged = persistedDataDictionary_;
      for (const auto& [key, value] : dataDictionary_) merged.insert_or_assign(key, value);
      dataDictionary_ = std::move(merged);
      ++generation_;
    });
  }

  bool changed = false;
  Value::Dictionary snapshot;
  uint64_t snapshotGeneration = 0;
  serialDictionaryQueue_->sync([&] {
    changed = persistedDataDictionary_ != dataDictionary_;
    synchronizeWroteToDisk_ = changed;
    snapshot = dataDictionary_;
    snapshotGeneration = generation_;
  });
  if (!changed) return true;

  bool written = false;
  synchronizationQueue_->sync([&] {
    // A later snapshot reached the disk first; this older one must not
    // replace it.
    if (snapshotGeneration <= writtenGeneration_) {
      written = true;
      return;
    }
    auto files = foundation::FileManager::defaultManager();
    // Damage in the folder's place would refuse every write for ever: it is
    // put out of the way (kept when it may hold data) and the folder made.
    if (!foundation::clearFolderPlace(directoryURL_, "The crash reporter's settings folder",
                                      "the folder is made anew")) {
      return;
    }
    if (!files->fileExists(directoryURL_)) {
      foundation::Error error;
      // Without its folder the file cannot be written either: one line.
      if (!files->createDirectory(directoryURL_, true, &error)) {
        CRSFileManager::sayFolderNotMade(error);
        return;
      }
    }
    if (foundation::PropertyList::writeFile(Value(snapshot), fileURL_, foundation::PropertyListFormat::Xml)) {
      writtenGeneration_ = snapshotGeneration;
      written = true;
    } else {
      CRSErrorLog("Unable to open file for writing at path %s", fileURL_.c_str());
    }
  });
  if (!written) return false;

  serialDictionaryQueue_->sync([&] {
    if (snapshotGeneration > persistedGeneration_) {
      persistedGeneration_ = snapshotGeneration;
      persistedDataDictionary_ = std::move(snapshot);
    }
  });
  return true;
}

void CRSUserDefaults::migrateFromNSUserDefaults(const std::vector<std::string>& keys) {
  auto standard = foundation::UserDefaults::standard();
  bool moved = false;
  for (const std::string& key : keys) {
    Value value = standard->objectForKey(key);
    if (value.isNull()) continue;
    setObject(value, key);
    moved = true;
  }
  // Taken from there only once they are on disk here: a failed write would
  // otherwise lose them.
  if (!moved || !synchronize()) return;
  for (const std::string& key : keys) standard->removeObject(key);
  standard->synchronize();
}

Value CRSUserDefaults::objectForKeyByMigratingFromNSUserDefaults(std::string_view key) {
  if (key.empty()) return Value();
  Value value = objectForKey(key);
  if (!value.isNull()) return value;
  auto standard = foundation::UserDefaults::standard();
  value = standard->objectForKey(key);
  if (value.isNull()) return value;
  setObject(value, key);
  if (!synchronize()) return value;
  standard->removeObject(key);
  standard->synchronize();
  return value;
}

}  // namespace tessera
