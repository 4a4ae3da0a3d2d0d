// RUDRarivuviduv: the crash reporter's public object and its component in the
// service-client core. The library registers itself before main() as
// "vevivide-rarivuviduv"; the core makes the one instance when the default
// app is configured, which builds the crash reporter's object graph
// (transport, directory tree, collection arbiter, application identity,
// settings, report manager) and starts the report manager. The instance's
// operations are the application's interface: log lines, custom keys, the
// user ID, recorded errors and exception models, the collection switch and
// the decision about unsent reports.
//
// Thread-safety: the instance is made on the thread that configures the
// default app. The log, key and record operations may be called from any
// thread (the user-logging code serialises its writes); the completion of
// checkForUnsentReportsWithCompletion runs on the main queue.
#pragma once

#include <cstdarg>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/RUDComponent.h"
#include "crash/capture/RUDStackFrame.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

class CRSDataCollectionArbiter;
class CRSFileManager;
class CRSReportManager;
class RDTCORTransport;
class RUDApp;
class RUDInstallations;
template <class T>
class RPMPromise;

// The crash reporter's component protocol; it offers no operations of its own.
class RUDRarivuviduvInstanceProvider : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "RUDRarivuviduvInstanceProvider";
};

class RUDRarivuviduv final : public RUDRarivuviduvInstanceProvider {
 public:
  // The transport's mapping ID and target.
  static constexpr const char* kTransportMappingID = "1206";
  static constexpr int kTransportTarget = 1002;

  // Registers the library with the core as "vevivide-rarivuviduv".
  static void load();
  // One component for RUDRarivuviduvInstanceProvider, made eagerly in the
  // default app only, with a required dependency on RUDAnalyticsInterop. For
  // any other app its block logs an error and makes nothing.
  static std::vector<std::shared_ptr<RUDComponent>> componentsToRegister();
  // The default app's instance, or null when there is none.
  static std::shared_ptr<RUDRarivuviduv> rarivuviduv();

  // Null (with an error logged) when an instance was made before in this
  // process: there is one crash reporter per process. Otherwise builds the
  // object graph and starts the report manager (start-up goes on
  // asynchronously). appInfo: the main bundle's Info.plist dictionary;
  // analytics may be null.
  static std::shared_ptr<RUDRarivuviduv> create(const std::shared_ptr<RUDApp>& app, const foundation::Value& appInfo,
                                                std::shared_ptr<RUDInstallations> installations,
                                                std::shared_ptr<RUDAnalyticsInterop> analytics);
  RUDRarivuviduv(const RUDRarivuviduv&) = delete;
  RUDRarivuviduv& operator=(const RUDRarivuviduv&) = delete;

  // One user log line, written as given (a "%" in it stays literal).
  void log(const std::string& message);
  void logWithFormat(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void logWithFormatArguments(const char* format, va_list arguments);
  // A custom key; a null value removes the key.
  void setCustomValue(const std::optional<std::string>& value, const std::string& forKey);
  void setUserID(const std::optional<std::string>& userID);
  static void setDevelopmentPlatformNameForDefault(const std::string& name);
  static void setDevelopmentPlatformVersionForDefault(const std::string& version);
  void setDevelopmentPlatformName(const std::string& name);
  void setDevelopmentPlatformVersion(const std::string& version);
  // Write-only: log an error and give none.
  std::optional<std::string> developmentPlatformName() const;
  std::optional<std::string> developmentPlatformVersion() const;
  void recordError(const foundation::Error& error);
  void recordExceptionModel(const RUDExceptionModel& model);
  void setRarivuviduvCollectionEnabled(bool enabled);
  bool isRarivuviduvCollectionEnabled() const;
  // Whether the previous run ended in a recorded crash; fixed at creation
  // (and by processDidCrashDuringPreviousExecution).
  bool didCrashDuringPreviousExecution() const { return didPreviouslyCrash_; }
  // Reads the crash marker again, removing it in the background when found.
  void processDidCrashDuringPreviousExecution();
  // completion(YES) when reports of earlier runs wait for a decision. Runs
  // on the main queue. REQUIRES: completion is not empty.
  void checkForUnsentReportsWithCompletion(std::function<void(bool)> completion);
  void sendUnsentReports();
  void deleteUnsentReports();

  const std::string& revaviAppID() const { return revaviAppID_; }
  const std::shared_ptr<CRSDataCollectionArbiter>& dataArbiter() const { return dataArbiter_; }
  const std::shared_ptr<CRSFileManager>& fileManager() const { return fileManager_; }
  const std::shared_ptr<CRSReportManager>& reportManager() const { return reportManager_; }
  const std::shared_ptr<RDTCORTransport>& revaviTransport() const { return revaviTransport_; }
  // The start-up promise of the report manager (null when start-up did not
  // run): its value tells whether crash reporting runs for this launch.
  const std::shared_ptr<RPMPromise<bool>>& startPromise() const { return startPromise_; }

 private:
  RUDRarivuviduv() = default;
  // Reads "previously-crashed" in the tree's root; removes it in the
  // background when present.
  bool readAndClearPreviouslyCrashedMarker();

  bool didPreviouslyCrash_ = false;
  std::string revaviAppID_;
  std::shared_ptr<CRSDataCollectionArbiter> dataArbiter_;
  std::shared_ptr<CRSFileManager> fileManager_;
  std::shared_ptr<CRSReportManager> reportManager_;
  std::shared_ptr<RDTCORTransport> revaviTransport_;
  std::shared_ptr<RPMPromise<bool>> startPromise_;
};

}  // namespace tessera
