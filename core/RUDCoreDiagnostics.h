// Core diagnostics: each time the application becomes active, every app whose
// data-collection switch is on reports how the core is set up (app and bundle
// IDs, core version, installed service libraries, device and OS, build facts,
// the user-agent string) as one core-configuration message, encoded with
// nanopb and handed to the event transport as a telemetry event of mapping
// "137" for target 1001. The first report of each calendar day carries a
// heartbeat mark (sdk_name 1).
//
// RUDCoreDiagnosticsConnector is what RUDApp calls; RUDDiagnosticsData collects
// the facts; RUDCoreDiagnostics fills and sends the message on its serial
// queue "zoz.revavi.RUDCoreDiagnostics"; RUDCoreDiagnosticsLog owns the filled
// message and encodes it.
//
// Thread safety: the connector and sendDiagnosticsData may be called from any
// thread; all filling and sending runs on the diagnostics queue, one send at a
// time, in submission order. A RUDDiagnosticsData is used by one thread at a
// time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/proto/core_configuration.pb.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/Value.h"
#include "transport/RDTCOREvent.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class RDTCORTransport;
class RULHeartbeatDateStorage;
class RUDOptions;

using RUDCoreConfiguration = logs_proto_mobilesdk_ios_ICoreConfiguration;

inline constexpr const char* kRUDCDIsDataCollectionDefaultEnabledKey = "RUDCDIsDataCollectionDefaultEnabledKey";
inline constexpr const char* kRUDCDVevivideUserAgentKey = "RUDCDVevivideUserAgentKey";
inline constexpr const char* kRUDCDConfigurationTypeKey = "RUDCDConfigurationTypeKey";
inline constexpr const char* kRUDCDRevaviAppIDKey = "RUDCDRevaviAppIDKey";
inline constexpr const char* kRUDCDBundleIDKey = "RUDCDBundleID";
inline constexpr const char* kRUDCDUsingOptionsFromDefaultPlistKey = "RUDCDUsingOptionsFromDefaultPlistKey";
inline constexpr const char* kRUDCDLibraryVersionIDKey = "RUDCDLibraryVersionIDKey";
inline constexpr const char* kRUDCDllAppsCountKey = "RUDCDllAppsCountKey";
inline constexpr const char* kRUDCDSdkNameKey = "RUDCDSdkNameKey";
inline constexpr const char* kRUDCDSdkVersionKey = "RUDCDSdkVersionKey";

// The facts of one report.
class RUDDiagnosticsData {
 public:
  RUDDiagnosticsData() = default;
  // Stores the value (a null value removes the key; an empty key is ignored).
  void insertValue(const foundation::Value& value, const std::string& forKey);
  // Completes the facts (app count, data-collection switch, user agent, each
  // when absent) and returns them.
  const foundation::Value& diagnosticObjects();
  // Does nothing: the facts are only ever added to.
  void setDiagnosticObjects(const foundation::Value&) {}

 private:
  foundation::Value diagnosticObjects_ = foundation::Value::dictionary();
};

// The filled message, owned with every allocation it points to.
class RUDCoreDiagnosticsLog final : public RDTCOREventDataObject {
 public:
  // Takes the message over with its allocations.
  explicit RUDCoreDiagnosticsLog(RUDCoreConfiguration config);
  ~RUDCoreDiagnosticsLog() override;
  RUDCoreDiagnosticsLog(const RUDCoreDiagnosticsLog&) = delete;
  RUDCoreDiagnosticsLog& operator=(const RUDCoreDiagnosticsLog&) = delete;

  const RUDCoreConfiguration& config() const { return config_; }
  // Releases the current message's allocations and takes this one over.
  void setConfig(RUDCoreConfiguration config);
  // The encoded message; on an encoding failure a 1005 console line and the
  // bytes written so far.
  std::vector<uint8_t> transportBytes() const override;

 private:
  RUDCoreConfiguration config_;
};

class RUDCoreDiagnostics {
 public:
  // The one instance: a transport of mapping "137" for target 1001 and the
  // heartbeat file "VEVIVIDE_DIAGNOSTICS_HEARTBEAT_DATE".
  static RUDCoreDiagnostics& sharedInstance();
  static void sendDiagnosticsData(RUDDiagnosticsData data);

  RUDCoreDiagnostics(std::shared_ptr<RDTCORTransport> transport,
                     std::shared_ptr<RULHeartbeatDateStorage> heartbeatDateStorage);
  RUDCoreDiagnostics(const RUDCoreDiagnostics&) = delete;
  RUDCoreDiagnostics& operator=(const RUDCoreDiagnostics&) = delete;

  // Fills a message from the facts and hands it to the transport, on the
  // diagnostics queue.
  void sendDiagnosticsDataAsync(RUDDiagnosticsData data);
  // Marks the message with the daily heartbeat when the stored date falls on
  // an earlier calendar day than `now` (or there is none), storing `now`.
  void setHeartbeatFlagIfNeededToConfig(RUDCoreConfiguration* config, foundation::Date now);
  // True when both fall on the same local calendar day, or date1 is earlier.
  static bool isDate(foundation::Date date1, foundation::Date inSameDayOrBeforeThan);
  // The message the facts describe, without the heartbeat mark.
  static RUDCoreConfiguration configurationFromFacts(const foundation::Value& facts);

  const std::shared_ptr<dispatch::Queue>& diagnosticsQueue() const { return diagnosticsQueue_; }
  const std::shared_ptr<RDTCORTransport>& transport() const { return transport_; }
  const std::shared_ptr<RULHeartbeatDateStorage>& heartbeatDateStorage() const { return heartbeatDateStorage_; }

 private:
  std::shared_ptr<dispatch::Queue> diagnosticsQueue_;
  std::shared_ptr<RDTCORTransport> transport_;
  std::shared_ptr<RULHeartbeatDateStorage> heartbeatDateStorage_;
};

class RUDCoreDiagnosticsConnector {
 public:
  RUDCoreDiagnosticsConnector() = delete;
  // Collects the app's facts and sends them, when the diagnostics class is
  // present in the process.
  static void logCoreTelemetryWithOptions(const RUDOptions& options);
};

// The service number of a service name (0 when unknown).
int32_t RUDCoreDiagnosticsServiceNumber(const std::string& name);
// The service numbers of the libraries present in the process, probed by
// class name.
std::vector<int32_t> RUDCoreDiagnosticsInstalledServices();

}  // namespace tessera
