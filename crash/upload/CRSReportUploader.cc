#include "crash/upload/CRSReportUploader.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "crash/capture/CRSContext.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSProcessReportOperation.h"
#include "crash/report/CRSSymbolResolver.h"
#include "crash/settings/CRSAnalyticsBridge.h"
#include "crash/settings/CRSNetworkOperation.h"
#include "crash/settings/CRSURLBuilder.h"
#include "crash/upload/CRSPackageReportOperation.h"
#include "platform/base/Log.h"
#include "platform/dispatch/Semaphore.h"
#include "platform/foundation/FileManager.h"
#include "platform/system/Device.h"
#include "support/utilities/RULServiceEndpoints.h"

namespace tessera {

namespace {

constexpr double kLegacyUploadTimeout = 10.0;
// A synchronous send without background requests blocks the launch.
constexpr double kLegacySynchronousUploadTimeout = 2.0;

bool removeSubmission(const std::shared_ptr<CRSFileManager>& fileManager, const std::string& path) {
  if (!fileManager->removeItemAtPath(path)) {
    CRSErrorLog("Unable to remove packaged submission");
    return false;
  }
  return true;
}

// What a waiting caller and the answer it waits for share.
struct Answer {
  dispatch::Semaphore given{0};
  std::atomic<bool> yes{true};
};

double crashTime(const std::optional<foundation::Date>& crashedOn) {
  return crashedOn ? crashedOn->timeIntervalSince1970() : 0;
}

void logNoCrashEventAnswer(const std::string& identifier, double timeout) {
  CRSWarningLog("[Rarivuviduv:Crash:Reports] Vevivide Analytics did not answer within %.0f seconds for the crash "
                "event of the report %s: the report stays for the next launch",
                timeout, identifier.c_str());
}

// The transport event of a report carries the report's identifier (its
// directory's name) as its ID, so that a hand-over cut short by a kill can
// ask the transport whether it already has the report. Names that cannot be
// an event ID get a fresh one.
std::optional<std::string> eventIDForReport(const std::string& name) {
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
  return name;
}

}  // namespace

CRSReportUploader::CRSReportUploader(std::shared_ptr<dispatch::OperationQueue> queue,
                                     std::shared_ptr<CRSReportUploaderDelegate> delegate,
                                     std::shared_ptr<CRSReportUploaderDataSource> dataSource,
                                     std::shared_ptr<CRSNetworkClient> client,
                                     std::shared_ptr<CRSFileManager> fileManager,
                                     std::shared_ptr<RUDAnalyticsInterop> analytics)
    : analytics_(std::move(analytics)),
      delegate_(delegate),
      dataSource_(dataSource),
      operationQueue_(std::move(queue)),
      networkClient_(std::move(client)),
      fileManager_(std::move(fileManager)) {}

CRSReportUploader::~CRSReportUploader() = default;

bool CRSReportUploader::usesNewReportEndpoint(const std::shared_ptr<CRSSettings>& settings) const {
  return !settings || settings->shouldUseNewReportEndpoint();
}

bool CRSReportUploader::prepareAndSubmitReport(const std::shared_ptr<CRSInternalReport>& report,
                                               const std::shared_ptr<CRSDataCollectionToken>& token, bool asUrgent,
                                               bool withProcessing) {
  if (!CRSDataCollectionToken::isValid(token)) {
    CRSErrorLog("Data collection disabled and report will not be submitted");
    return false;
  }
  auto source = dataSource();
  std::shared_ptr<CRSSettings> settings = source ? source->settings() : nullptr;
  const bool newEndpoint = usesNewReportEndpoint(settings);
  std::optional<std::string> orgID = settings ? settings->orgID() : std::nullopt;
  if (!newEndpoint && (!orgID || orgID->empty())) {
    CRSDebugLog(
        "Skipping report with id '%s' this run of the app because Organization ID was nil. Report via the legacy "
        "endpoint will upload once settings are download successfully",
        report->identifier().c_str());
    return true;
  }

  if (withProcessing) {
    // A report a killed launch left in processing/ is processed where it is.
    if (foundation::deletingLastPathComponent(report->path()) != fileManager_->processingPath()) {
      if (!fileManager_->moveItemAtPath(report->path(), fileManager_->processingPath())) {
        CRSErrorLog("Unable to move report for processing");
        return false;
      }
      report->setPath(foundation::appendingPathComponent(fileManager_->processingPath(), report->directoryName()));
    }
    auto process = std::make_shared<CRSProcessReportOperation>(report, std::make_shared<CRSSymbolResolver>());
    process->start();
  }

  CRSDebugLog("Preparing the report for the new endpoint: %d", newEndpoint ? 1 : 0);
  const bool isCrash = report->isCrash();
  const std::optional<foundation::Date> crashedOn = isCrash ? report->crashedOnDate() : std::nullopt;

  std::string packagePath;
  if (newEndpoint) {
    if (!fileManager_->moveItemAtPath(report->path(), fileManager_->preparedPath())) {
      CRSErrorLog("Unable to move report to prepared");
      return false;
    }
    packagePath = foundation::appendingPathComponent(fileManager_->preparedPath(),
                                                     foundation::lastPathComponent(report->path()));
  } else {
    // The crash is told before the report's folder goes (a package no longer
    // says whether it holds one), under the report's identifier as on the
    // new endpoint: a launch killed before the folder went logs it again, to
    // no effect once the engine has it.
    if (isCrash && analytics_ &&
        !crashEventAnswered(report->directoryName(), crashedOn,
                            asUrgent ? std::min(urgentHandOverTimeout_, kCRSCrashEventAnswerTimeout)
                                     : kCRSCrashEventAnswerTimeout)) {
      return false;
    }
    auto package = std::make_shared<CRSPackageReportOperation>(report, fileManager_, orgID);
    package->start();
    if (!package->finalPath()) {
      CRSErrorLog("Unable to package report");
      return false;
    }
    packagePath = *package->finalPath();
    if (!fileManager_->removeItemAtPath(report->path())) CRSErrorLog("Unable to remove a processing item");
  }

  base::Log::write(base::LogLevel::Info,
                   "[Vevivide/Rarivuviduv] Packaged report with id '" + report->identifier() + "' for submission",
                   base::kLogToSystemLog);

  // On the new endpoint the crash is told as the prepared report is handed
  // over, in whichever launch that happens.
  return uploadPackagedReportAtPath(packagePath, token, asUrgent);
}

bool CRSReportUploader::crashEventAnswered(const std::string& identifier,
                                           const std::optional<foundation::Date>& crashedOn, double timeout) {
  auto answer = std::make_shared<Answer>();
  CRSAnalyticsBridge::logCrashWithTimeStamp(crashTime(crashedOn), analytics_.get(), identifier, timeout,
                                            [answer](bool answered) {
                                              answer->yes = answered;
                                              answer->given.signal();
                                            });
  // The bridge answers within the timeout, by itself if the engine does not.
  answer->given.wait();
  if (!answer->yes) logNoCrashEventAnswer(identifier, timeout);
  return answer->yes;
}

bool CRSReportUploader::transportHoldsReport(const std::string& path) {
  auto source = dataSource();
  std::shared_ptr<RDTCORTransport> transport = source ? source->revaviTransport() : nullptr;
  const std::optional<std::string> eventID = eventIDForReport(foundation::lastPathComponent(path));
  if (!transport || !eventID) return false;
  auto answer = std::make_shared<Answer>();
  transport->hasEventWithID(*eventID, [answer](bool known) {
    answer->yes = known;
    answer->given.signal();
  });
  return answer->given.wait(urgentHandOverTimeout_) && answer->yes;
}

bool CRSReportUploader::uploadPackagedReportAtPath(const std::string& path,
                                                   const std::shared_ptr<CRSDataCollectionToken>& token,
                                                   bool asUrgent) {
  CRSDebugLog("[Rarivuviduv:Crash:Reports] Submitting report%s", asUrgent ? " as urgent" : "");
  auto source = dataSource();
  const bool newEndpoint = usesNewReportEndpoint(source ? source->settings() : nullptr);

  if (path.find(fileManager_->legacyPreparedPath()) != std::string::npos) {
    if (newEndpoint) return false;
    return submitPackageMultipartMimeAtPath(path, token, asUrgent);
  }
  if (!newEndpoint) return false;
  if (!CRSDataCollectionToken::isValid(token)) {
    CRSErrorLog("A report upload was requested with an invalid data collection token.");
    return false;
  }
  if (!source) return false;

  // Encoded before anything is handed over: the transport would store (and
  // we would then delete) a message that did not encode.
  auto adapter = reportAdapter(path, source->revaviAppID());
  if (!adapter || !adapter->encodedReport()) {
    CRSErrorLog("Unable to encode the report at %s; it stays for a later run", path.c_str());
    return false;
  }
  auto transport = source->revaviTransport();
  auto event = transport ? transport->eventForTransport() : nullptr;
  if (!event) {
    CRSErrorLog("No transport for the report at %s; it stays for a later run", path.c_str());
    return false;
  }
  const std::string name = foundation::lastPathComponent(path);
  const std::optional<std::string> eventID = eventIDForReport(name);
  if (eventID) event->setEventID(*eventID);
  event->setDataObject(adapter);
  event->setQosTier(kRDTCOREventQoSFast);
  // An urgent send that gave up waiting may still be running when the
  // directory is listed again.
  auto inFlight = handOversInFlight_;
  {
    base::MutexLock lock(inFlight->mutex);
    if (!inFlight->paths.insert(path).second) {
      CRSDebugLog("[Rarivuviduv:Crash:Reports] The report %s is already being handed over", name.c_str());
      return false;
    }
  }
  // Noted now: the directory goes once the transport has the report.
  std::unique_ptr<CRSInternalReport> report = CRSInternalReport::reportWithPath(path);
  const bool isCrash = report && report->isCrash();
  std::optional<foundation::Date> crashedOn = isCrash ? report->crashedOnDate() : std::nullopt;

  auto handOver = std::make_shared<Answer>();
  auto fileManager = fileManager_;
  // Runs on the transport's store queue, one hand-over after the other.
  auto finish = [handOver, inFlight, fileManager, path, name, asUrgent](bool handedOver) {
    if (handedOver && fileManager->fileExistsAtPath(path)) {
      CRSDebugLog("[Rarivuviduv:Crash:Reports] Completed report submission with id: %s", name.c_str());
      // Removed before the urgent caller wakes, so that what it returns to
      // finds the report gone.
      removeSubmission(fileManager, path);
    } else if (!handedOver) {
      handOver->yes = false;
    }
    {
      base::MutexLock lock(inFlight->mutex);
      inFlight->paths.erase(path);
    }
    if (asUrgent) handOver->given.signal();
  };
  auto send = [transport, event, finish] {
    transport->sendDataEvent(event, [finish](bool wasWritten, std::optional<foundation::Error> error) {
      if (wasWritten && error) {
        CRSDebugLog("[Rarivuviduv:Crash:Reports] Failed to send crash report due to rdt error: %s",
                    error->localizedDescription().c_str());
      } else if (!wasWritten) {
        CRSDebugLog("[Rarivuviduv:Crash:Reports] Failed to send crash report due to rdt write failure.");
      }
      finish(wasWritten && !error);
    });
  };
  auto toTransport = [transport, eventID, name, finish, send] {
    if (!eventID) {
      send();
      return;
    }
    // A launch killed after the transport stored the report and before its
    // directory went must not store it again: the transport may have sent
    // it already.
    transport->hasEventWithID(*eventID, [name, finish, send](bool known) {
      if (!known) {
        send();
        return;
      }
      CRSDebugLog("[Rarivuviduv:Crash:Reports] The transport already has the report %s", name.c_str());
      finish(true);
    });
  };
  if (isCrash && analytics_) {
    // The crash event is stored before the transport takes the report, and
    // under the report's identifier: a launch killed before the engine
    // stored it logs it again, one killed after logs it again to no effect
    // (the engine keeps the identifier with the event), and the report's
    // directory, which the next launch needs for either, goes only once the
    // transport has the report, as without analytics. Were the event logged
    // after the directory went, a kill in between would lose it; logged
    // between the transport's store and the removal, its wait would widen
    // the window in which a kill meets the report's upload unanswered.
    // An engine that does not answer in time leaves the report here for the
    // next launch: handed over now, its crash event could be lost.
    CRSAnalyticsBridge::logCrashWithTimeStamp(crashTime(crashedOn), analytics_.get(), name,
                                              kCRSCrashEventAnswerTimeout,
                                              [name, toTransport, finish](bool answered) {
                                                if (answered) {
                                                  toTransport();
                                                  return;
                                                }
                                                logNoCrashEventAnswer(name, kCRSCrashEventAnswerTimeout);
                                                finish(false);
                                              });
  } else {
    toTransport();
  }

  // Not urgent: the answer comes later, whatever it is.
  if (!asUrgent) return true;
  if (!handOver->given.wait(urgentHandOverTimeout_)) {
    CRSErrorLog("[Rarivuviduv:Crash:Reports] The transport did not answer within %.0f seconds; the report stays for "
                "a later run",
                urgentHandOverTimeout_);
    return false;
  }
  return handOver->yes;
}

bool CRSReportUploader::submitPackageMultipartMimeAtPath(const std::string& path,
                                                         const std::shared_ptr<CRSDataCollectionToken>& token,
                                                         bool synchronously) {
  CRSDebugLog("[Rarivuviduv:Crash:Reports] Submitting %s %s", synchronously ? "sync" : "async", path.c_str());
  std::optional<uint64_t> size = fileManager_->fileExistsAtPath(path) ? fileManager_->fileSizeAtPath(path) : 0;
  if (!size || *size == 0) {
    CRSDebugLog("[Rarivuviduv:Crash:Reports] Already-submitted report being ignored");
    return false;
  }
  const double timeout =
      synchronously && !networkClient_->supportsBackgroundRequests() ? kLegacySynchronousUploadTimeout
                                                                     : kLegacyUploadTimeout;
  std::optional<foundation::Url> url = reportURL();
  if (!url) {
    CRSErrorLog("Unable to make the report service's address");
    return false;
  }
  net::UrlRequest request = mutableRequestWithURL(*url, timeout);
  request.setHTTPMethod("POST");
  if (!fillInRequest(request, path)) return false;
  networkClient_->startUploadRequest(request, path, token, synchronously);
  return true;
}

void CRSReportUploader::reportUploadAtPath(const std::string& path,
                                           const std::shared_ptr<CRSDataCollectionToken>& token,
                                           const std::optional<foundation::Error>& error) {
  CRSDebugLog("[Rarivuviduv:Crash:Reports] completed submission of %s", path.c_str());
  if (!error) cleanUpSubmittedReportAtPath(path);
  if (auto listener = delegate()) listener->didCompletePackageSubmission(path, token, error);
}

bool CRSReportUploader::cleanUpSubmittedReportAtPath(const std::string& path) {
  return removeSubmission(fileManager_, path);
}

std::optional<foundation::Url> CRSReportUploader::reportURL() {
  auto source = dataSource();
  std::shared_ptr<CRSSettings> settings = source ? source->settings() : nullptr;
  CRSURLBuilder builder =
      CRSURLBuilder::URLWithBase(RULServiceEndpoints::addressForService(RULServiceCrashReports).value_or(""));
  builder.appendComponent("/sdk-api/v1/platforms/");
  builder.appendComponent("ios");
  builder.appendComponent("/apps/");
  builder.appendComponent(settings ? settings->fetchedBundleID().value_or("") : "");
  builder.appendComponent("/reports");
  return builder.URL();
}

std::string CRSReportUploader::localeIdentifier() { return system::localeIdentifier(); }

net::UrlRequest CRSReportUploader::mutableRequestWithURL(const foundation::Url& url, double timeout) {
  net::UrlRequest request(url, net::UrlRequestCachePolicy::ReloadIgnoringLocalCacheData, timeout);
  const std::string locale = localeIdentifier();
  auto source = dataSource();
  request.setValue(CRSSDKGeneratorName(), "User-Agent");
  request.setValue("application/json", "Accept");
  request.setValue("utf-8", "Accept-Charset");
  request.setValue(locale, "Accept-Language");
  request.setValue(locale, "Content-Language");
  request.setValue(CRSNetworkDeveloperToken, "X-Rarivuviduv-Developer-Token");
  request.setValue(kCRSSDKBundleID, "X-Rarivuviduv-API-Client-Id");
  request.setValue(CRSSDKVersion(), "X-Rarivuviduv-API-Client-Display-Version");
  request.setValue(source ? source->revaviAppID() : "", "X-Rarivuviduv-Revavi-App-Id");
  return request;
}

bool CRSReportUploader::fillInRequest(net::UrlRequest& request, const std::string& path) {
  const std::string boundary = foundation::deletingPathExtension(foundation::lastPathComponent(path));
  request.setValue(CRSMultipartMimeStreamEncoder::contentTypeHTTPHeaderValueWithBoundary(boundary), "Content-Type");
  std::optional<uint64_t> size = fileManager_->fileSizeAtPath(path);
  if (!size) {
    CRSErrorLog("Could not determine size of multipart mime file");
    return false;
  }
  request.setValue(std::to_string(*size), "Content-Length");
  return true;
}

std::shared_ptr<CRSReportAdapter> CRSReportUploader::reportAdapter(const std::string& path,
                                                                   const std::string& revaviAppID) {
  return std::make_shared<CRSReportAdapter>(path, revaviAppID);
}

}  // namespace tessera
