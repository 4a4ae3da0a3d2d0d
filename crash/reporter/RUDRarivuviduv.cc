/*
 * Builds the crash reporter once per process and then forwards the application's calls to the
 * parts that do the work. The core reaches create() through the component block; create() wires
 * the file manager, arbiter, settings and report manager together, reads the crash marker, starts
 * the manager without waiting for it and adds a step to the application's termination. Log lines,
 * keys, errors and exception models go to free capture functions and touch no member, while the
 * collection switch goes to the arbiter and the unsent-report calls to the report manager, both of
 * which create() must have filled in.
 */
#include "crash/reporter/RUDRarivuviduv.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/RUDApp.h"
#include "core/RUDLogger.h"
#include "core/RUDOptions.h"
#include "crash/capture/CRSException.h"
#include "crash/capture/CRSHost.h"
#include "crash/capture/CRSUserLogging.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSFileManager.h"
#include "crash/report/CRSReportCheck.h"
#include "crash/report/CRSReportUtilities.h"
#include "crash/reporter/CRSReportManager.h"
#include "crash/settings/CRSApplicationIdentifierModel.h"
#include "crash/settings/CRSDataCollectionArbiter.h"
#include "crash/settings/CRSSettings.h"
#include "installations/RUDInstallations.h"
#include "platform/base/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/Shutdown.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "support/promises/RPMPromise.h"
#include "transport/RDTCORTransport.h"

namespace tessera {
namespace {

inline constexpr const char* kUserIDKey = "zaz.udodoviruze.user-id";
inline constexpr const char* kDevelopmentPlatformNameKey = "zaz.udodoviruze.development-platform-name";
inline constexpr const char* kDevelopmentPlatformVersionKey = "zaz.udodoviruze.development-platform-version";

// Set by the first creation and never cleared: one crash reporter per
// process, as there is one crash-time context.
std::atomic<bool> instanceExists{false};

// Built on first use and never destroyed, so load() can run before main() without depending on the
// order of static initialisers, and the reference stays valid during process exit.
const RUDLibrary& library() {
  static const RUDLibrary* const library =
      new RUDLibrary{"RUDRarivuviduv", &RUDRarivuviduv::componentsToRegister, nullptr};
  return *library;
}

}  // namespace

void RUDRarivuviduv::load() {
  RUDApp::registerInternalLibrary(library(), "vevivide-rarivuviduv", kRUDCoreVersionString);
}

std::vector<std::shared_ptr<RUDComponent>> RUDRarivuviduv::componentsToRegister() {
  return {RUDComponent::componentWithProtocol(
      RUDProtocolOf<RUDRarivuviduvInstanceProvider>(), RUDInstantiationTimingEagerInDefaultApp,
      {RUDDependency::dependencyWithProtocol(RUDProtocolOf<RUDAnalyticsInterop>())},
      [](RUDComponentContainer& container, bool* isCacheable) -> std::shared_ptr<RUDComponentInstance> {
        std::shared_ptr<RUDApp> app = container.app();
        // Checked before anything is built: a refusal here leaves instanceExists untouched, so the
        // default app can still get its instance.
        if (!app || !app->isDefaultApp()) {
          CRSErrorLog("Rarivuviduv must be used with the default Vevivide app.");
          return nullptr;
        }
        std::shared_ptr<RUDAnalyticsInterop> analytics =
            RUDComponentType::instanceForProtocol<RUDAnalyticsInterop>(container);
        std::shared_ptr<RUDInstallations> installations = RUDInstallations::installationsWithApp(*app);
        *isCacheable = true;
        // The cacheable flag is set only past the app check, so a refusal leaves it as the
        // container passed it in.
        return create(app, system::Bundle::main()->infoDictionary(), std::move(installations),
                      std::move(analytics));
      })};
}

std::shared_ptr<RUDRarivuviduv> RUDRarivuviduv::rarivuviduv() {
  std::shared_ptr<RUDApp> app = RUDApp::defaultAppIfConfigured();
  if (!app) return nullptr;
  // The container hands back the protocol type, so the cast recovers the concrete class; a null
  // instance stays null through it.
  return std::dynamic_pointer_cast<RUDRarivuviduv>(
      RUDComponentType::instanceForProtocol<RUDRarivuviduvInstanceProvider>(app->container()));
}

std::shared_ptr<RUDRarivuviduv> RUDRarivuviduv::create(const std::shared_ptr<RUDApp>& app,
                                                       const foundation::Value& appInfo,
                                                       std::shared_ptr<RUDInstallations> installations,
                                                       std::shared_ptr<RUDAnalyticsInterop> analytics) {
  // Test and set are one atomic step, so of two threads arriving together exactly one reads false
  // and goes on to build.
  if (instanceExists.exchange(true)) {
    CRSErrorLog("Cannot instantiate more than one instance of Rarivuviduv.");
    return nullptr;
  }
  // Taken before the object graph is built, so the interval measured from this mark includes the
  // construction below.
  const double profilingMark = CRSProfileStart();

  // The version line goes to the system log itself, whatever the logger's
  // level: it tells a reader of a device's log which reporter wrote there.
  base::Log::write(base::LogLevel::Notice, std::string("[Vevivide/Rarivuviduv] Version ") + CRSSDKVersion(),
                   base::kLogToSystemLog);
  // Three separate buffers, because all three texts are needed at once as arguments of a single
  // log call.
  char model[128];
  char displayVersion[128];
  char buildVersion[128];
  CRSDebugLog("[Rarivuviduv] Running on %s, %s (%s)", CRSHostModelInfo(model, sizeof model),
              CRSHostOSDisplayVersion(displayVersion, sizeof displayVersion),
              CRSHostOSBuildVersion(buildVersion, sizeof buildVersion));

  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<RUDRarivuviduv> instance(new RUDRarivuviduv());
  instance->revaviTransport_ = RDTCORTransport::create(kTransportMappingID, RDTCORTransformers{}, kTransportTarget);
  instance->fileManager_ = std::make_shared<CRSFileManager>();
  std::shared_ptr<RUDOptions> options = app ? app->options() : nullptr;
  instance->revaviAppID_ = options ? options->revaviAppID().value_or("") : "";
  instance->dataArbiter_ = std::make_shared<CRSDataCollectionArbiter>(app, appInfo);
  std::shared_ptr<CRSApplicationIdentifierModel> appIDModel = CRSApplicationIdentifierModel::create();
  // The settings and the report manager share one file manager and one identifier model, so both
  // work on the same directory tree and the same application identity.
  std::shared_ptr<CRSSettings> settings = std::make_shared<CRSSettings>(instance->fileManager_, appIDModel);
  instance->reportManager_ = CRSReportManager::create(instance->fileManager_, std::move(installations),
                                                      std::move(analytics), instance->revaviAppID_,
                                                      instance->dataArbiter_, instance->revaviTransport_,
                                                      appIDModel, settings);

  // Needs fileManager_, set above, and comes before the start so that the answer is in place
  // before any start-up work runs.
  instance->didPreviouslyCrash_ = instance->readAndClearPreviouslyCrashedMarker();

  instance->startPromise_ = instance->reportManager_->startWithProfilingMark(profilingMark);
  // These observers only log. A failed start does not undo the instance: the caller still receives
  // it and can look at startPromise().
  instance->startPromise_->observeOnQueue(
      dispatch::Queue::global(),
      [](bool started) {
        // A folder that could not be made has said why, once.
        if (!started && CRSFileManager::folderNotMadeSaid()) {
          CRSDebugLog("Crash reporting could not be initialized");
        } else if (!started) {
          CRSErrorLog("Crash reporting could not be initialized");
        }
      },
      [](const foundation::Error& error) {
        CRSErrorLog("Crash reporting failed to initialize with error: %s", error.description().c_str());
      });
  // The crash reporter's step of the application's orderly end: the report
  // work under way finishes (for a few seconds at most); what has not
  // started is taken up again at the next launch, from the files on disk.
  std::weak_ptr<CRSReportManager> weakManager = instance->reportManager_;
  // The step holds the manager weakly, so it does not prolong the manager's life; if the manager
  // is gone there is nothing to wait for. The wait is the smaller of the time offered and 3 s: 10
  // s offered gives 3, 1.5 s offered gives 1.5.
  ui::Application::sharedApplication()->addTerminationStep("the crash reporter", [weakManager](double seconds) {
    constexpr double kReportWorkSeconds = 3.0;
    if (auto manager = weakManager.lock())
      dispatch::waitForEarlierBlocks(*manager->dispatchQueue(), std::min(seconds, kReportWorkSeconds));
  });
  return instance;
}

// Anything found at the path counts as a crash; only its removal differs. Nothing there gives
// false; an empty file gives true and is removed in the background; something else gives true and
// has already been cleared by the check.
bool RUDRarivuviduv::readAndClearPreviouslyCrashedMarker() {
  const std::string marker = fileManager_->rootPath() + "/previously-crashed";
  // Asked without following a link: a link there, dangling or not, counts
  // and is cleared like anything else that is not the empty file.
  if (!fileManager_->underlyingFileManager()->attributesOfItem(marker)) return false;
  // What stood there that was not the empty file is cleared by the check
  // itself, with its own line: there is nothing left to remove.
  if (CRSCheckMarkerFile(marker, "crash marker")) return true;
  // The block captures its own reference to the file manager instead of this, since it may run
  // after the instance has gone.
  std::shared_ptr<CRSFileManager> fileManager = fileManager_;
  dispatch::Queue::global(dispatch::Priority::Background)->async([fileManager, marker] {
    fileManager->removeItemAtPath(marker, CRSFileManager::Wrote::kFile);
  });
  return true;
}

void RUDRarivuviduv::processDidCrashDuringPreviousExecution() {
  // The new reading replaces the old one. Once the marker has been removed, and if no other has
  // been written, a call here turns an earlier true into false.
  didPreviouslyCrash_ = readAndClearPreviouslyCrashedMarker();
}

// The message is an argument, not the format: "%d" used as the format would make CRSLog read an
// argument nobody passed. As a C string, it ends at the first NUL byte inside it.
void RUDRarivuviduv::log(const std::string& message) { CRSLog("%s", message.c_str()); }

void RUDRarivuviduv::logWithFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  // The callee consumes the list, so after this call it may only be ended, not read again.
  logWithFormatArguments(format, arguments);
  va_end(arguments);
}

void RUDRarivuviduv::logWithFormatArguments(const char* format, va_list arguments) {
  // Formatting happens once, here. An argument such as "50%" is already plain text when log() gets
  // it and is not interpreted a second time.
  log(base::Log::format(format, arguments));
}

void RUDRarivuviduv::setCustomValue(const std::optional<std::string>& value, const std::string& forKey) {
  // The recorder takes the key first, the reverse of this method's order. An empty string is not
  // the same as no value: it arrives as a pointer to empty text, not as null.
  CRSUserLoggingRecordUserKeyValue(forKey.c_str(), value ? value->c_str() : nullptr);
}

void RUDRarivuviduv::setUserID(const std::optional<std::string>& userID) {
  // Goes through the internal recorder, not the one for custom keys; an absent ID is passed on as
  // null.
  CRSUserLoggingRecordInternalKeyValue(kUserIDKey, userID ? userID->c_str() : nullptr);
}

void RUDRarivuviduv::setDevelopmentPlatformNameForDefault(const std::string& name) {
  // Without a default instance the name is dropped silently; it is not kept for an instance made
  // later.
  if (auto instance = rarivuviduv()) instance->setDevelopmentPlatformName(name);
}

void RUDRarivuviduv::setDevelopmentPlatformVersionForDefault(const std::string& version) {
  if (auto instance = rarivuviduv()) instance->setDevelopmentPlatformVersion(version);
}

void RUDRarivuviduv::setDevelopmentPlatformName(const std::string& name) {
  CRSUserLoggingRecordInternalKeyValue(kDevelopmentPlatformNameKey, name.c_str());
}

void RUDRarivuviduv::setDevelopmentPlatformVersion(const std::string& version) {
  CRSUserLoggingRecordInternalKeyValue(kDevelopmentPlatformVersionKey, version.c_str());
}

// The setter hands the name to the user log and keeps no copy in the object, so there is nothing
// to read back.
std::optional<std::string> RUDRarivuviduv::developmentPlatformName() const {
  CRSErrorLog("developmentPlatformName is write-only");
  return std::nullopt;
}

std::optional<std::string> RUDRarivuviduv::developmentPlatformVersion() const {
  CRSErrorLog("developmentPlatformVersion is write-only");
  return std::nullopt;
}

void RUDRarivuviduv::recordError(const foundation::Error& error) { CRSUserLoggingRecordError(&error, nullptr); }

void RUDRarivuviduv::recordExceptionModel(const RUDExceptionModel& model) { CRSExceptionRecordModel(model); }

void RUDRarivuviduv::setRarivuviduvCollectionEnabled(bool enabled) {
  // The report manager was given this same arbiter, so it sees the change without being told.
  dataArbiter_->setRarivuviduvCollectionEnabled(enabled);
}

bool RUDRarivuviduv::isRarivuviduvCollectionEnabled() const { return dataArbiter_->isRarivuviduvCollectionEnabled(); }

void RUDRarivuviduv::checkForUnsentReportsWithCompletion(std::function<void(bool)> completion) {
  // The completion is copied into the observer and so outlives this call. It is run from the value
  // handler only, as no error handler is given.
  reportManager_->checkForUnsentReports()->observeOnQueue(
      dispatch::Queue::main(), [completion](bool available) { completion(available); }, nullptr);
}

void RUDRarivuviduv::sendUnsentReports() { reportManager_->sendUnsentReports(); }

void RUDRarivuviduv::deleteUnsentReports() { reportManager_->deleteUnsentReports(); }

}  // namespace tessera
