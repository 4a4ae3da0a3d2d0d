/*
 * Reads and writes one preferences suite, or the standard preferences when the suite name is
 * empty, adding checks on keys and values and log lines for failures. Each access looks the
 * platform store up again through store(), so the object itself keeps just its name and two flags.
 * synchronize() writes the file and then marks it as excluded from backup; a flag under
 * exclusionMutex_ remembers that this is done, and clearAllData() resets it for a named suite.
 */
#include "measurement/base/APMUserDefaults.h"

#include <cerrno>
#include <set>
#include <string>

#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMMonitor.h"
#include "platform/dispatch/Once.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Paths.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/system/Bundle.h"
#include "support/utilities/RULLogger.h"

namespace tessera {
namespace {

constexpr const char* kService = APMMonitor::kDefaultLogTag;

// Whether a failure came from a file system that keeps no extended
// attributes: trying again would never succeed.
bool isUnsupported(const foundation::Error& error) {
  // The reason sits in the underlying error, not the outer one. Both codes are tested because they
  // are equal on some platforms and different on others.
  const auto& underlying = error.underlyingError();
  return underlying && underlying->domain() == foundation::kPosixErrorDomain &&
         (underlying->code() == ENOTSUP || underlying->code() == EOPNOTSUPP);
}

// The engine's settings cannot reach the disk (a home that cannot be used,
// a full or read-only disk): said once for the folder they live in, not
// once per value or per suite.
void sayStoreUnusable() {
  struct Said {
    base::Mutex mutex;
    std::set<std::string> folders GUARDED_BY(mutex);
  };
  static auto* said = new Said;
  const std::string folder = foundation::preferencesDirectoryPath();
  {
    base::MutexLock lock(said->mutex);
    // insert() reports false in second when the folder is already in the set, which ends every
    // call after the first. The lock covers just this step, so other threads do not wait while the
    // folder is examined and the message written.
    if (!said->folders.insert(folder).second) return;
  }
  const std::string why = foundation::folderUnusableReason(*foundation::FileManager::defaultManager(), folder);
  RULLoggerWriteError(kService, false, "I-ACS041004",
                      "Cannot synchronize user defaults to disk: \"%s\" %s; the measurement settings are not kept",
                      folder.c_str(), why.empty() ? "could not be written" : why.c_str());
}

}  // namespace

bool APMUserDefaults::userPreferenceEnabled() {
  static dispatch::OnceFlag once;
  static bool enabled = true;
  dispatch::once(once, [] {
    foundation::Value value = system::Bundle::main()->objectForInfoDictionaryKey("UseCFPreferencesLibrary");
    // A missing entry, or one that is not a number, leaves the preference on.
    enabled = value.isNumber() ? value.asBool() : true;
  });
  return enabled;
}

std::shared_ptr<APMUserDefaults> APMUserDefaults::standardUserDefaults() {
  static std::shared_ptr<APMUserDefaults>* instance = [] {
    auto defaults = std::make_shared<APMUserDefaults>();
    // Set before the instance is shared, so synchronize() on it returns before the backup step and
    // leaves the standard preferences file unmarked.
    defaults->setIsPreferenceFileExcluded(true);
    return new std::shared_ptr<APMUserDefaults>(std::move(defaults));
  }();
  return *instance;
}

APMUserDefaults::APMUserDefaults(std::string suiteName)
    : suiteName_(std::move(suiteName)), useCFPreferencesLibrary_(userPreferenceEnabled()) {}

std::shared_ptr<foundation::UserDefaults> APMUserDefaults::store() const {
  // Both back ends are the platform's suites; the choice is kept only so
  // that callers can ask which one is in use.
  return suiteName_.empty() ? foundation::UserDefaults::standard() : foundation::UserDefaults::suite(suiteName_);
}

bool APMUserDefaults::useCFPreferencesLibrary() const { return useCFPreferencesLibrary_.load(); }

void APMUserDefaults::setUseCFPreferencesLibrary(bool use) { useCFPreferencesLibrary_.store(use); }

foundation::Value APMUserDefaults::objectForKey(std::string_view key) const {
  if (key.empty()) {
    RULLoggerWriteWarning(kService, false, "I-ACS041001", "Cannot get object for invalid user default key.");
    return {};
  }
  return store()->objectForKey(key);
}

void APMUserDefaults::setObject(const foundation::Value& value, std::string_view key, Persist persist) {
  if (key.empty()) {
    RULLoggerWriteWarning(kService, false, "I-ACS041002", "Cannot set object for invalid user default key.");
    return;
  }
  // Null means removal, which removeObjectForKey() relies on, so it goes to the store ahead of the
  // check for storable types.
  if (value.isNull()) {
    store()->setObject(value, key, persist);
    return;
  }
  if (!foundation::UserDefaults::isStorable(value)) {
    RULLoggerWriteWarning(kService, false, "I-ACS041003",
                          "Cannot set invalid object to user defaults. Must be a string or number or an array. "
                          "Value %s",
                          value.description().c_str());
    return;
  }
  // A value that is fine refused by the store: its file cannot be used.
  if (!store()->setObject(value, key, persist)) sayStoreUnusable();
}

void APMUserDefaults::removeObjectForKey(std::string_view key) { setObject(foundation::Value(), key); }

int64_t APMUserDefaults::integerForKey(std::string_view key) const { return objectForKey(key).asInt64(); }
float APMUserDefaults::floatForKey(std::string_view key) const {
  return static_cast<float>(objectForKey(key).asDouble());
}
double APMUserDefaults::doubleForKey(std::string_view key) const { return objectForKey(key).asDouble(); }
bool APMUserDefaults::boolForKey(std::string_view key) const { return objectForKey(key).asBool(); }

void APMUserDefaults::clearAllData() {
  std::shared_ptr<foundation::UserDefaults> defaults = store();
  // With nothing stored there is nothing to remove, and the exclusion flag keeps its value.
  if (defaults->persistentDomain().empty()) return;
  defaults->removePersistentDomain();
  // The file goes with its keys; the one written next is marked afresh.
  base::MutexLock lock(exclusionMutex_);
  // The standard preferences keep their flag, since clearing it would make the next synchronize()
  // mark the application's own file.
  if (!suiteName_.empty()) isPreferenceFileExcluded_ = false;
}

void APMUserDefaults::synchronize() {
  if (!store()->synchronize()) sayStoreUnusable();
  // Taken after the store has written, so the file can exist by the time it is marked. Holding it
  // through the marking keeps two threads from marking the same file at once.
  base::MutexLock lock(exclusionMutex_);
  if (isPreferenceFileExcluded_) return;
  std::string path = APMPreferencesPlistPath(suiteName_);
  // Without a file the flag stays false, and the next synchronize() tries again.
  if (path.empty() || !foundation::FileManager::defaultManager()->fileExists(path)) return;
  foundation::Error error;
  if (APMExcludeFromBackup(path, &error)) {
    isPreferenceFileExcluded_ = true;
    return;
  }
  RULLoggerWriteWarning(kService, false, "I-ACS041000",
                        "Failed to exclude preferences file from backup. Error code %lld",
                        static_cast<long long>(error.code()));
  // A file system that cannot hold the mark counts as done, which stops the attempt and its
  // warning from recurring at each synchronize(). After other errors the flag stays false and the
  // next call retries.
  if (isUnsupported(error)) isPreferenceFileExcluded_ = true;
}

bool APMUserDefaults::isPreferenceFileExcluded() const {
  base::MutexLock lock(exclusionMutex_);
  return isPreferenceFileExcluded_;
}

void APMUserDefaults::setIsPreferenceFileExcluded(bool excluded) {
  base::MutexLock lock(exclusionMutex_);
  isPreferenceFileExcluded_ = excluded;
}

}  // namespace tessera
