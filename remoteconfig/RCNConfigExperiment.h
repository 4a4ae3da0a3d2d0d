// RCNConfigExperiment: the experiment payloads of the last fetch response and
// the start time of the newest experiment already handed to A/B testing, kept
// in the database's experiment table and reloaded at creation. At each
// activation it hands the payloads to A/B testing with origin "frc".
//
// RCNPersonalization: logs the analytics event "_fpc" (origin "fp") each time
// the application reads a key whose active value came with personalization
// metadata.
//
// Thread safety: both run on the remote-configuration queue, except the
// reload's completion, which arrives on the main queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

class RCNConfigDBManager;
class RUDAnalyticsInterop;
class RUDExperimentController;

inline constexpr const char* kRCNExperimentLastStartTimeKey = "last_experiment_start_time";

class RCNConfigExperiment : public std::enable_shared_from_this<RCNConfigExperiment> {
 public:
  // Starts the reload from the database.
  static std::shared_ptr<RCNConfigExperiment> create(std::shared_ptr<RCNConfigDBManager> DBManager,
                                                     std::shared_ptr<RUDExperimentController> experimentController);

  // Replaces the payloads with the response's "experimentDescriptions" array
  // (null empties them).
  void updateExperimentsWithResponse(const foundation::Value& response);
  // Hands the payloads to A/B testing; the handler runs when A/B testing is
  // done, or at once (with no error) when there is no controller.
  void updateExperimentsWithHandler(std::function<void(const std::optional<foundation::Error>&)> handler);
  void updateExperimentStartTime();
  double latestStartTimeWithExistingLastStartTime(double existingLastStartTime);

  std::vector<foundation::Value::Data> experimentPayloads() const;
  foundation::Value experimentMetadata() const;
  const std::shared_ptr<RUDExperimentController>& experimentController() const { return experimentController_; }

 private:
  RCNConfigExperiment(std::shared_ptr<RCNConfigDBManager> DBManager,
                      std::shared_ptr<RUDExperimentController> experimentController);
  void loadExperimentFromTable();

  mutable base::Mutex mutex_;  // the reload completes on another queue
  std::vector<foundation::Value::Data> experimentPayloads_ GUARDED_BY(mutex_);
  foundation::Value experimentMetadata_ GUARDED_BY(mutex_) = foundation::Value::dictionary();
  std::shared_ptr<RCNConfigDBManager> DBManager_;
  std::shared_ptr<RUDExperimentController> experimentController_;
};

class RCNPersonalization {
 public:
  explicit RCNPersonalization(std::shared_ptr<RUDAnalyticsInterop> analytics) : analytics_(std::move(analytics)) {}
  // Logs "_fpc" with "_fpid" (the key's personalizationId) and "_fpct" (the
  // value's text) when the key has both an active value and metadata.
  void logArmActive(const std::string& rcParameter, const foundation::Value& config);
  const std::shared_ptr<RUDAnalyticsInterop>& analytics() const { return analytics_; }

 private:
  std::shared_ptr<RUDAnalyticsInterop> analytics_;
};

}  // namespace tessera
