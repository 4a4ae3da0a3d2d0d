/*
 * Fetches the crash reporter's settings over HTTP and puts them on disk for CRSSettings to load.
 * CRSSettingsManager builds the address, starts an operation and serves as its delegate. The
 * operation checks the downloaded body first, then removes the old cache key and settings file and
 * moves the new file into place; only after that does the manager write a new key and reload. Each
 * outcome passes through one closure in main(), which records the error, tells the manager and
 * then finishes, and that finish wakes a caller that chose to wait. Each class has its own mutex,
 * the manager's for the app ID and the operation's for its error.
 */
#include "crash/settings/CRSSettingsManager.h"

#include "crash/capture/CRSHost.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/settings/CRSNetworkResponseHandler.h"
#include "crash/settings/CRSURLBuilder.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/BoundedRead.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/StateFile.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {

namespace {

// Seconds between 1970-01-01 and 2001-01-01.
constexpr double kReferenceDateOffset = 978307200.0;

constexpr const char* kFailedToDownload = "Failed to download settings.";

// How much of an answer that holds no settings its line quotes.
constexpr size_t kExcerptLength = 64;

// The start of an answer's body as a line can show it: quoted, with bytes
// outside printable ASCII written as \xNN, cut after kExcerptLength bytes.
std::string excerptOf(const foundation::Value::Data& body) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  // The limit counts bytes of the body, not characters of the result: 64 zero bytes become 256
  // characters between the quotes.
  for (size_t i = 0; i < body.size() && i < kExcerptLength; ++i) {
    const uint8_t c = body[i];
    // Quotes and backslashes get a backslash of their own, so that a \x in the line can only come
    // from an escaped byte.
    if (c == '"' || c == '\\') {
      text += '\\';
      text += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      // High half first: 0xe2 gives kHex[14] and kHex[2], hence \xe2. With c unsigned, bytes from
      // 0x80 up still give an index between 0 and 15.
      text += kHex[c >> 4];
      text += kHex[c & 0x0f];
    }
  }
  text += "\"";
  if (body.size() > kExcerptLength) text += "...";
  return text;
}

// Whether the downloaded answer holds settings. One that does not (an empty
// body, text that is not JSON, a value that is no settings object) must not
// take the place of the settings held now: the next reload would take it for
// damage and drop them. The error names the answer: its status, its length
// and how it starts.
std::optional<foundation::Error> errorForAnswer(const std::string& path,
                                                const CRSKitNetworkClient::Response& response) {
  const foundation::BoundedRead read =
      foundation::FileManager::defaultManager()->readBoundedFile(path, CRSSettings::kMaximumLength);
  foundation::Error reason;
  // The body is parsed only if the read succeeded, so reason says something only in the first
  // branch below. Returning no error means the answer may be stored.
  if (read.isRead() && CRSSettings::settingsFromData(read.content, &reason)) return std::nullopt;
  // Without a response object the status is reported as 0.
  const int64_t status = response ? response->statusCode() : 0;
  std::string answer;
  if (read.isRead()) {
    answer = std::to_string(read.content.size()) + " bytes: " + excerptOf(read.content) + "; " +
             reason.localizedDescription();
  } else if (read.status == foundation::BoundedReadStatus::kTooLarge) {
    answer = std::to_string(read.size) + " bytes, more than settings may hold";
  } else {
    answer = "its body " + read.whatWasFound();
  }
  foundation::Value info =
      CRSNetworkResponseHandler::errorForResponse(response.get(), CRSResponseClassUnexpected, status)->userInfo();
  // Replaces the description and leaves the other entries of the info as errorForResponse() made
  // them.
  info.mutableDictionary().insert_or_assign(
      foundation::kLocalizedDescriptionKey,
      "The settings service's answer holds no settings (HTTP " + std::to_string(status) + ", " + answer + ")");
  return CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorUnexpectedResponse, info);
}

}  // namespace

// ---------------------------------------------------------------------------
// CRSDownloadAndSaveSettingsOperation

CRSDownloadAndSaveSettingsOperation::CRSDownloadAndSaveSettingsOperation(std::string revaviAppID,
                                                                         std::shared_ptr<CRSDataCollectionToken> token)
    : CRSNetworkOperation(std::move(revaviAppID), std::move(token), "CRSDownloadAndSaveSettingsOperation"),
      settingsURL_(foundation::Url::fileUrlWithPath("/")) {}

CRSDownloadAndSaveSettingsOperation::~CRSDownloadAndSaveSettingsOperation() = default;

std::shared_ptr<CRSDownloadAndSaveSettingsOperation> CRSDownloadAndSaveSettingsOperation::create(
    const std::optional<std::string>& revaviAppID,
    const std::shared_ptr<CRSDownloadAndSaveSettingsOperationDelegate>& delegate, foundation::Url settingsURL,
    std::string settingsDirectoryPath, std::string settingsFilePath,
    std::shared_ptr<CRSInstallIdentifierModel> installIDModel,
    const std::shared_ptr<CRSKitNetworkClient>& networkClient, std::shared_ptr<CRSDataCollectionToken> token) {
  if (!revaviAppID) return nullptr;
  // The constructor is private, so std::make_shared could not call it; the remaining fields are
  // set here, before anyone else holds the operation.
  auto operation = std::shared_ptr<CRSDownloadAndSaveSettingsOperation>(
      new CRSDownloadAndSaveSettingsOperation(*revaviAppID, std::move(token)));
  // Held weakly, so a running download does not keep the manager alive; once the manager is gone,
  // main() skips the delegate call.
  operation->delegate_ = delegate;
  operation->settingsURL_ = std::move(settingsURL);
  operation->settingsDirectoryPath_ = std::move(settingsDirectoryPath);
  operation->settingsFilePath_ = std::move(settingsFilePath);
  operation->installIDModel_ = std::move(installIDModel);
  operation->networkClient_ = networkClient;
  return operation;
}

// Returns a copy taken under the lock, because the outcome may be recorded on another thread.
std::optional<foundation::Error> CRSDownloadAndSaveSettingsOperation::error() const {
  base::MutexLock guard(mutex_);
  return error_;
}

net::UrlRequest CRSDownloadAndSaveSettingsOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(
    const foundation::Url& url) {
  net::UrlRequest request = CRSNetworkOperation::mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(url);
  request.setHTTPMethod("GET");
  request.setValue("application/json", "Accept");
  if (installIDModel_) {
    std::string installID = installIDModel_->installID();
    if (!installID.empty()) request.setValue(installID, "X-Rarivuviduv-Installation-ID");
  }
  // One buffer is handed to all three host calls in turn, so each result has to be used up before
  // the next call is made.
  char text[512];
  request.setValue(CRSHostModelInfo(text, sizeof text), "X-Rarivuviduv-Device-Model");
  request.setValue(CRSHostOSBuildVersion(text, sizeof text), "X-Rarivuviduv-OS-Build-Version");
  request.setValue(CRSHostOSDisplayVersion(text, sizeof text), "X-Rarivuviduv-OS-Display-Version");
  request.setValue(CRSSDKVersion(), "X-Rarivuviduv-API-Client-Version");
  return request;
}

void CRSDownloadAndSaveSettingsOperation::main() {
  std::shared_ptr<CRSKitNetworkClient> client = networkClient_.lock();
  // The closures below capture self, which keeps the operation alive until the download has
  // answered. This needs an operation owned by a shared_ptr, as create() makes it.
  auto self = std::static_pointer_cast<CRSDownloadAndSaveSettingsOperation>(shared_from_this());
  auto conclude = [self](std::optional<foundation::Error> error) {
    {
      // The lock is dropped before the delegate is called, so a delegate that asks for error()
      // does not wait for a lock its own thread holds.
      base::MutexLock guard(self->mutex_);
      self->error_ = error;
    }
    // The delegate comes before finishWithError(): a waiter is released by the finish and expects
    // the settings to be cached and reloaded by then.
    if (auto delegate = self->delegate_.lock()) delegate->operationDidDownloadAndSaveSettingsWithError(*self, error);
    self->finishWithError(error);
  };
  if (!client) {
    // The manager that owns the client is gone: nobody waits for settings.
    conclude(CRSNetworkResponseHandler::errorForCode(CRSNetworkErrorNoTask));
    return;
  }
  client->startDownloadTaskWithRequest(
      mutableRequestWithDefaultHTTPHeaderFieldsAndTimeoutForURL(settingsURL_), 1,
      [self, conclude](std::optional<foundation::Url> location, CRSKitNetworkClient::Response response,
                       std::optional<foundation::Error> error) {
        // A failed download ends here, before any file is touched, so the settings held now stay
        // in use.
        if (error) {
          conclude(error);
          return;
        }
        if (location) {
          // The body is checked where the download left it. A refusal returns ahead of the
          // removals below, so the old key and file survive a bad answer.
          if (std::optional<foundation::Error> refused = errorForAnswer(location->path(), response)) {
            conclude(refused);
            return;
          }
        }
        std::shared_ptr<foundation::FileManager> files = foundation::FileManager::defaultManager();
        // The new settings take the old file's place; what else stands in
        // the folder's or the file's place is put out of the way with a line
        // (kept when it may hold data), never deleted with what it holds.
        foundation::clearFolderPlace(self->settingsDirectoryPath_, "The crash reporter's settings folder",
                                     "the folder is made anew");
        files->createDirectory(self->settingsDirectoryPath_, true);
        // The key goes first: new settings under the old key would pass for
        // settings cached at the old time.
        const CRSFileManager own{std::string()};
        foundation::Error moveError;
        std::optional<foundation::Error> outcome;
        constexpr CRSFileManager::Wrote kFile = CRSFileManager::Wrote::kFile;
        // The || stops at the first failure: if the key cannot be removed, the old settings file
        // is not touched either.
        if (!own.removeItemAtPath(CRSFileManager::settingsCacheKeyPathIn(self->settingsDirectoryPath_), kFile) ||
            !own.removeItemAtPath(self->settingsFilePath_, kFile)) {
          outcome = foundation::Error::withDescription(foundation::kFoundationErrorDomain, foundation::kFileWriteError,
                                                       "The cached settings could not be replaced");
        } else if (!location || !files->moveItem(location->path(), self->settingsFilePath_, &moveError)) {
          CRSErrorLog("Unable to complete settings download %s", moveError.description().c_str());
          outcome = moveError;
        }
        // The outcome is still empty only when both removals and the move succeeded; an empty
        // outcome is what makes the manager write a new cache key.
        conclude(outcome);
      });
}

// ---------------------------------------------------------------------------
// CRSSettingsManager

std::shared_ptr<CRSSettingsManager> CRSSettingsManager::create(
    std::shared_ptr<CRSApplicationIdentifierModel> appIDModel,
    std::shared_ptr<CRSInstallIdentifierModel> installIDModel, std::shared_ptr<CRSSettings> settings,
    std::shared_ptr<CRSFileManager> fileManager, std::string revaviAppID) {
  auto manager = std::shared_ptr<CRSSettingsManager>(new CRSSettingsManager());
  manager->appIDModel_ = std::move(appIDModel);
  manager->installIDModel_ = std::move(installIDModel);
  manager->settings_ = std::move(settings);
  manager->fileManager_ = std::move(fileManager);
  {
    base::MutexLock guard(manager->mutex_);  // not shared yet; the analysis asks for it all the same
    manager->revaviAppID_ = std::move(revaviAppID);
  }
  // Made once per manager and never replaced, so after finishNetworkingSession() this manager has
  // no other client to download with.
  manager->networkClient_ = CRSKitNetworkClient::create();
  return manager;
}

std::string CRSSettingsManager::revaviAppID() const {
  base::MutexLock guard(mutex_);
  return revaviAppID_;
}

void CRSSettingsManager::beginSettingsWithRevaviAppId(std::string revaviAppID,
                                                      const std::shared_ptr<CRSDataCollectionToken>& token,
                                                      bool waitForCompletion) {
  {
    // The lock must end with this block: beginSettingsDownload() calls revaviAppID(), which takes
    // the same mutex again.
    base::MutexLock guard(mutex_);
    revaviAppID_ = std::move(revaviAppID);
  }
  beginSettingsDownload(token, waitForCompletion);
}

void CRSSettingsManager::beginSettingsDownload(const std::shared_ptr<CRSDataCollectionToken>& token,
                                               bool waitForCompletion) {
  std::optional<foundation::Url> url = settingsURL();
  const std::string appID = revaviAppID();
  // Returns without a delegate call, so the cache and the network session are left as they are,
  // and a caller that asked to wait gets control back at once.
  if (!url || appID.empty()) {
    CRSErrorLog("%s No settings address for Revavi App ID '%s'", kFailedToDownload, appID.c_str());
    return;
  }
  // An app ID is always passed here, so create() does not return null. shared_from_this() relies
  // on the manager having come from its own create().
  auto operation = CRSDownloadAndSaveSettingsOperation::create(
      appID, shared_from_this(), *url, fileManager_->settingsDirectoryPath(), fileManager_->settingsFilePath(),
      installIDModel_, networkClient_, token);
  // An invalid token starts nothing and so would never wake a waiter.
  if (!waitForCompletion || !CRSDataCollectionToken::isValid(token)) {
    operation->startWithToken(token);
    return;
  }
  // Shared with the completion, so the semaphore outlives this call for as long as the completion
  // holds it.
  auto finished = std::make_shared<dispatch::Semaphore>(0);
  // Set before the start; otherwise a quick outcome could pass before there is anything to signal,
  // and the wait below would not end.
  operation->setAsyncCompletion([finished](const std::optional<foundation::Error>&) { finished->signal(); });
  operation->startWithToken(token);
  // Blocks the calling thread until the outcome is handled, so this must not run on the queue that
  // handles it.
  finished->wait();
}

std::optional<foundation::Url> CRSSettingsManager::settingsURL() const {
  std::optional<std::string> base = RULServiceEndpoints::addressForService(RULServiceCrashSettings);
  if (!base) return std::nullopt;
  CRSURLBuilder builder = CRSURLBuilder::URLWithBase(*base);
  // With platform "ios" and app ID "abc" the path becomes /spi/v2/platforms/ios/vad/abc/settings.
  // The fixed pieces bring their own slashes, since the builder adds none.
  builder.appendComponent("/spi/v2/platforms/");
  builder.escapeAndAppendComponent(appIDModel_->platform());
  builder.appendComponent("/vad/");
  builder.escapeAndAppendComponent(revaviAppID());
  builder.appendComponent("/settings");
  builder.appendValue(appIDModel_->buildVersion(), "build_version");
  builder.appendValue(appIDModel_->displayVersion(), "display_version");
  builder.appendValue(appIDModel_->buildInstanceID(), "instance");
  builder.appendValue(appIDModel_->installSource(), "source");
  return builder.URL();
}

void CRSSettingsManager::finishNetworkingSession() { networkClient_->invalidateAndCancel(); }

void CRSSettingsManager::operationDidDownloadAndSaveSettingsWithError(
    CRSDownloadAndSaveSettingsOperation& /*operation*/, const std::optional<foundation::Error>& error) {
  if (error) {
    std::string message = kFailedToDownload;
    // The type is checked before the number is read, so an error that carries no numeric status
    // simply gets no hint.
    const foundation::Value& status = error->userInfo()["status_code"];
    if (status.isNumber() && status.asInt64() == 404) {
      message += " If this is your first time launching the app, make sure you have enabled Rarivuviduv in the "
                 "Vevivide Console.";
    }
    CRSErrorLog("%s %s", message.c_str(), error->description().c_str());
  } else {
    CRSDebugLog("Settings downloaded successfully");
    // By now the new file is in place, so the key written here describes it. The key counts from
    // 2001: a wall time of 978307260 is stored as 60.
    settings_->cacheSettingsWithRevaviAppID(revaviAppID(),
                                            base::Clock::current()->wallTime() - kReferenceDateOffset);
  }
  // Reached after success and failure alike, which is what limits a manager to one download.
  finishNetworkingSession();
}

}  // namespace tessera
