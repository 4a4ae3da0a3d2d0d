// RUDExperimentController: the A/B-testing library's component ("rud-abt",
// made lazily once per app container) and entry point. A service hands it
// the experiment payloads its server sent; the controller keeps the analytics
// service's conditional user properties of that origin in step with them:
// experiments no payload names are cleared, new ones set (unless they started
// before the service's last update), with the overflow policy deciding what
// happens when analytics holds its maximum.
//
// Without an analytics interface every update fails with error 1 of
// "zoz.revavi.abtesting" and changes nothing.
//
// Thread safety: every operation may be called from any thread. The
// asynchronous update runs on the background global queue; updates are not
// serialised against each other.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "abtesting/ABTExperimentPayload.h"
#include "core/RUDComponent.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

class RUDAnalyticsInterop;

// The component key of the A/B-testing library: a protocol without
// operations.
class RUDABTInstanceProvider : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "RUDABTInstanceProvider";
};

// Called with null on success.
using ABTCompletionHandler = std::function<void(const std::optional<foundation::Error>& error)>;

class RUDExperimentController final : public RUDABTInstanceProvider,
                                      public std::enable_shared_from_this<RUDExperimentController> {
 public:
  // The library as it registers with the core, under "rud-abt".
  static const RUDLibrary& library();
  // Registers the library (the application's registration table calls this
  // before main()).
  static void load();
  static std::vector<std::shared_ptr<RUDComponent>> componentsToRegister();
  // The default app's controller, or null without a default app.
  static std::shared_ptr<RUDExperimentController> sharedInstance();

  explicit RUDExperimentController(std::shared_ptr<RUDAnalyticsInterop> analytics);

  // The update on the background global queue; nothing happens (and the
  // completion is not called) when the controller is gone by then.
  void updateExperimentsWithServiceOrigin(const std::string& origin, const RUDLifecycleEvents& events,
                                          int32_t policy, double lastStartTime,
                                          const std::vector<foundation::Value::Data>& payloads,
                                          ABTCompletionHandler completionHandler);
  // The update itself, on the caller's thread.
  void updateExperimentConditionalUserPropertiesWithServiceOrigin(
      const std::string& origin, const RUDLifecycleEvents& events, int32_t policy, double lastStartTime,
      const std::vector<foundation::Value::Data>& payloads, const ABTCompletionHandler& completionHandler);
  // The latest of `timestamp` and the payloads' start times, in whole seconds.
  double latestExperimentStartTimestampBetweenTimestamp(double timestamp,
                                                        const std::vector<foundation::Value::Data>& andPayloads);
  // Clears every experiment of the origin that no running payload names.
  void validateRunningExperimentsForServiceOrigin(const std::string& origin,
                                                  const std::vector<ABTExperimentPayload>& runningExperimentPayloads);
  // Sets one experiment without its trigger event.
  void activateExperiment(ABTExperimentPayload experimentPayload, const std::string& forServiceOrigin);

  const std::shared_ptr<RUDAnalyticsInterop>& analytics() const { return analytics_; }
  void setAnalytics(std::shared_ptr<RUDAnalyticsInterop> analytics) { analytics_ = std::move(analytics); }

 private:
  std::shared_ptr<RUDAnalyticsInterop> analytics_;
};

}  // namespace tessera
