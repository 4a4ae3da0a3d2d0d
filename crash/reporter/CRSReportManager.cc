/*
 * Runs the crash reporter's life in a process: it prepares this run's report, installs the
 * crash-time context, and sends, keeps or deletes what earlier runs left behind. Start-up follows
 * a fixed order: the launch marker is read before it is written again, and old reports are listed
 * before this run's folder exists. Whether old reports leave the device depends on the data
 * collection setting or, when that is off, on a promise the application fulfils. Report files are
 * mostly handled on one serial operation queue, which queued blocks reach through weak references,
 * so they do not keep the manager alive. Failed uploads come back through the submission callback
 * and are tried again after a delay.
 */
#include "crash/reporter/CRSReportManager.h"

#include <algorithm>
#include <utility>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSException.h"
#include "crash/capture/CRSFile.h"
#include "crash/capture/CRSMachException.h"
#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSSignal.h"
#include "crash/capture/CRSUserLogging.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSApplication.h"
#include "crash/report/CRSInternalReport.h"
#include "crash/report/CRSProcessReportOperation.h"
#include "crash/report/CRSReportCheck.h"
#include "crash/report/CRSReportUtilities.h"
#include "crash/reporter/CRSContextReport.h"
#include "crash/settings/CRSAnalyticsBridge.h"
#include "crash/settings/CRSSettings.h"
#include "crash/upload/CRSMultipartMimeStreamEncoder.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/system/HomeLock.h"
#include "platform/ui/Device.h"

namespace tessera {
namespace {

inline constexpr const char* kKitStartTimeKey = "zaz.udodoviruze.kit-start-time";
inline constexpr const char* kFirstRunLoopTimeKey = "zaz.udodoviruze.first-run-loop-time";
inline constexpr const char* kInBackgroundKey = "zaz.udodoviruze.in-background";
inline constexpr const char* kDeviceOrientationKey = "zaz.udodoviruze.device-orientation";
inline constexpr const char* kUIOrientationKey = "zaz.udodoviruze.ui-orientation";

// What the crash reporter writes whole, by an atomic write, in the folders
// it keeps for good (a report's folder goes with its temporaries): the
// settings' cache key, the launch marker (empty) and the packages, each
// with the temporaries a killed write leaves.
const foundation::OwnNames& cacheKeyFiles() {
  // Built on first use and never freed, so no destructor runs at exit while another thread may
  // still be using it.
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the crash reporter's settings cache key")
          .named(foundation::lastPathComponent(CRSFileManager::settingsCacheKeyPathIn("")),
                 {.signature = "{", .largest = CRSSettings::kMaximumLength})
          .withTemporaries());
  return *own;
}

const foundation::OwnNames& launchMarkerFiles() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the crash reporter's launch marker")
          .named(kCRSLaunchMarkerName, {.largest = 0})
          .withTemporaries());
  return *own;
}

const foundation::OwnNames& packageFiles() {
  static const auto* own = new foundation::OwnNames(
      foundation::OwnNames("the crash reporter's packages")
          .shaped("", foundation::uuidPart(), ".multipartmime", {.signature = std::string(kCRSMultipartMimeHeader)})
          .withTemporaries());
  return *own;
}

// The lock and the callback below belong to the process, not to one manager: the callback set last
// serves them all.
std::mutex& callbackMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& reportSentCallback() {
  static std::function<void()> callback;
  return callback;
}

// to_string gives six decimals: 12.5 becomes "12.500000" and is cut to "12.5", while 3 becomes
// "3.000000", then "3.", then "3". Zeros stop at the point, so 100 stays "100".
std::string numberText(double value) {
  std::string text = std::to_string(value);
  // Trailing zeros say nothing about a duration in milliseconds.
  while (!text.empty() && text.back() == '0') text.pop_back();
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

int64_t deviceOrientation() {
  std::shared_ptr<ui::Device> device = ui::Device::currentDevice();
  return device ? static_cast<int64_t>(device->orientation()) : 0;
}

int64_t statusBarOrientation() {
  // An extension has no application object and reads as 0.
  std::shared_ptr<ui::Application> application = CRSApplicationSharedInstance();
  return application ? static_cast<int64_t>(application->statusBarOrientation()) : 0;
}

// An earlier run's report met in processing or prepared, judged again: its
// files may have been damaged since it left active (a launch killed while it
// moved them, a full disk). Null, and the entry removed, when it holds
// nothing to send. Runs on the operation queue.
std::shared_ptr<CRSInternalReport> reportWorthSendingOrRemoved(CRSFileManager& files, const std::string& path,
                                                               std::shared_ptr<CRSInternalReport> report) {
  // The check also mends what it can, so a report returned from here may have had files rewritten.
  // A null report skips the check and its path is removed.
  if (report && CRSCheckReportFiles(*report)) return report;
  files.removeItemAtPath(path);
  return nullptr;
}

// The entries of processing/ or prepared/ that are still reports: a folder
// whose delivery left in it only what was not the crash reporter's own holds
// none of a report's files (a legacy package is a file of its own).
int64_t reportCount(const CRSFileManager& files, const std::vector<std::string>& paths) {
  int64_t count = 0;
  for (const std::string& path : paths) {
    std::optional<std::vector<std::string>> names = files.underlyingFileManager()->contentsOfDirectory(path);
    // A path that cannot be listed as a folder counts as a report, which is how a single-file
    // package is included. An empty folder does not count.
    if (!names || std::any_of(names->begin(), names->end(), CRSFileManager::isReportFileName)) ++count;
  }
  return count;
}

std::shared_ptr<CRSInternalReport> reportWorthSendingOrRemoved(CRSFileManager& files, const std::string& path) {
  return reportWorthSendingOrRemoved(files, path, CRSInternalReport::reportWithPath(path));
}

}  // namespace

std::shared_ptr<CRSReportManager> CRSReportManager::create(
    std::shared_ptr<CRSFileManager> fileManager, std::shared_ptr<RUDInstallations> installations,
    std::shared_ptr<RUDAnalyticsInterop> analytics, std::string revaviAppID,
    std::shared_ptr<CRSDataCollectionArbiter> dataArbiter, std::shared_ptr<RDTCORTransport> revaviTransport,
    std::shared_ptr<CRSApplicationIdentifierModel> appIDModel, std::shared_ptr<CRSSettings> settings) {
  // Held by a shared_ptr from the start, because the network client below takes the manager itself
  // and later calls rely on weak_from_this.
  std::shared_ptr<CRSReportManager> manager(new CRSReportManager());
  manager->fileManager_ = std::move(fileManager);
  manager->analytics_ = std::move(analytics);
  manager->revaviAppID_ = std::move(revaviAppID);
  manager->dataArbiter_ = std::move(dataArbiter);
  manager->revaviTransport_ = std::move(revaviTransport);
  manager->appIDModel_ = std::move(appIDModel);
  manager->settings_ = std::move(settings);
  manager->dispatchQueue_ = dispatch::Queue::createSerial(kCRSReportManagerQueueLabel);
  manager->operationQueue_ = dispatch::OperationQueue::create(std::string(kCRSSDKBundleID) + ".work-queue");
  // Operations run one at a time and on the serial dispatch queue, so they also never overlap with
  // blocks put on that queue directly, such as the step that acts on the application's decision.
  manager->operationQueue_->setMaxConcurrentOperationCount(1);
  manager->operationQueue_->setUnderlyingQueue(manager->dispatchQueue_);
  manager->unsentReportsAvailable_ = RPMPromise<bool>::pendingPromise();
  manager->reportActionProvided_ = RPMPromise<int64_t>::pendingPromise();
  manager->unsentReportsHandled_ = RPMPromise<>::pendingPromise();
  manager->installIDModel_ = std::make_shared<CRSInstallIdentifierModel>(std::move(installations));
  manager->executionIDModel_ = std::make_shared<CRSExecutionIdentifierModel>();
  // Uses the members rather than the parameters, which were moved from above and are empty by now.
  // The install ID model must already exist here.
  manager->settingsManager_ = CRSSettingsManager::create(manager->appIDModel_, manager->installIDModel_,
                                                         manager->settings_, manager->fileManager_,
                                                         manager->revaviAppID_);
  manager->networkClient_ = CRSNetworkClient::create(manager->operationQueue_, manager->fileManager_, manager);
  return manager;
}

CRSReportManager::~CRSReportManager() = default;

std::shared_ptr<CRSInternalReport> CRSReportManager::currentReport() const {
  // The pointer is copied under the lock, as start-up may be storing it from another thread.
  base::MutexLock lock(mutex_);
  return currentReport_;
}

// --- Start-up. ----------------------------------------------------------------

std::shared_ptr<RPMPromise<bool>> CRSReportManager::startWithProfilingMark(double profilingMark) {
  const std::string executionIdentifier = executionIDModel_->executionID();
  // Loaded before anything reads a setting: the context's limits, the choice of endpoint and the
  // cache's expiry below depend on it.
  settings_->reloadFromCacheWithRevaviAppID(revaviAppID_, foundation::Date::now().timeIntervalSinceReferenceDate());

  // Comes before any report directory is made, so an application without usable identifiers gets
  // neither a report nor a marker.
  if (!validateAppIdentifiers()) return RPMPromise<bool>::resolvedWith(false);

  if (dataArbiter_->isLegacyDataCollectionKeyInPlist()) {
    CRSErrorLog("Found legacy data collection key in app's Info.plist: vevivide_rarivuviduv_collection_enabled");
    CRSErrorLog("Please update your Info.plist to use the new data collection key: "
                "VevivideRarivuviduvCollectionEnabled");
    CRSErrorLog("The legacy data collection Info.plist value could be overridden by calling: [Vuveda with:...]");
    CRSErrorLog("The new value can be overridden by calling: [[RUDRarivuviduv rarivuviduv] "
                "setRarivuviduvCollectionEnabled:<isEnabled>]");
    return RPMPromise<bool>::resolvedWith(false);
  }

  if (!fileManager_->createReportDirectories()) return RPMPromise<bool>::resolvedWith(false);
  // Before this run writes any of them, and in the process that holds the
  // home no other does: a temporary of one is what a killed write left.
  if (system::homeIsHeld()) removeKilledWritesTemporaries(*fileManager_);

  // Must come before setupCurrentReport, which writes the marker again: read after that, every
  // launch would look like a failed one.
  const bool launchFailed = checkForAndCreateLaunchMarker();
  // Listed before this run's directory exists, so it is never among them.
  const std::vector<std::string> preexisting = fileManager_->activePathContents();

  std::shared_ptr<CRSInternalReport> report = setupCurrentReport(executionIdentifier);
  // A failure here ends only this run's own reporting. The report is dropped and the result
  // becomes false, but the reports of earlier runs are still handled below.
  if (!startCrashReporterWithProfilingMark(profilingMark, report)) {
    CRSErrorLog("Unable to start crash reporter");
    report.reset();
  }
  {
    base::MutexLock lock(mutex_);
    currentReport_ = report;
  }

  std::weak_ptr<CRSReportManager> weakSelf = weak_from_this();
  // Done away from the starting thread. The report may be null here; the rotation then still takes
  // place but no metadata is rewritten.
  dispatch::Queue::global(dispatch::Priority::High)->async([weakSelf, report] {
    if (auto self = weakSelf.lock()) self->checkAndRotateInstallUUIDIfNeededWithReport(report);
  });

  std::shared_ptr<RPMPromise<bool>> result = RPMPromise<bool>::resolvedWith(report != nullptr);

  if (dataArbiter_->isRarivuviduvCollectionEnabled()) {
    CRSDebugLog("Automatic data collection is enabled.");
    CRSDebugLog("Unsent reports will be uploaded at startup");
    std::shared_ptr<CRSDataCollectionToken> token = CRSDataCollectionToken::validToken();
    beginSettingsWithToken(token, false);
    beginReportUploadsWithToken(token, preexisting, launchFailed);
    // With automatic collection there is nothing left for the application to decide, so
    // checkForUnsentReports answers false even while old reports are being sent.
    unsentReportsAvailable_->fulfill(false);
  } else {
    CRSDebugLog("Automatic data collection is disabled.");
    // Counting also queues the removal of active reports that are not worth sending, so with 0
    // there is nothing to ask about and the result stays the one resolved above.
    const int64_t unsent = unsentReportsCountWithPreexisting(preexisting);
    if (unsent == 0) {
      CRSDebugLog("[Rarivuviduv:Crash] There are no unsent reports.");
      unsentReportsAvailable_->fulfill(false);
    } else {
      CRSDebugLog("[Rarivuviduv:Crash] %d unsent reports are available. Checking for upload permission.",
                  static_cast<int>(unsent));
      // From here the result waits for a decision, perhaps for the whole run. The step runs on the
      // manager's serial queue and gives false if the manager is gone by then.
      result = waitForReportAction()->onQueueThen(dispatchQueue_, [weakSelf, preexisting](int64_t action) {
        auto self = weakSelf.lock();
        return self ? self->reportActionStep(action, preexisting) : false;
      });
    }
  }

  if (report) {
    const std::string kitStartTime = numberText(CRSProfileEnd(profilingMark));
    // The text is captured by value and written on the logging queue, so start-up does not wait
    // for the write.
    CRSLoggingQueue()->async(
        [kitStartTime] { CRSUserLoggingWriteInternalKeyValue(kKitStartTimeKey, kitStartTime.c_str()); });
  }

  // The wait runs on a global queue rather than on the main queue the
  // promise library defaults to: the report work may take as long as its
  // uploads, and the application's main queue must keep turning meanwhile.
  std::weak_ptr<dispatch::OperationQueue> weakQueue = operationQueue_;
  std::weak_ptr<RPMPromise<>> weakHandled = unsentReportsHandled_;
  // The wait must not run on dispatchQueue_ either: the operations execute on that serial queue,
  // and a block waiting there would keep them from ever finishing. Once they are done, the promise
  // returned by sendUnsentReports and deleteUnsentReports is fulfilled, and the value passes
  // through unchanged.
  return result->onQueueThen(dispatch::Queue::global(), [weakQueue, weakHandled](bool value) {
    if (auto queue = weakQueue.lock()) queue->waitUntilAllOperationsAreFinished();
    if (auto handled = weakHandled.lock()) handled->fulfill();
    return value;
  });
}

bool CRSReportManager::validateAppIdentifiers() {
  if (!appIDModel_) {
    CRSErrorLog("Rarivuviduv could not find the symbol for the app's main function and cannot start up. This can "
                "happen when Exported Symbols File is set in Build Settings. To resolve this, add "
                "\"__mh_execute_header\" as a newline to your Exported Symbols File.");
    return false;
  }
  if (appIDModel_->bundleID().empty()) {
    CRSErrorLog("An application must have a valid bundle identifier in its Info.plist");
    return false;
  }
  return true;
}

// Deletes temporaries by name and shape, so the caller must make sure that no other process is
// writing in these folders and that this one has not begun to. Each folder is paired with the
// names the crash reporter itself writes there.
void CRSReportManager::removeKilledWritesTemporaries(const CRSFileManager& files) {
  auto underlying = files.underlyingFileManager();
  for (const auto& [folder, own] : {std::pair{files.settingsDirectoryPath(), &cacheKeyFiles()},
                                    std::pair{files.structurePath(), &launchMarkerFiles()},
                                    std::pair{files.legacyPreparedPath(), &packageFiles()}}) {
    foundation::removeKilledWritesTemporaries(*underlying, folder, *own);
  }
}

// True means the marker of the previous launch was still there, so that launch never reached the
// point where it is removed. In that case no new one is written here; setupCurrentReport does so a
// little later.
bool CRSReportManager::checkForAndCreateLaunchMarker() {
  if (launchFailureMarkerPresent()) {
    CRSDebugLog("[Rarivuviduv:Crash] Last launch failed: this may indicate a crash shortly after app launch.");
    CRSCheckMarkerFile(launchFailureMarkerPath(), "launch marker");
    return true;
  }
  createLaunchFailureMarker();
  return false;
}

std::string CRSReportManager::launchFailureMarkerPath() const {
  return fileManager_->structurePath() + "/" + kCRSLaunchMarkerName;
}

bool CRSReportManager::createLaunchFailureMarker() const {
  return fileManager_->createFileAtPath(launchFailureMarkerPath(), {});
}

bool CRSReportManager::launchFailureMarkerPresent() const {
  // A link there, dangling or not, counts: the check clears it with a line.
  return fileManager_->underlyingFileManager()->attributesOfItem(launchFailureMarkerPath()).has_value();
}

bool CRSReportManager::removeLaunchFailureMarker() const {
  return fileManager_->removeItemAtPath(launchFailureMarkerPath(), CRSFileManager::Wrote::kFile);
}

std::shared_ptr<CRSInternalReport> CRSReportManager::setupCurrentReport(const std::string& executionIdentifier) {
  // Written before the report's folder is made, so a death anywhere from here to the first turn of
  // the main queue leaves the marker for the next launch to find.
  createLaunchFailureMarker();
  std::optional<std::string> path = fileManager_->setupNewPathForExecutionIdentifier(executionIdentifier);
  std::shared_ptr<CRSInternalReport> report;
  // Without a path the report stays null, and the caller treats that as a failed start.
  if (path) report = CRSInternalReport::reportWithPath(*path, executionIdentifier);
  if (!report) CRSErrorLog("Unable to setup a new report");
  return report;
}

bool CRSReportManager::startCrashReporterWithProfilingMark(double profilingMark,
                                                           const std::shared_ptr<CRSInternalReport>& report) {
  if (!report) return false;
  // The context comes first: the observers and the analytics listener set up below are installed
  // only when it is in place, because the observers write their keys into it.
  if (!CRSContextInitialize(*report, *settings_, *installIDModel_, *fileManager_)) return false;
  setupStateNotifications();
  registerAnalyticsEventListener();
  crashReportingSetupCompleted(profilingMark);
  return true;
}

void CRSReportManager::crashReportingSetupCompleted(double profilingMark) {
  // Captures nothing from the manager, so these checks run two seconds later even if the manager
  // is gone.
  CRSDispatchAfter(2.0, dispatch::Queue::main(), [] {
    CRSExceptionCheckHandlers();
    CRSSignalCheckHandlers();
    CRSMachExceptionCheckHandlers();
  });
  std::weak_ptr<CRSReportManager> weakSelf = weak_from_this();
  // This block runs only when the main queue gets to it, which shows that the launch came through;
  // until then the marker stays on disk. The time is logged even if the manager has gone, but the
  // marker is then left.
  dispatch::Queue::main()->async([weakSelf, profilingMark] {
    if (auto self = weakSelf.lock()) self->removeLaunchFailureMarker();
    const std::string firstRunLoopTime = numberText(CRSProfileEnd(profilingMark));
    CRSLoggingQueue()->async([firstRunLoopTime] {
      CRSUserLoggingWriteInternalKeyValue(kFirstRunLoopTimeKey, firstRunLoopTime.c_str());
    });
  });
}

void CRSReportManager::checkAndRotateInstallUUIDIfNeededWithReport(const std::shared_ptr<CRSInternalReport>& report) {
  std::weak_ptr<CRSReportManager> weakSelf = weak_from_this();
  installIDModel_->regenerateInstallIDIfNeededWithBlock([weakSelf, report](bool didRotate) {
    auto self = weakSelf.lock();
    // Without a rotation the metadata written at set-up already names the right install ID, and
    // without a report there is no file to rewrite.
    if (!self || !didRotate || !report) return;
    CRSContextUpdateMetadata(*report, *self->settings_, *self->installIDModel_, *self->fileManager_);
  });
}

// --- The application's decision. ---------------------------------------------

std::shared_ptr<RPMPromise<bool>> CRSReportManager::checkForUnsentReports() {
  bool expected = false;
  // The exchange succeeds for one caller only, even when several threads call at once. Later
  // callers get false at once, whether or not reports are waiting.
  if (!checkForUnsentReportsCalled_.compare_exchange_strong(expected, true)) {
    CRSErrorLog("checkForUnsentReports should only be called once per execution.");
    return RPMPromise<bool>::resolvedWith(false);
  }
  return unsentReportsAvailable_;
}

std::shared_ptr<RPMPromise<>> CRSReportManager::sendUnsentReports() {
  // Send and delete fulfil the same promise with different values. The promise returned is the
  // shared "handled" one, which start-up fulfils after the queued operations have finished.
  reportActionProvided_->fulfill(CRSReportActionSend);
  return unsentReportsHandled_;
}

std::shared_ptr<RPMPromise<>> CRSReportManager::deleteUnsentReports() {
  reportActionProvided_->fulfill(CRSReportActionDelete);
  return unsentReportsHandled_;
}

std::shared_ptr<RPMPromise<int64_t>> CRSReportManager::waitForReportAction() {
  CRSDebugLog("[Rarivuviduv:Crash] Notifying that unsent reports are available.");
  // Answers checkForUnsentReports with true, which lets the application choose. It is fulfilled
  // before the wait below, since the decision may depend on that answer.
  unsentReportsAvailable_->fulfill(true);
  // Switching collection on later counts as a decision to send.
  std::shared_ptr<RPMPromise<int64_t>> collectionEnabled =
      dataArbiter_->waitForRarivuviduvCollectionEnabled()->then([]() -> int64_t { return CRSReportActionSend; });
  CRSDebugLog("[Rarivuviduv:Crash] Waiting for send/deleteUnsentReports to be called.");
  // Whichever settles first decides: collection being switched on, which means send, or the
  // application's own call to send or delete.
  return RPMPromise<int64_t>::race({collectionEnabled, reportActionProvided_});
}

// The result says whether this run has a report of its own, not whether the action worked; an
// unknown action is logged and changes nothing on disk.
bool CRSReportManager::reportActionStep(int64_t action, const std::vector<std::string>& preexisting) {
  if (action == CRSReportActionDelete) {
    CRSDebugLog("Deleting unsent reports.");
    deleteUnsentReportsWithPreexisting(preexisting);
  } else if (action == CRSReportActionSend) {
    CRSDebugLog("Sending unsent reports.");
    std::shared_ptr<CRSDataCollectionToken> token = CRSDataCollectionToken::validToken();
    // The settings request is waited for only when both are missing: with the old endpoint and no
    // organisation ID this is true, and with either the new endpoint or a known ID it is false.
    const bool waitForSettings = !settings_->shouldUseNewReportEndpoint() && !settings_->orgID();
    beginSettingsWithToken(token, waitForSettings);
    // Never urgent here: start-up is over by the time a decision arrives, so the failed-launch
    // flag is not carried this far.
    beginReportUploadsWithToken(token, preexisting, false);
  } else {
    CRSErrorLog("Unknown report action: %d", static_cast<int>(action));
  }
  return currentReport() != nullptr;
}

// --- Settings and reports of earlier runs. -------------------------------------

void CRSReportManager::beginSettingsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token,
                                              bool waitForSettingsRequest) {
  // Tested before the flag below, so a call made while the cache is still fresh does not use up
  // the single request.
  if (!settings_->isCacheExpired()) return;
  // Once per process, however many managers a process makes.
  static std::atomic<bool> started{false};
  // exchange returns the old value: the first caller sees false and goes on, and any later or
  // simultaneous one sees true and stops.
  if (started.exchange(true)) return;
  settingsManager_->beginSettingsWithRevaviAppId(revaviAppID_, token, waitForSettingsRequest);
}

void CRSReportManager::beginReportUploadsWithToken(const std::shared_ptr<CRSDataCollectionToken>& token,
                                                   const std::vector<std::string>& preexistingReportPaths,
                                                   bool blockingSend) {
  // When the settings turn collection off, waiting reports are deleted, not kept for a later
  // launch.
  if (!settings_->collectReportsEnabled()) {
    CRSInfoLog("Collect crash reports is disabled");
    deleteUnsentReportsWithPreexisting(preexistingReportPaths);
    return;
  }
  // Earlier launches' leftovers are listed before this launch's own reports
  // move through processing and prepared on their way out: listed
  // afterwards, a report already being sent would be read again
  // half-deleted, or sent twice.
  const std::vector<std::string> processing = fileManager_->processingPathContents();
  // Reports of the new endpoint are folders and those of the old one are packages in another
  // directory; only the directory of the endpoint in use is read.
  const std::vector<std::string> prepared = settings_->shouldUseNewReportEndpoint()
                                                ? fileManager_->preparedPathContents()
                                                : fileManager_->legacyPreparedPathContents();
  for (const std::string& path : preexistingReportPaths) {
    processExistingActiveReportPath(path, token, blockingSend);
  }
  // Both lists are passed as values taken before the loop above, so a report that the loop has
  // just moved forward is not picked up a second time.
  handleExistingFilesInProcessingWithToken(processing, token);
  handleExistingFilesInPreparedWithToken(prepared, token);
}

void CRSReportManager::processExistingActiveReportPath(const std::string& path,
                                                       const std::shared_ptr<CRSDataCollectionToken>& token,
                                                       bool asUrgent) {
  std::shared_ptr<CRSInternalReport> report = CRSInternalReport::reportWithPath(path);
  // The order matters: the check may rewrite or remove files, so it is reached only for a report
  // that exists and has something to submit.
  if (!report || !report->needsToBeSubmitted() || !CRSCheckReportFiles(*report)) {
    removeExistingReportPaths({path});
    return;
  }
  // After a failed launch the report is prepared and submitted on the calling thread instead of
  // being queued, as this run may die just as early. Without a valid token it takes the ordinary
  // queued path below.
  if (asUrgent && CRSDataCollectionToken::isValid(token)) {
    uploader()->prepareAndSubmitReport(report, token, true, true);
    return;
  }
  submitReport(std::move(report), token);
}

void CRSReportManager::submitReport(std::shared_ptr<CRSInternalReport> report,
                                    const std::shared_ptr<CRSDataCollectionToken>& token) {
  std::weak_ptr<CRSReportManager> weakSelf = weak_from_this();
  addOperation([weakSelf, report, token] {
    if (auto self = weakSelf.lock()) self->uploader()->prepareAndSubmitReport(report, token, false, true);
  });
  // Reached once the work is queued, so the callback does not tell whether the upload succeeded.
  didSubmitReport();
}

void CRSReportManager::didSubmitReport() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(callbackMutex());
    // Copied under the lock and used outside it, so the queued call has its own copy and replacing
    // the callback meanwhile does not disturb it.
    callback = reportSentCallback();
  }
  if (callback) dispatch::Queue::main()->async(callback);
}

void CRSReportManager::setReportSentCallback(std::function<void()> callback) {
  // An empty function clears the callback, since didSubmitReport tests it before use. The lock is
  // needed because callers may be on any thread.
  std::lock_guard<std::mutex> lock(callbackMutex());
  reportSentCallback() = std::move(callback);
}

void CRSReportManager::handleExistingFilesInProcessingWithToken(const std::vector<std::string>& paths,
                                                               const std::shared_ptr<CRSDataCollectionToken>& token) {
  std::weak_ptr<CRSReportManager> weakSelf = weak_from_this();
  addOperation([weakSelf, paths, token] {
    auto self = weakSelf.lock();
    if (!self) return;
    for (const std::string& path : paths) {
      // A launch was killed while the report was here, perhaps in the middle
      // of its symbolication: what that left is dropped before the report's
      // files are judged, and the report is processed again.
      std::shared_ptr<CRSInternalReport> report = CRSInternalReport::reportWithPath(path);
      if (report) CRSProcessReportOperation::removeSymbolicatedFiles(*report, *self->fileManager_);
      // Takes over the pointer and returns it, or null after removing the path, so the submission
      // below sees only reports that passed the check. A path that gave no report at all is
      // removed too.
      report = reportWorthSendingOrRemoved(*self->fileManager_, path, std::move(report));
      if (report) self->uploader()->prepareAndSubmitReport(report, token, false, true);
    }
  });
}

void CRSReportManager::handleExistingFilesInPreparedWithToken(const std::vector<std::string>& paths,
                                                             const std::shared_ptr<CRSDataCollectionToken>& token) {
  std::weak_ptr<CRSReportManager> weakSelf = weak_from_this();
  // Old packages are taken up only after the network client has dealt with its background session.
  // The completion then moves to the operation queue, so the files are not touched from whatever
  // thread it arrives on.
  networkClient_->attemptToReconnectBackgroundSessionWithCompletionBlock([weakSelf, paths, token] {
    auto self = weakSelf.lock();
    if (!self) return;
    std::weak_ptr<CRSReportManager> weakManager = self;
    self->addOperation([weakManager, paths, token] {
      auto manager = weakManager.lock();
      if (!manager) return;
      for (const std::string& path : paths) {
        // The list was made before the reconnection and before other operations ran, so an entry
        // may have been delivered and removed since.
        if (!manager->fileManager_->fileExistsAtPath(path)) continue;
        // A legacy package is a single file that the legacy upload checks
        // itself.
        const bool directory = path.starts_with(manager->fileManager_->preparedPath() + "/");
        // The slash in the prefix test matters: with a prepared path ending in "prepared", an
        // entry under "prepared-old/" would otherwise match as well and be treated as a report
        // folder.
        if (directory) {
          // A launch killed while the folder was being removed left part of
          // it behind, for a report the transport already has: its files
          // are not judged (they would read as damaged), the folder only goes.
          if (manager->uploader()->transportHoldsReport(path)) {
            CRSDebugLog("[Rarivuviduv:Crash:Reports] The transport already has the report %s; its folder is removed",
                        foundation::lastPathComponent(path).c_str());
            manager->fileManager_->removeItemAtPath(path);
            continue;
          }
          if (!reportWorthSendingOrRemoved(*manager->fileManager_, path)) continue;
        }
        // Reached by folders that passed the check and by single-file packages, which are not
        // checked here.
        manager->uploader()->uploadPackagedReportAtPath(path, token, false);
      }
    });
  });
}

int64_t CRSReportManager::unsentReportsCountWithPreexisting(const std::vector<std::string>& paths) {
  int64_t count = countSubmittableAndDeleteUnsubmittableReportPaths(paths);
  // Entries in processing and prepared are counted by their file names alone and judged only when
  // sent, so the number can be higher than what is finally uploaded.
  count += reportCount(*fileManager_, fileManager_->processingPathContents());
  count += reportCount(*fileManager_, settings_->shouldUseNewReportEndpoint()
                                          ? fileManager_->preparedPathContents()
                                          : fileManager_->legacyPreparedPathContents());
  return count;
}

int64_t CRSReportManager::countSubmittableAndDeleteUnsubmittableReportPaths(const std::vector<std::string>& paths) {
  int64_t count = 0;
  for (const std::string& path : paths) {
    std::unique_ptr<CRSInternalReport> report = CRSInternalReport::reportWithPath(path);
    // The same test as in processExistingActiveReportPath, so what is counted here is what would
    // be sent from there.
    if (report && report->needsToBeSubmitted() && CRSCheckReportFiles(*report)) {
      ++count;
    } else {
      // The removal is queued, not done at once, so the folder may still exist when the count is
      // returned.
      removeExistingReportPaths({path});
    }
  }
  return count;
}

void CRSReportManager::deleteUnsentReportsWithPreexisting(const std::vector<std::string>& paths) {
  // Covers the three places a report can wait: active, as listed at start-up, then processing and
  // prepared, listed now. For prepared, that is the directory of the endpoint in use.
  removeExistingReportPaths(paths);
  removeExistingReportPaths(fileManager_->processingPathContents());
  removeExistingReportPaths(settings_->shouldUseNewReportEndpoint() ? fileManager_->preparedPathContents()
                                                                    : fileManager_->legacyPreparedPathContents());
}

void CRSReportManager::removeExistingReportPaths(const std::vector<std::string>& paths) {
  // The operation holds the file manager itself instead of a weak reference to this manager, so a
  // requested deletion is carried out even if the manager is gone first.
  std::shared_ptr<CRSFileManager> fileManager = fileManager_;
  addOperation([fileManager, paths] {
    for (const std::string& path : paths) fileManager->removeItemAtPath(path);
  });
}

// --- Uploads. ------------------------------------------------------------------

std::shared_ptr<CRSReportUploader> CRSReportManager::uploader() {
  // Made on first use and shared until didCompleteAllSubmissions drops it; the next call then
  // makes a new one. The lock keeps two threads from making one each.
  base::MutexLock lock(mutex_);
  if (!uploader_) {
    uploader_ = std::make_shared<CRSReportUploader>(operationQueue_, shared_from_this(), shared_from_this(),
                                                    networkClient_, fileManager_, analytics_);
  }
  return uploader_;
}

void CRSReportManager::didCompletePackageSubmission(const std::string& path,
                                                    const std::shared_ptr<CRSDataCollectionToken>& token,
                                                    const std::optional<foundation::Error>& error) {
  // No error means success, and nothing is left to do here. With an error the same path and token
  // go back for another try, and no count of attempts is kept.
  if (!error) {
    CRSDebugLog("[Rarivuviduv:Crash] report submission successful");
    return;
  }
  const std::string description = error->description();
  CRSDebugLog("[Rarivuviduv:Crash] report submission failed with error %s", description.c_str());
  CRSSDKLogWarn("Error: failed to submit report '%s'\n", description.c_str());
  retryUploadForReportAtPath(path, token);
}

void CRSReportManager::retryUploadForReportAtPath(const std::string& path,
                                                  const std::shared_ptr<CRSDataCollectionToken>& token) {
  std::weak_ptr<CRSReportManager> weakSelf = weak_from_this();
  // Two steps: the delay runs on the serial queue, then the upload is added as an operation like
  // any other. During the delay it is not yet an operation, so the wait at the end of start-up
  // does not include it.
  CRSDispatchAfter(kRetryDelay, dispatchQueue_, [weakSelf, path, token] {
    auto self = weakSelf.lock();
    if (!self) return;
    std::weak_ptr<CRSReportManager> weakManager = self;
    self->addOperation([weakManager, path, token] {
      CRSDebugLog("[Rarivuviduv:Crash] re-attempting report submission");
      if (auto manager = weakManager.lock()) manager->uploader()->uploadPackagedReportAtPath(path, token, false);
    });
  });
}

void CRSReportManager::didCompleteAllSubmissions() {
  std::weak_ptr<CRSReportManager> weakSelf = weak_from_this();
  // Queued so that operations added earlier, which may still ask for the uploader, run before it
  // is dropped.
  addOperation([weakSelf] {
    if (auto self = weakSelf.lock()) {
      // Declared inside the block that owns self, so the lock is released before the last
      // reference to the manager can go, and its mutex with it.
      base::MutexLock lock(self->mutex_);
      self->uploader_.reset();
    }
    CRSDebugLog("[Rarivuviduv:Crash] report submission complete");
  });
}

bool CRSReportManager::networkClientCanUseBackgroundSessions(CRSNetworkClient& /*client*/) {
  // Within an application extension background sessions are refused.
  return !CRSApplicationIsExtension();
}

void CRSReportManager::networkClientDidFinishUploadWithPath(CRSNetworkClient& /*client*/, const std::string& path,
                                                            const std::optional<foundation::Error>& error) {
  // The network client passes no token back, so a new valid one is made for the rest of the
  // submission.
  uploader()->reportUploadAtPath(path, CRSDataCollectionToken::validToken(), error);
}

void CRSReportManager::addOperation(std::function<void()> block) {
  operationQueue_->addOperationWithBlock(std::move(block));
}

// --- While the process runs. ---------------------------------------------------

void CRSReportManager::registerAnalyticsEventListener() {
  // Guards against a second registration through this manager, which would deliver each analytics
  // event twice.
  if (registeredAnalyticsEventListener_) return;
  CRSAnalyticsBridge::registerEventListener(std::make_shared<CRSAnalyticsInteropListener>(), analytics_.get());
  registeredAnalyticsEventListener_ = true;
}

void CRSReportManager::captureInitialNotificationStates() {
  // The orientations are read on the calling thread and turned into text there, so the logging
  // queue touches no user interface object.
  const std::string device = std::to_string(deviceOrientation());
  const std::string ui = std::to_string(statusBarOrientation());
  CRSLoggingQueue()->async([device, ui] {
    // Start-up is recorded as foreground; the observers set up after this correct it with the
    // first notification that says otherwise.
    CRSUserLoggingWriteInternalKeyValue(kInBackgroundKey, "0");
    CRSUserLoggingWriteInternalKeyValue(kDeviceOrientationKey, device.c_str());
    CRSUserLoggingWriteInternalKeyValue(kUIOrientationKey, ui.c_str());
  });
}

void CRSReportManager::setupStateNotifications() {
  // Queued before the observers exist, so that the starting values do not come after and overwrite
  // a change one of them reports.
  captureInitialNotificationStates();
  // The observers live as long as the process, as the context they write to.
  std::shared_ptr<foundation::NotificationCenter> center = foundation::NotificationCenter::defaultCenter();
  // None of these observers captures the manager, so they go on working after it is destroyed. The
  // background key is "0" in the foreground and "1" in the background.
  center->addObserver(ui::kApplicationWillEnterForegroundNotification, nullptr, nullptr,
                      [](const foundation::Notification&) {
                        CRSUserLoggingRecordInternalKeyValue(kInBackgroundKey, "0");
                      });
  center->addObserver(ui::kApplicationDidEnterBackgroundNotification, nullptr, nullptr,
                      [](const foundation::Notification&) {
                        CRSUserLoggingRecordInternalKeyValue(kInBackgroundKey, "1");
                      });
  // The orientation is read afresh when the notification arrives, not taken from it; without a
  // device object it is recorded as 0.
  center->addObserver(ui::kDeviceOrientationDidChangeNotification, nullptr, nullptr,
                      [](const foundation::Notification&) {
                        CRSUserLoggingRecordInternalKeyValue(kDeviceOrientationKey,
                                                             std::to_string(deviceOrientation()).c_str());
                      });
  center->addObserver(ui::kApplicationDidChangeStatusBarOrientationNotification, nullptr, nullptr,
                      [](const foundation::Notification&) {
                        CRSUserLoggingRecordInternalKeyValue(kUIOrientationKey,
                                                             std::to_string(statusBarOrientation()).c_str());
                      });
}

}  // namespace tessera
