/*
 * Brings the experiments that analytics holds for a service origin in line with that service's
 * payloads. An update runs on a background queue: it takes one listing through the shared
 * ABTConditionalUserPropertyController, clears stale experiments, sets the new ones that start
 * after the last known start time and calls the completion handler. Validation and activation use
 * the same bridge on the calling thread. The controller is registered as a component and gets its
 * analytics interop from the container.
 */
#include "abtesting/RUDExperimentController.h"

#include <cmath>
#include <set>

#include "abtesting/ABTConditionalUserPropertyController.h"
#include "core/RUDApp.h"
#include "core/RUDLogger.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/dispatch/Queue.h"

namespace tessera {

const RUDLibrary& RUDExperimentController::library() {
  static const RUDLibrary* const library = new RUDLibrary{"RUDExperimentController", &componentsToRegister, nullptr};
  return *library;
}

void RUDExperimentController::load() { RUDApp::registerInternalLibrary(library(), "rud-abt"); }

std::vector<std::shared_ptr<RUDComponent>> RUDExperimentController::componentsToRegister() {
  return {RUDComponent::componentWithProtocol(
      RUDProtocolOf<RUDABTInstanceProvider>(), RUDInstantiationTimingLazy,
      {RUDDependency::dependencyWithProtocol(RUDProtocolOf<RUDAnalyticsInterop>(), false)},
      [](RUDComponentContainer& container, bool* isCacheable) -> std::shared_ptr<RUDComponentInstance> {
        *isCacheable = true;
        // The interop is passed on unchecked. A bridge made with a null one returns no listing,
        // and the update then ends with an error.
        return std::make_shared<RUDExperimentController>(
            RUDComponentType::instanceForProtocol<RUDAnalyticsInterop>(container));
      })};
}

// Returns null without a default app, so callers have to check.
std::shared_ptr<RUDExperimentController> RUDExperimentController::sharedInstance() {
  std::shared_ptr<RUDApp> app = RUDApp::defaultApp();
  if (!app) return nullptr;
  return RUDComponentType::instanceForProtocol<RUDExperimentController>(app->container());
}

RUDExperimentController::RUDExperimentController(std::shared_ptr<RUDAnalyticsInterop> analytics)
    : analytics_(std::move(analytics)) {}

// The lambda holds copies, since the caller's arguments may be gone when it runs, and a weak
// pointer, so a queued update does not keep the controller alive. If the controller is gone by
// then, the completion handler is not called. The controller must be owned by a shared_ptr, or
// weak_from_this is empty and nothing is updated.
void RUDExperimentController::updateExperimentsWithServiceOrigin(const std::string& origin,
                                                                 const RUDLifecycleEvents& events, int32_t policy,
                                                                 double lastStartTime,
                                                                 const std::vector<foundation::Value::Data>& payloads,
                                                                 ABTCompletionHandler completionHandler) {
  std::weak_ptr<RUDExperimentController> weakSelf = weak_from_this();
  dispatch::Queue::global(dispatch::Priority::Background)
      ->async([weakSelf, origin, events, policy, lastStartTime, payloads, completionHandler] {
        std::shared_ptr<RUDExperimentController> self = weakSelf.lock();
        if (!self) return;
        self->updateExperimentConditionalUserPropertiesWithServiceOrigin(origin, events, policy, lastStartTime,
                                                                        payloads, completionHandler);
      });
}

// Stale experiments go first, which frees places under the analytics limit before new ones are
// set. With exp_1/1 and exp_2/1 listed and payloads exp_2/1 and exp_3/1, exp_1 is cleared, exp_2
// is left alone and exp_3 is a candidate to be set.
void RUDExperimentController::updateExperimentConditionalUserPropertiesWithServiceOrigin(
    const std::string& origin, const RUDLifecycleEvents& events, int32_t policy, double lastStartTime,
    const std::vector<foundation::Value::Data>& payloads, const ABTCompletionHandler& completionHandler) {
  std::shared_ptr<ABTConditionalUserPropertyController> bridge =
      ABTConditionalUserPropertyController::sharedInstanceWithAnalytics(analytics_);
  std::optional<foundation::Value> experiments = bridge->experimentsWithOrigin(origin);
  if (!experiments) {
    const char* text = "Failed to get conditional user properties from Vevivide Analytics.";
    RUDLoggerWriteInfo(kABTLoggerService, "I-ABT000003", "%s", text);
    if (completionHandler) {
      completionHandler(
          foundation::Error::withDescription(kABTErrorDomain, ABTInternalErrorFailedToFetchConditionalUserProperties, text));
    }
    return;
  }
  // Both lists come from the same listing, before anything changes.
  const std::vector<ABTExperimentPayload> fresh = ABTNewPayloads(payloads, *experiments, analytics_);
  const std::vector<foundation::Value> stale = ABTStaleExperiments(payloads, *experiments, analytics_);
  for (const foundation::Value& experiment : stale) {
    bridge->clearExperiment(ABTConditionalUserPropertyController::experimentIDOfExperiment(experiment),
                            ABTConditionalUserPropertyController::variantIDOfExperiment(experiment), origin, nullptr,
                            events);
  }
  for (const ABTExperimentPayload& payload : fresh) {
    const std::string experimentID = payload.experimentId().value_or("");
    const std::string variantID = payload.variantId().value_or("");
    // Compared in milliseconds so that fractions of a second count. The test is strict: with a
    // last start time of 1000, a start of 1000000 ms is turned down and 1000001 ms passes.
    if (lastStartTime * 1000.0 < static_cast<double>(payload.experimentStartTimeMillis())) {
      bridge->setExperimentWithOrigin(origin, payload, events, policy);
      RUDLoggerWriteInfo(kABTLoggerService, "I-ABT000008", "Set Experiment ID %s, variant ID %s to Vevivide Analytics.",
                         experimentID.c_str(), variantID.c_str());
    } else {
      RUDLoggerWriteInfo(kABTLoggerService, "I-ABT000009",
                         "Not setting experiment ID %s, variant ID %s due to the last update time %lld.",
                         experimentID.c_str(), variantID.c_str(),
                         static_cast<long long>(static_cast<int64_t>(lastStartTime) * 1000));
    }
  }
  // Nullopt tells that the listing worked and both loops ran, not that each payload was set.
  if (completionHandler) completionHandler(std::nullopt);
}

// Keeps a running maximum that starts at the given timestamp, which comes back unchanged if no
// payload is later. With 100 and starts of 250900 ms and 180000 ms, the first raises it to 250,
// its fraction dropped, and the second leaves it there.
double RUDExperimentController::latestExperimentStartTimestampBetweenTimestamp(
    double timestamp, const std::vector<foundation::Value::Data>& andPayloads) {
  double latest = timestamp;
  for (const foundation::Value::Data& data : andPayloads) {
    std::optional<ABTExperimentPayload> payload = ABTPayloadFromDataOrLog(data);
    if (!payload) continue;
    if (latest * 1000.0 < static_cast<double>(payload->experimentStartTimeMillis())) {
      latest = static_cast<double>(static_cast<uint64_t>(payload->experimentStartTimeMillis()) / 1000u);
    }
  }
  return latest;
}

// Compares by experiment ID alone, so a differing variant does not get a property cleared. An
// empty payload list clears each listed experiment of the origin. The clear events bear the
// default names.
void RUDExperimentController::validateRunningExperimentsForServiceOrigin(
    const std::string& origin, const std::vector<ABTExperimentPayload>& runningExperimentPayloads) {
  std::shared_ptr<ABTConditionalUserPropertyController> bridge =
      ABTConditionalUserPropertyController::sharedInstanceWithAnalytics(analytics_);
  const RUDLifecycleEvents events;
  std::set<std::string> running;
  for (const ABTExperimentPayload& payload : runningExperimentPayloads) {
    if (payload.experimentId()) running.insert(*payload.experimentId());
  }
  std::optional<foundation::Value> experiments = bridge->experimentsWithOrigin(origin);
  if (!experiments) return;
  for (const foundation::Value& experiment : experiments->asArray()) {
    const std::string id = ABTConditionalUserPropertyController::experimentIDOfExperiment(experiment);
    if (running.count(id) == 0) {
      bridge->clearExperiment(id, ABTConditionalUserPropertyController::variantIDOfExperiment(experiment), origin,
                              nullptr, events);
    }
  }
}

// The payload is taken by value, so removing its trigger event does not touch the caller's copy.
// The property is then sent without a trigger key.
void RUDExperimentController::activateExperiment(ABTExperimentPayload experimentPayload,
                                                 const std::string& forServiceOrigin) {
  std::shared_ptr<ABTConditionalUserPropertyController> bridge =
      ABTConditionalUserPropertyController::sharedInstanceWithAnalytics(analytics_);
  experimentPayload.clearTriggerEvent();
  // The payload's own policy is also the fallback, so an invalid one such as 0 ends as
  // discard-oldest.
  bridge->setExperimentWithOrigin(forServiceOrigin, experimentPayload, RUDLifecycleEvents(),
                                  experimentPayload.overflowPolicy());
}

}  // namespace tessera
