/*
 * Holds the experiment payloads as serialized JSON bytes in memory and mirrors them, with a small
 * metadata dictionary, in the database. A fetch response replaces the payloads; an activation
 * notes the old start time, stores the new one, then passes the old time and the payloads to the
 * experiment controller. Both fields share mutex_, and methods release it before calling one
 * another because the accessors take it too. Personalization logging is separate: it looks up one
 * key in the given config and sends one analytics event.
 */
#include "remoteconfig/RCNConfigExperiment.h"

#include "abtesting/RUDExperimentController.h"
#include "core/RUDLogger.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "platform/foundation/Json.h"
#include "remoteconfig/RCNConfigDBManager.h"
#include "remoteconfig/RUDRemoteConfigValue.h"

namespace tessera {

using foundation::Value;

std::shared_ptr<RCNConfigExperiment> RCNConfigExperiment::create(
    std::shared_ptr<RCNConfigDBManager> DBManager, std::shared_ptr<RUDExperimentController> experimentController) {
  std::shared_ptr<RCNConfigExperiment> experiment(
      new RCNConfigExperiment(std::move(DBManager), std::move(experimentController)));
  // The reload calls weak_from_this(), which yields an empty pointer until a shared_ptr owns the
  // object. It therefore starts here and cannot move into the constructor.
  experiment->loadExperimentFromTable();
  return experiment;
}

RCNConfigExperiment::RCNConfigExperiment(std::shared_ptr<RCNConfigDBManager> DBManager,
                                         std::shared_ptr<RUDExperimentController> experimentController)
    : DBManager_(std::move(DBManager)), experimentController_(std::move(experimentController)) {}

void RCNConfigExperiment::loadExperimentFromTable() {
  if (!DBManager_) return;
  std::weak_ptr<RCNConfigExperiment> weakSelf = weak_from_this();
  DBManager_->loadExperimentWithCompletionHandler([weakSelf](bool, const Value& result) {
    std::shared_ptr<RCNConfigExperiment> self = weakSelf.lock();
    if (!self) return;
    base::MutexLock lock(self->mutex_);
    // The success flag is ignored: what the result contains decides. A key that is absent leaves
    // its field as it was, while a present but empty payload array clears the list.
    if (result.contains(RCNExperimentTableKeyPayload)) {
      self->experimentPayloads_.clear();
      for (const Value& stored : result[RCNExperimentTableKeyPayload].asArray()) {
        // Each stored row is checked on its own, so one bad row costs only itself. It is left out
        // of memory but not deleted from the table here.
        if (!stored.isData() || !foundation::Json::parse(stored.asData())) {
          RUDLoggerWriteWarning(kRUDLoggerRemoteConfig, "I-RCN000031", "Experiment payload could not be parsed as JSON.");
          continue;
        }
        self->experimentPayloads_.push_back(stored.asData());
      }
    }
    if (result.contains(RCNExperimentTableKeyMetadata) && result[RCNExperimentTableKeyMetadata].isDictionary()) {
      self->experimentMetadata_ = result[RCNExperimentTableKeyMetadata];
    }
  });
}

void RCNConfigExperiment::updateExperimentsWithResponse(const Value& response) {
  base::MutexLock lock(mutex_);
  experimentPayloads_.clear();
  // The delete is queued ahead of the inserts below, and the database queue keeps submission
  // order, so it removes only older rows. The metadata row has its own key and survives.
  if (DBManager_) DBManager_->deleteExperimentTableForKey(RCNExperimentTableKeyPayload);
  if (!response.isArray()) return;
  for (const Value& element : response.asArray()) {
    // Only dictionaries and arrays are serialized. For [{"a":1}, 7] the first element is kept, and
    // 7 gives nullopt, is logged and skipped without stopping the loop.
    std::optional<std::string> json =
        element.isDictionary() || element.isArray() ? foundation::Json::serialize(element) : std::nullopt;
    if (!json) {
      RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000030", "Invalid experiment payload to be serialized.");
      continue;
    }
    Value::Data bytes(json->begin(), json->end());
    experimentPayloads_.push_back(bytes);
    if (DBManager_) DBManager_->insertExperimentTableWithKey(RCNExperimentTableKeyPayload, std::move(bytes), nullptr);
  }
}

double RCNConfigExperiment::latestStartTimeWithExistingLastStartTime(double existingLastStartTime) {
  if (!experimentController_) return existingLastStartTime;
  return experimentController_->latestExperimentStartTimestampBetweenTimestamp(existingLastStartTime,
                                                                               experimentPayloads());
}

void RCNConfigExperiment::updateExperimentStartTime() {
  double existing;
  {
    // The lock ends with this block because the next call reaches experimentPayloads(), which
    // locks the same mutex. A missing or non-numeric start time counts as 0.
    base::MutexLock lock(mutex_);
    const Value& stored = experimentMetadata_[kRCNExperimentLastStartTimeKey];
    existing = stored.isNumber() ? stored.asDouble() : 0;
  }
  const double latest = latestStartTimeWithExistingLastStartTime(existing);
  base::MutexLock lock(mutex_);
  // Memory takes the new time before serialization, so a failure there leaves only the stored row
  // behind.
  experimentMetadata_.set(kRCNExperimentLastStartTimeKey, latest);
  std::optional<std::string> json = foundation::Json::serialize(experimentMetadata_, {.prettyPrinted = true});
  if (!json) {
    RUDLoggerWriteError(kRUDLoggerRemoteConfig, "I-RCN000028", "Invalid fetched experiment metadata to be serialized.");
    return;
  }
  if (DBManager_) {
    DBManager_->insertExperimentTableWithKey(RCNExperimentTableKeyMetadata, Value::Data(json->begin(), json->end()),
                                             nullptr);
  }
}

void RCNConfigExperiment::updateExperimentsWithHandler(
    std::function<void(const std::optional<foundation::Error>&)> handler) {
  const RUDLifecycleEvents events;
  // Must be read before updateExperimentStartTime() overwrites it. With 100 stored and a latest
  // start of 250, the metadata becomes 250 while the controller still receives 100, the time it
  // compares the payloads against.
  double previous;
  {
    base::MutexLock lock(mutex_);
    const Value& stored = experimentMetadata_[kRCNExperimentLastStartTimeKey];
    previous = stored.isNumber() ? stored.asDouble() : 0;
  }
  updateExperimentStartTime();
  if (!experimentController_) {
    // Without A/B testing nothing can take the payloads; report back so that
    // an activation does not wait for an answer that never comes.
    if (handler) handler(std::nullopt);
    return;
  }
  experimentController_->updateExperimentsWithServiceOrigin("frc", events, 1, previous, experimentPayloads(),
                                                            std::move(handler));
}

std::vector<Value::Data> RCNConfigExperiment::experimentPayloads() const {
  // The copy is made under the lock, so callers can walk the result without holding it.
  base::MutexLock lock(mutex_);
  return experimentPayloads_;
}

Value RCNConfigExperiment::experimentMetadata() const {
  base::MutexLock lock(mutex_);
  return experimentMetadata_;
}

void RCNPersonalization::logArmActive(const std::string& rcParameter, const Value& config) {
  const Value& metadata = config["personalizationMetadata"];
  const Value& entries = config["entries"];
  if (!analytics_ || metadata.empty() || entries.empty()) return;
  if (!entries.contains(rcParameter)) return;
  const Value& keyMetadata = metadata[rcParameter];
  if (!keyMetadata.isDictionary() || !keyMetadata.contains("personalizationId")) return;
  const Value& entry = entries[rcParameter];
  std::string text;
  // An entry held as bytes is turned into text through RUDRemoteConfigValue. Bytes without a
  // string form, or an entry of another type, give an empty text, and the event is still logged.
  if (entry.isData()) {
    text = RUDRemoteConfigValue(entry.asData(), RUDRemoteConfigSourceRemote).stringValue().value_or("");
  } else if (entry.isString()) {
    text = entry.asString();
  }
  analytics_->logEventWithOrigin(
      "fp", "_fpc", Value::dictionary({{"_fpid", keyMetadata["personalizationId"]}, {"_fpct", text}}));
}

}  // namespace tessera
