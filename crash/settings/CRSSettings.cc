#include "crash/settings/CRSSettings.h"

#include "crash/capture/CRSUtilities.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Json.h"

namespace tessera {

namespace {

// Whether something other than a file stands at path (a folder, a link, a
// FIFO): its removal says what it was and what became of it, so the refused
// read needs no line of its own.
bool removalSaysWhatStandsAt(const CRSFileManager& files, const std::string& path) {
  std::optional<foundation::FileAttributes> attributes = files.underlyingFileManager()->attributesOfItem(path);
  return attributes && !attributes->isRegularFile;
}

// Each number the service hands out, with its default and the range it must
// fall in; a value outside the range (a negative one, one that would wrap
// to billions as an unsigned 32-bit number) gives the default, as the
// measurement engine treats its tunables. The limits bound what the log and
// record files may hold on the device.
struct NumberSetting {
  uint32_t fallback;
  uint32_t minimum;
  uint32_t maximum;
};
constexpr NumberSetting kCacheDuration{3600, 0, 30 * 86400};
constexpr NumberSetting kLogBufferSize{64000, 0, 1 << 20};
constexpr NumberSetting kMaxCustomExceptions{8, 0, 128};
constexpr NumberSetting kMaxCustomKeys{64, 0, 1024};

// A number of the settings, read as an unsigned 32-bit integer with the
// fraction dropped; a value of any other JSON type (a string, true, null),
// or one out of the setting's range, gives the default.
uint32_t numberValue(const foundation::Value& value, const NumberSetting& setting) {
  double number = 0;
  if (value.isInteger()) {
    const int64_t whole = value.asInt64();
    if (whole < setting.minimum || whole > setting.maximum) return setting.fallback;
    return static_cast<uint32_t>(whole);
  }
  if (!value.isDouble()) return setting.fallback;
  number = value.asDouble();
  // Also false for NaN.
  if (!(number >= setting.minimum && number < static_cast<double>(setting.maximum) + 1)) return setting.fallback;
  return static_cast<uint32_t>(number);
}

bool truthValue(const foundation::Value& value, bool fallback) {
  if (!value.isBool() && !value.isInteger() && !value.isDouble()) return fallback;
  return value.asBool();
}

std::optional<std::string> stringValue(const foundation::Value& value) {
  if (!value.isString()) return std::nullopt;
  return value.asString();
}

}  // namespace

std::optional<foundation::Value> CRSSettings::settingsFromData(const foundation::Value::Data& bytes,
                                                              foundation::Error* error) {
  std::optional<foundation::Value> parsed = foundation::Json::parse(bytes, error);
  // The service's answer is one object; anything else is damage.
  if (parsed && !parsed->isDictionary()) {
    parsed.reset();
    foundation::setError(error, foundation::Error::withDescription(foundation::kFoundationErrorDomain,
                                                                   foundation::kFileReadError,
                                                                   "The JSON value is not a settings object."));
  }
  return parsed;
}

CRSSettings::CRSSettings(std::shared_ptr<CRSFileManager> fileManager,
                         std::shared_ptr<CRSApplicationIdentifierModel> appIDModel)
    : fileManager_(std::move(fileManager)), appIDModel_(std::move(appIDModel)) {}

foundation::Value CRSSettings::settingsDictionary() const {
  base::MutexLock guard(mutex_);
  return settingsDictionary_;
}

bool CRSSettings::isCacheKeyExpired() const {
  base::MutexLock guard(mutex_);
  return isCacheKeyExpired_;
}

bool CRSSettings::isCacheExpired() const {
  base::MutexLock guard(mutex_);
  return settingsDictionary_.isNull() || isCacheKeyExpired_;
}

void CRSSettings::reloadFromCacheWithRevaviAppID(const std::string& revaviAppID, double currentTimestamp) {
  const std::string settingsPath = fileManager_->settingsFilePath();
  const std::string folder = fileManager_->settingsDirectoryPath();
  if (auto attributes = foundation::FileManager::defaultManager()->attributesOfItem(folder);
      attributes && !attributes->isDirectory) {
    // Damage in the folder's place: replaced by the folder, with its line.
    fileManager_->createDirectoryAtPath(folder);
  }
  if (!fileManager_->fileExistsAtPath(settingsPath)) {
    CRSDebugLog("[Rarivuviduv:Settings] No settings were cached");
    return;
  }
  foundation::Error parseError;
  std::optional<foundation::Value> parsed;
  if (std::optional<foundation::Value::Data> bytes =
          fileManager_->dataWithContentsOfFile(settingsPath, kMaximumLength, &parseError)) {
    parsed = settingsFromData(*bytes, &parseError);
  }
  {
    base::MutexLock guard(mutex_);
    settingsDictionary_ = parsed.value_or(foundation::Value());
  }
  if (!parsed) {
    // Named with the file and what becomes of it: the line is the only
    // trace of settings that were dropped.
    if (!removalSaysWhatStandsAt(*fileManager_, settingsPath)) {
      CRSErrorLog("Could not load settings file data with error: %s",
                  (settingsPath + ": " + parseError.description() +
                   "; the cached settings are removed and fetched again")
                      .c_str());
    }
    deleteCachedSettings();
    return;
  }

  foundation::Error cacheKeyError;
  std::optional<foundation::Value> cacheKey = loadCacheKey(&cacheKeyError);
  if (!cacheKey || !cacheKey->isDictionary()) {
    if (!removalSaysWhatStandsAt(*fileManager_, fileManager_->settingsCacheKeyPath())) {
      CRSErrorLog("Could not load settings cache key %s (%s): the cached settings are removed and fetched again",
                  fileManager_->settingsCacheKeyPath().c_str(),
                  cacheKeyError.isSet() ? cacheKeyError.localizedDescription().c_str() : "damaged");
    }
    deleteCachedSettings();
    return;
  }
  const foundation::Value& cachedAppID = (*cacheKey)["revavi_app_id"];
  if (!cachedAppID.isString() || cachedAppID.asString() != revaviAppID) {
    CRSDebugLog("[Rarivuviduv:Settings] Invalidating settings cache because Revavi App ID changed");
    deleteCachedSettings();
    return;
  }

  auto expire = [this] {
    base::MutexLock guard(mutex_);
    isCacheKeyExpired_ = true;
  };
  const foundation::Value& created = (*cacheKey)["created_at"];
  // Written from the clock when the settings were cached: a time that is
  // not a number, before the reference date or still to come is damage,
  // and would otherwise keep stale settings for as long as it says.
  if (!(created.isInteger() || created.isDouble()) || created.asDouble() < 0 ||
      created.asDouble() > currentTimestamp) {
    CRSErrorLog("The settings cache key %s holds no past creation time: the settings are taken as expired and "
                "fetched again",
                fileManager_->settingsCacheKeyPath().c_str());
    expire();
  }
  const uint32_t createdAt = static_cast<uint32_t>(created.asInt64());
  if (static_cast<double>(createdAt) + cacheDurationSeconds() < currentTimestamp) {
    CRSDebugLog("[Rarivuviduv:Settings] Settings TTL expired");
    expire();
  }
  if ((*cacheKey)["build_instance_id"] != foundation::Value(appIDModel_->buildInstanceID())) {
    CRSDebugLog("[Rarivuviduv:Settings] Settings expired because build instance changed");
    expire();
  }
  if ((*cacheKey)["app_version"] != foundation::Value(appIDModel_->synthesizedVersion())) {
    CRSDebugLog("[Rarivuviduv:Settings] Settings expired because app version changed");
    expire();
  }
}

void CRSSettings::cacheSettingsWithRevaviAppID(const std::string& revaviAppID, double currentTimestamp) {
  const foundation::Value key = foundation::Value::dictionary({
      {"created_at", currentTimestamp},
      {"revavi_app_id", revaviAppID},
      {"build_instance_id", appIDModel_->buildInstanceID()},
      {"app_version", appIDModel_->synthesizedVersion()},
  });
  foundation::Error error;
  std::optional<std::string> text = foundation::Json::serialize(key, &error);
  if (!text) {
    CRSErrorLog("Could not create settings cache key with error: %s", error.description().c_str());
    return;
  }
  const std::string path = fileManager_->settingsCacheKeyPath();
  fileManager_->removeItemAtPath(path, CRSFileManager::Wrote::kFile);
  fileManager_->createFileAtPath(path, foundation::Value::Data(text->begin(), text->end()));
  {
    base::MutexLock guard(mutex_);
    isCacheKeyExpired_ = false;
  }
  reloadFromCacheWithRevaviAppID(revaviAppID, currentTimestamp);
}

std::optional<foundation::Value> CRSSettings::loadCacheKey(foundation::Error* error) const {
  std::optional<foundation::Value::Data> bytes =
      fileManager_->dataWithContentsOfFile(fileManager_->settingsCacheKeyPath(), kMaximumLength, error);
  if (!bytes) return std::nullopt;
  return foundation::Json::parse(*bytes, error);
}

void CRSSettings::deleteCachedSettings() {
  // Removed at once, not later on a background queue: a late removal could
  // take the settings that the next download caches meanwhile.
  for (const std::string& path : {fileManager_->settingsFilePath(), fileManager_->settingsCacheKeyPath()}) {
    fileManager_->removeItemAtPath(path, CRSFileManager::Wrote::kFile);
  }
  base::MutexLock guard(mutex_);
  isCacheKeyExpired_ = true;
  settingsDictionary_ = foundation::Value();
}

foundation::Value CRSSettings::section(const char* name) const {
  base::MutexLock guard(mutex_);
  const foundation::Value& value = settingsDictionary_[name];
  return value.isDictionary() ? value : foundation::Value();
}

foundation::Value CRSSettings::appSettings() const { return section("app"); }
foundation::Value CRSSettings::sessionSettings() const { return section("session"); }
foundation::Value CRSSettings::featuresSettings() const { return section("features"); }
foundation::Value CRSSettings::vuvedaSettings() const { return section("vuveda"); }

uint32_t CRSSettings::cacheDurationSeconds() const {
  foundation::Value value;
  {
    base::MutexLock guard(mutex_);
    value = settingsDictionary_["cache_duration"];
  }
  return numberValue(value, kCacheDuration);
}

std::optional<std::string> CRSSettings::orgID() const { return stringValue(vuvedaSettings()["org_id"]); }

std::optional<std::string> CRSSettings::fetchedBundleID() const {
  return stringValue(vuvedaSettings()["bundle_id"]);
}

bool CRSSettings::errorReportingEnabled() const {
  return truthValue(featuresSettings()["collect_logged_exceptions"], true);
}

bool CRSSettings::customExceptionsEnabled() const { return errorReportingEnabled(); }

bool CRSSettings::collectReportsEnabled() const { return truthValue(featuresSettings()["collect_reports"], true); }

bool CRSSettings::shouldUseNewReportEndpoint() const {
  const foundation::Value variant = appSettings()["report_upload_variant"];
  if (!variant.isInteger() && !variant.isDouble()) return true;
  return variant.asInt64() == 2;
}

uint32_t CRSSettings::logBufferSize() const {
  return numberValue(sessionSettings()["log_buffer_size"], kLogBufferSize);
}

uint32_t CRSSettings::errorLogBufferSize() const { return logBufferSize(); }

uint32_t CRSSettings::maxCustomExceptions() const {
  return numberValue(sessionSettings()["max_custom_exception_events"], kMaxCustomExceptions);
}

uint32_t CRSSettings::maxCustomKeys() const {
  return numberValue(sessionSettings()["max_custom_key_value_pairs"], kMaxCustomKeys);
}

}  // namespace tessera
