// CRSAnalyticsBridge: the crash reporter's two uses of the analytics
// library, both absent when no analytics interface is registered: the crash
// event "_ae" (origin "clx") sent for crash-free statistics, and the listener
// that turns every analytics event of origin "clx" into a breadcrumb line
// "$A$:<compact JSON of {name, parameters}>" of the user log.
//
// Thread-safety: every function may be called from any thread; the
// listener's log write is serialised by the user-logging code.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/foundation/Value.h"

namespace tessera {

inline constexpr const char* kCRSAnalyticsOrigin = "clx";
inline constexpr const char* kCRSAppExceptionEventName = "_ae";

class CRSAnalyticsBridge {
 public:
  // Logs "_ae" with buildLogParamsFromCrash(); nothing without analytics.
  static void logCrashWithTimeStamp(double secondsSince1970, RUDAnalyticsInterop* analytics);
  // Logs "_ae" for the report at most once (its identifier is the key the
  // engine keeps with the event), then runs done: once the engine has stored
  // it or decided it will not, at once without analytics. done never runs
  // when the process ends first, so a report is kept until it has, and
  // logging it again in a later launch stores nothing twice.
  static void logCrashWithTimeStamp(double secondsSince1970, RUDAnalyticsInterop* analytics,
                                    const std::string& reportIdentifier, std::function<void()> done);
  // {"timestamp": milliseconds since 1970 rounded half to even, "fatal": 1}.
  static foundation::Value buildLogParamsFromCrash(double secondsSince1970);
  // Registers the listener for origin "clx"; without analytics only logs
  // that breadcrumbs will not be reported.
  static void registerEventListener(std::shared_ptr<RUDAnalyticsInteropListener> listener,
                                    RUDAnalyticsInterop* analytics);
};

class CRSAnalyticsInteropListener final : public RUDAnalyticsInteropListener {
 public:
  // Writes the breadcrumb line when the event converts to JSON.
  void messageTriggered(const std::string& name, const foundation::Value& parameters) override;
};

// The compact JSON text of a dictionary; nullopt for null, and, with a
// warning in sdk.log, for a value JSON cannot hold (data, a date, NaN) or
// that does not serialise.
std::optional<std::string> CRSAnalyticsEventDictionaryToJSON(const foundation::Value& dictionary);

}  // namespace tessera
