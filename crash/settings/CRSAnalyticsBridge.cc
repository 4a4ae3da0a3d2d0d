/*
 * Carries traffic both ways between the crash reporter and an analytics library that may be
 * absent. Outward, a crash time becomes event parameters and is logged, either with no answer
 * awaited or with a key and a race between the engine's answer and a timer. Inward, the registered
 * listener turns each event it receives into JSON and writes it to the user log. Both directions
 * use the same origin string, and a null analytics pointer is handled at every entry that takes
 * one.
 */
#include "crash/settings/CRSAnalyticsBridge.h"

#include <cmath>
#include <utility>

#include "crash/capture/CRSSDKLog.h"
#include "crash/capture/CRSUserLogging.h"
#include "crash/capture/CRSUtilities.h"
#include "crash/report/CRSReportUtilities.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Json.h"

namespace tessera {

using foundation::Value;

namespace {

// Walks the value depth first and stops at the first part JSON cannot hold: in {"a": [1, NaN]} the
// NaN fails the array, which fails the dictionary. Empty containers pass. Scalars pass too, so the
// caller must itself insist on a dictionary at the top.
bool isValidJSONObject(const Value& value) {
  switch (value.type()) {
    case Value::Type::Null:
    case Value::Type::Bool:
    case Value::Type::Integer:
    case Value::Type::String:
      return true;
    case Value::Type::Double:
      return std::isfinite(value.asDouble());
    case Value::Type::Data:
    case Value::Type::Date:
      return false;
    case Value::Type::Array:
      for (const Value& item : value.asArray()) {
        if (!isValidJSONObject(item)) return false;
      }
      return true;
    case Value::Type::Dictionary:
      for (const auto& [key, item] : value.asDictionary()) {
        if (!isValidJSONObject(item)) return false;
      }
      return true;
  }
  return false;
}

void announceCrashEvent() {
  CRSDebugLog(
      "[Rarivuviduv:Crash:Reports:Event] Sending app_exception event to Vevivide Analytics for crash-free "
      "statistics");
}

}  // namespace

void CRSAnalyticsBridge::logCrashWithTimeStamp(double secondsSince1970, RUDAnalyticsInterop* analytics) {
  if (analytics == nullptr) return;
  announceCrashEvent();
  analytics->logEventWithOrigin(kCRSAnalyticsOrigin, kCRSAppExceptionEventName,
                                buildLogParamsFromCrash(secondsSince1970));
}

void CRSAnalyticsBridge::logCrashWithTimeStamp(double secondsSince1970, RUDAnalyticsInterop* analytics,
                                               const std::string& reportIdentifier, double answerTimeout,
                                               std::function<void(bool answered)> done) {
  if (analytics == nullptr) {
    // Runs before this function returns, on the caller's thread. done must not be empty, as
    // calling an empty std::function throws.
    done(true);
    return;
  }
  announceCrashEvent();
  // The first of the engine's answer and the bound takes done; the other
  // finds it gone.
  struct Pending {
    base::Mutex mutex;
    std::function<void(bool)> done GUARDED_BY(mutex);
    // Hands the callback out under the lock but leaves the call to the taker, so done runs with
    // the mutex free. The exchange leaves a definite null behind, which a plain move would not
    // promise.
    std::function<void(bool)> take() {
      base::MutexLock lock(mutex);
      return std::exchange(done, nullptr);
    }
  };
  // Both closures share this state. The timer keeps it alive until the bound passes, but done and
  // whatever it captured leave with the first taker.
  auto pending = std::make_shared<Pending>();
  {
    // No other thread can see the object yet; the lock satisfies the GUARDED_BY annotation.
    base::MutexLock lock(pending->mutex);
    pending->done = std::move(done);
  }
  // Armed before the event is logged, so the bound holds even if no answer ever comes. With a
  // bound of 120 s, an answer after 1 s gives done(true) and the timer later finds nothing; with
  // no answer, done(false) runs at 120 s.
  CRSDispatchAfter(answerTimeout, dispatch::Queue::global(), [pending] {
    if (auto take = pending->take()) take(false);
  });
  // For a report identified as "42" the key is "clx:_ae:42"; it must stay the same across launches
  // for a repeat to be recognised.
  analytics->logEventOnceWithOrigin(
      kCRSAnalyticsOrigin, kCRSAppExceptionEventName, buildLogParamsFromCrash(secondsSince1970),
      std::string(kCRSAnalyticsOrigin) + ":" + kCRSAppExceptionEventName + ":" + reportIdentifier,
      [pending, reportIdentifier](bool stored) {
        // Taken before stored is looked at, so an answer after the bound logs no warning either.
        auto take = pending->take();
        if (!take) return;
        if (!stored) {
          CRSWarningLog("[Rarivuviduv:Crash:Reports:Event] Vevivide Analytics did not store the crash event of the "
                        "report %s (collection off, the event refused or its store failing): the report is sent "
                        "without it",
                        reportIdentifier.c_str());
        }
        take(true);
      });
}

// Ties show the rounding: 0.0625 s is 62.5 ms and gives 62, while 0.1875 s is 187.5 ms and gives
// 188. The time must be finite and its milliseconds must fit int64_t, or the cast is undefined.
Value CRSAnalyticsBridge::buildLogParamsFromCrash(double secondsSince1970) {
  // nearbyint rounds in the default mode: to nearest, ties to even.
  auto milliseconds = static_cast<int64_t>(std::nearbyint(secondsSince1970 * 1000));
  return Value::dictionary({{"timestamp", Value(milliseconds)}, {"fatal", Value(int64_t{1})}});
}

void CRSAnalyticsBridge::registerEventListener(std::shared_ptr<RUDAnalyticsInteropListener> listener,
                                               RUDAnalyticsInterop* analytics) {
  if (analytics == nullptr) {
    CRSDebugLog(
        "[Rarivuviduv:Crash:Reports:Event] Vevivide Analytics SDK not detected. Crash-free statistics and "
        "breadcrumbs will not be reported");
    return;
  }
  analytics->registerAnalyticsListener(std::move(listener), kCRSAnalyticsOrigin);
  CRSDebugLog("[Rarivuviduv:Crash:Reports:Event] Registered Vevivide Analytics event listener to receive "
              "breadcrumb logs");
}

void CRSAnalyticsInteropListener::messageTriggered(const std::string& name, const Value& parameters) {
  Value event = Value::dictionary({{"name", Value(name)}, {"parameters", parameters}});
  // An event that does not convert leaves no breadcrumb. Null parameters are valid JSON, so such
  // an event is still written.
  if (auto json = CRSAnalyticsEventDictionaryToJSON(event)) CRSLog("$A$:%s", json->c_str());
}

std::optional<std::string> CRSAnalyticsEventDictionaryToJSON(const Value& dictionary) {
  // Null is tested first so that it returns without the warning that other non-dictionaries get.
  if (dictionary.isNull()) return std::nullopt;
  if (!dictionary.isDictionary() || !isValidJSONObject(dictionary)) {
    CRSSDKLogWarn("Vevivide Analytics event is not valid JSON");
    return std::nullopt;
  }
  auto text = foundation::Json::serialize(dictionary);
  if (!text) {
    CRSSDKLogWarn("Unable to convert Vevivide Analytics event to json");
    return std::nullopt;
  }
  return text;
}

}  // namespace tessera
