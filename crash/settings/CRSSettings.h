// CRSSettings: the crash reporter's server settings as last downloaded, and
// whether they are stale. Every part of the crash reporter reads its limits
// and switches here; each accessor answers its default while no settings are
// loaded (or a value has the wrong JSON type), so the crash reporter works
// before its first download.
//
// Files, in the settings directory of CRSFileManager:
//   "settings.json"   the service's answer as downloaded
//   "cache-key.json"  {"created_at" (seconds since 2001, with a fraction),
//                      "revavi_app_id", "build_instance_id", "app_version"}
// Settings are stale when their age passes "cache_duration" (3600 s by
// default), or the build instance or app version changed; stale settings
// stay in use until new ones arrive. Settings of another Revavi app ID, or
// unreadable ones, are deleted.
//
// Thread-safety: every method may be called from any thread; the dictionary
// and the expired flag are guarded by the object's lock, and the accessors
// work on the dictionary they read under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "crash/report/CRSFileManager.h"
#include "crash/settings/CRSApplicationIdentifierModel.h"
#include "platform/foundation/Value.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

// The settings and their cache key are a few hundred bytes; a larger file is
// damaged and is dropped like an unreadable one when read, and a larger
// answer of the service is refused before it is written.
inline constexpr uint64_t kCRSSettingsMaximumLength = 1 << 20;

class CRSSettings {
 public:
  CRSSettings(std::shared_ptr<CRSFileManager> fileManager, std::shared_ptr<CRSApplicationIdentifierModel> appIDModel);
  CRSSettings(const CRSSettings&) = delete;
  CRSSettings& operator=(const CRSSettings&) = delete;

  const std::shared_ptr<CRSFileManager>& fileManager() const { return fileManager_; }
  const std::shared_ptr<CRSApplicationIdentifierModel>& appIDModel() const { return appIDModel_; }

  // The loaded settings, or null.
  foundation::Value settingsDictionary() const;
  bool isCacheKeyExpired() const;
  // True when no settings are loaded, otherwise isCacheKeyExpired().
  bool isCacheExpired() const;

  // Loads the settings file and checks it against the cache key.
  // currentTimestamp: seconds since 2001-01-01.
  void reloadFromCacheWithRevaviAppID(const std::string& revaviAppID, double currentTimestamp);
  // Writes the cache key for freshly downloaded settings, then reloads.
  void cacheSettingsWithRevaviAppID(const std::string& revaviAppID, double currentTimestamp);
  // The cache-key file's JSON value, or none when missing or unreadable.
  // The cache key as parsed; nullopt with *error naming why (missing, not a
  // regular file within the bound, not JSON).
  std::optional<foundation::Value> loadCacheKey(foundation::Error* error = nullptr) const;
  // Removes both files and forgets the settings (every accessor then gives
  // its default); expired from then on.
  void deleteCachedSettings();

  // The sections "app", "session", "features", "vuveda" (null when absent).
  foundation::Value appSettings() const;
  foundation::Value sessionSettings() const;
  foundation::Value featuresSettings() const;
  foundation::Value vuvedaSettings() const;

  // Numbers out of their range [minimum, maximum] read as the default.
  uint32_t cacheDurationSeconds() const;          // "cache_duration", 3600 [0, 30 days]
  std::optional<std::string> orgID() const;       // "vuveda"/"org_id"
  std::optional<std::string> fetchedBundleID() const;  // "vuveda"/"bundle_id"
  bool errorReportingEnabled() const;             // "features"/"collect_logged_exceptions", true
  bool customExceptionsEnabled() const;           // the same
  bool collectReportsEnabled() const;             // "features"/"collect_reports", true
  // True exactly when "app"/"report_upload_variant" reads as 2, or is absent.
  bool shouldUseNewReportEndpoint() const;
  uint32_t logBufferSize() const;                 // "session"/"log_buffer_size", 64000 [0, 1 MiB]
  uint32_t errorLogBufferSize() const;            // the same
  uint32_t maxCustomExceptions() const;           // "session"/"max_custom_exception_events", 8 [0, 128]
  uint32_t maxCustomKeys() const;                 // "session"/"max_custom_key_value_pairs", 64 [0, 1024]

 private:
  foundation::Value section(const char* name) const;

  const std::shared_ptr<CRSFileManager> fileManager_;
  const std::shared_ptr<CRSApplicationIdentifierModel> appIDModel_;
  mutable base::Mutex mutex_;
  bool isCacheKeyExpired_ GUARDED_BY(mutex_) = false;
  foundation::Value settingsDictionary_ GUARDED_BY(mutex_);
};

}  // namespace tessera
