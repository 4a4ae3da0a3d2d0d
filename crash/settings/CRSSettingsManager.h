// CRSSettingsManager: downloads the crash reporter's settings once per
// process and caches them in CRSSettings. CRSDownloadAndSaveSettingsOperation
// is the download itself: a GET of the settings service with one retry at
// most, whose answer replaces the settings directory.
//
// Settings address: the "CrashSettings" service + "/spi/v2/platforms/ios/vad/"
// + the Revavi app ID + "/settings?build_version=&display_version=&instance=
// &source=" (values escaped; a missing one is left out).
//
// After the first outcome the manager ends its network client's session, so
// a manager downloads at most once. A failure leaves the cached settings as
// they were and logs "Failed to download settings." (with a hint to enable
// the crash reporter for the app when the service answered 404). An answer
// that holds no settings (not one JSON object: an empty body, text that does
// not parse) is such a failure, named by its status and how its body starts;
// it is never stored.
//
// Thread-safety: beginSettings... may be called from any thread; the outcome
// is handled on the network client's session queue, where the settings are
// cached and reloaded while readers may be on any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "crash/report/CRSFileManager.h"
#include "crash/settings/CRSApplicationIdentifierModel.h"
#include "crash/settings/CRSDataCollectionArbiter.h"
#include "crash/settings/CRSIdentifierModels.h"
#include "crash/settings/CRSKitNetworkClient.h"
#include "crash/settings/CRSNetworkOperation.h"
#include "crash/settings/CRSSettings.h"
#include "platform/base/ThreadAnnotations.h"

namespace tessera {

class CRSDownloadAndSaveSettingsOperation;

class CRSDownloadAndSaveSettingsOperationDelegate {
 public:
  virtual ~CRSDownloadAndSaveSettingsOperationDelegate() = default;
  // Told before the operation finishes; error none on success.
  virtual void operationDidDownloadAndSaveSettingsWithError(CRSDownloadAndSaveSettingsOperation& operation,
                                                            const std::optional<foundation::Error>& error) = 0;
};

class CRSDownloadAndSaveSettingsOperation : public CRSNetworkOperation {
 public:
  // Null without a Revavi app ID. The delegate and the client are held
  // weakly.
  static std::shared_ptr<CRSDownloadAndSaveSettingsOperation> create(
      const std::optional<std::string>& revaviAppID,
      const std::shared_ptr<CRSDownloadAndSaveSettingsOperationDelegate>& delegate, foundation::Url settingsURL,
      std::string settingsDirectoryPath, std::string settingsFilePath,
      std::shared_ptr<CRSInstallIdentifierModel> installIDModel,
      const std::shared_ptr<CRSKitNetworkClient>& networkClient, std::shared_ptr<CRSDataCollectionToken> token);
  ~CRSDownloadAndSaveSettingsOperation() override;

  std::optional<foundation::Error> error() const;
  const foundation::Url& settingsURL() const { return settingsURL_; }

  // The default request, GET, "Accept: application/json" and the device's
  // facts (installation ID when there is one, model, OS build and version,
  // client version).
  net::UrlRequest mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(const foundation::Url& url) override;
  // Downloads (one retry at most); when the answer holds settings, replaces
  // the settings directory with it; tells the delegate, then finishes.
  void main() override;

 private:
  CRSDownloadAndSaveSettingsOperation(std::string revaviAppID, std::shared_ptr<CRSDataCollectionToken> token);

  std::weak_ptr<CRSDownloadAndSaveSettingsOperationDelegate> delegate_;
  foundation::Url settingsURL_;
  std::string settingsDirectoryPath_;
  std::string settingsFilePath_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDModel_;
  std::weak_ptr<CRSKitNetworkClient> networkClient_;
  mutable base::Mutex mutex_;
  std::optional<foundation::Error> error_ GUARDED_BY(mutex_);
};

class CRSSettingsManager : public CRSDownloadAndSaveSettingsOperationDelegate,
                           public std::enable_shared_from_this<CRSSettingsManager> {
 public:
  static std::shared_ptr<CRSSettingsManager> create(std::shared_ptr<CRSApplicationIdentifierModel> appIDModel,
                                                    std::shared_ptr<CRSInstallIdentifierModel> installIDModel,
                                                    std::shared_ptr<CRSSettings> settings,
                                                    std::shared_ptr<CRSFileManager> fileManager,
                                                    std::string revaviAppID);
  CRSSettingsManager(const CRSSettingsManager&) = delete;
  CRSSettingsManager& operator=(const CRSSettingsManager&) = delete;

  const std::shared_ptr<CRSSettings>& settings() const { return settings_; }
  const std::shared_ptr<CRSKitNetworkClient>& networkClient() const { return networkClient_; }
  std::string revaviAppID() const;

  // Stores the app ID, then beginSettingsDownload.
  void beginSettingsWithRevaviAppId(std::string revaviAppID, const std::shared_ptr<CRSDataCollectionToken>& token,
                                    bool waitForCompletion);
  // Starts the download; with waitForCompletion, returns once the outcome
  // has been handled (settings cached and reloaded on success). An invalid
  // token starts nothing, so nothing is waited for.
  void beginSettingsDownload(const std::shared_ptr<CRSDataCollectionToken>& token, bool waitForCompletion);
  // None when the settings service has no address.
  std::optional<foundation::Url> settingsURL() const;
  void finishNetworkingSession();

  void operationDidDownloadAndSaveSettingsWithError(CRSDownloadAndSaveSettingsOperation& operation,
                                                    const std::optional<foundation::Error>& error) override;

 private:
  CRSSettingsManager() = default;

  std::shared_ptr<CRSApplicationIdentifierModel> appIDModel_;
  std::shared_ptr<CRSInstallIdentifierModel> installIDModel_;
  std::shared_ptr<CRSSettings> settings_;
  std::shared_ptr<CRSFileManager> fileManager_;
  std::shared_ptr<CRSKitNetworkClient> networkClient_;
  mutable base::Mutex mutex_;
  std::string revaviAppID_ GUARDED_BY(mutex_);
};

}  // namespace tessera
