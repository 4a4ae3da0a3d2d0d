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

// How long a report's hand-over waits for the engine's answer to its crash
// event. The engine answers within milliseconds once it runs, but at launch
// its intake is held until it has started (its database opened, its
// configuration read), alongside the crash reporter's own start, and on a
// machine under heavy load that start has taken more than 30 s. Two minutes
// is beyond any start; an engine silent that long is not started or stopped.
// Waiting longer would only put off the line that says so, and the report
// loses nothing by staying for the next launch; cutting the wait short
// would leave reports behind on busy launches.
inline constexpr double kCRSCrashEventAnswerTimeout = 120.0;

class CRSAnalyticsBridge {
 public:
  // Logs "_ae" with buildLogParamsFromCrash(); nothing without analytics.
  static void logCrashWithTimeStamp(double secondsSince1970, RUDAnalyticsInterop* analytics);
  // Logs "_ae" for the report at most once (its identifier is the key the
  // engine keeps with the event), then runs done once: with true when the
  // engine answered, having stored it or refused it (a refusal is said in one
  // line naming the report, whose crash then goes uncounted), and at once
  // without analytics; with false when the engine has not answered within
  // answerTimeout seconds on the current clock (not started, or stopped).
  // An answer after that is dropped: the caller keeps the report for a later
  // launch, which logs the event again, and the engine, keeping the key,
  // stores nothing twice. done runs on the engine's queue, a global queue or
  // the caller's thread.
  static void logCrashWithTimeStamp(double secondsSince1970, RUDAnalyticsInterop* analytics,
                                    const std::string& reportIdentifier, double answerTimeout,
                                    std::function<void(bool answered)> done);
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
