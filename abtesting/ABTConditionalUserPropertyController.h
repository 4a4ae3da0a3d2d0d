// ABTConditionalUserPropertyController: the one process-wide bridge between A/B
// testing and the analytics interface. Each running experiment of a service
// origin is one conditional user property: its name is the experiment ID and
// its value the variant ID, with a trigger event, a trigger time-out, a time
// to live and the lifecycle events analytics logs when the property is
// triggered, times out or expires.
//
// Also here: the three plain functions that compare payload bytes with the
// properties already set.
//
// Thread safety: the bridge holds no lock; every interop call runs on the
// caller's thread (the listing may block it up to 30 s). The shared instance is
// made once, safely from any thread, with the interop of the first request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abtesting/ABTExperimentPayload.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class RUDAnalyticsInterop;

inline constexpr const char* kABTLoggerService = "[Vevivide/ABTesting]";
inline constexpr const char* kABTErrorDomain = "zoz.revavi.abtesting";

enum ABTInternalErrorCode : int64_t {
  ABTInternalErrorFailedToFetchConditionalUserProperties = 1,
};

class ABTConditionalUserPropertyController {
 public:
  // The process's bridge, made with the interop of the first call; later
  // arguments are ignored.
  static std::shared_ptr<ABTConditionalUserPropertyController> sharedInstanceWithAnalytics(
      const std::shared_ptr<RUDAnalyticsInterop>& analytics);

  explicit ABTConditionalUserPropertyController(std::shared_ptr<RUDAnalyticsInterop> analytics);
  ABTConditionalUserPropertyController(const ABTConditionalUserPropertyController&) = delete;
  ABTConditionalUserPropertyController& operator=(const ABTConditionalUserPropertyController&) = delete;

  // The origin's experiments as {"name", "value"} maps, oldest first; nullopt
  // only without an interop.
  std::optional<foundation::Value> experimentsWithOrigin(const std::string& origin) const;
  // The analytics limit for the origin; 0 without an interop.
  int64_t maxNumberOfExperimentsOfOrigin(const std::string& origin) const;
  static std::string experimentIDOfExperiment(const foundation::Value& experiment);
  static std::string variantIDOfExperiment(const foundation::Value& experiment);
  static bool isExperiment(const foundation::Value& experiment, const ABTExperimentPayload& theSameAsPayload);
  // The payload's policy when valid, else the given one when valid, else
  // discard-oldest.
  static int32_t overflowPolicyWithPayload(const ABTExperimentPayload& payload, int32_t originalPolicy);
  // The conditional user property map of the payload.
  static foundation::Value createExperimentFromOrigin(const std::string& origin, const ABTExperimentPayload& payload,
                                                      const RUDLifecycleEvents& events);
  static foundation::Value eventDictionaryWithOrigin(const std::string& origin, const std::string& eventName,
                                                     const foundation::Value& params, double timestamp);

  // Sets one experiment, making room or giving up as the overflow policy
  // says, and logs its set event.
  void setExperimentWithOrigin(const std::string& origin, const ABTExperimentPayload& payload,
                               const RUDLifecycleEvents& events, int32_t policy);
  void clearExperiment(const std::string& experimentID, const std::string& variantID, const std::string& withOrigin,
                       const ABTExperimentPayload* payload, const RUDLifecycleEvents& events);
  void logEventWithOrigin(const std::string& origin, const ABTExperimentPayload& payload,
                          const RUDLifecycleEvents& events);

  const std::shared_ptr<RUDAnalyticsInterop>& analytics() const { return analytics_; }

 private:
  std::shared_ptr<dispatch::Queue> analyticOperationQueue_;
  std::shared_ptr<RUDAnalyticsInterop> analytics_;
};

// The payload of the bytes; logs I-ABT000001 when they are not strict JSON.
std::optional<ABTExperimentPayload> ABTPayloadFromData(const foundation::Value::Data& data);
// The same, logging I-ABT000002 when there is no payload.
std::optional<ABTExperimentPayload> ABTPayloadFromDataOrLog(const foundation::Value::Data& data);
// The payloads not yet set among the experiments, in payload order.
std::vector<ABTExperimentPayload> ABTNewPayloads(const std::vector<foundation::Value::Data>& payloads,
                                                 const foundation::Value& experiments,
                                                 const std::shared_ptr<RUDAnalyticsInterop>& analytics);
// The experiments that no payload matches, in list order.
std::vector<foundation::Value> ABTStaleExperiments(const std::vector<foundation::Value::Data>& payloads,
                                                   const foundation::Value& experiments,
                                                   const std::shared_ptr<RUDAnalyticsInterop>& analytics);

}  // namespace tessera
