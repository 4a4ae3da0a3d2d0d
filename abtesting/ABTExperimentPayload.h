// ABTExperimentPayload: one experiment the device takes part in, as a service
// (remote configuration, origin "frc") receives it from its server as a JSON
// object: experiment and variant IDs, start time, trigger event and time-outs
// in milliseconds, the overflow policy and overrides of the lifecycle event
// names, and the other experiments the server reports as running.
// ABTExperimentLite names one of those.
//
// RUDLifecycleEvents: the names of the five analytics events that mark an
// experiment's life; a name always begins with "_".
//
// Value types: used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"

namespace tessera {

enum ABTExperimentPayloadExperimentOverflowPolicy : int32_t {
  ABTExperimentPayloadExperimentOverflowPolicyUnspecified = 0,
  ABTExperimentPayloadExperimentOverflowPolicyDiscardOldest = 1,
  ABTExperimentPayloadExperimentOverflowPolicyIgnoreNewest = 2,
  ABTExperimentPayloadExperimentOverflowPolicyUnrecognizedValue = 999,
};

class ABTExperimentLite {
 public:
  explicit ABTExperimentLite(std::string experimentId) : experimentId_(std::move(experimentId)) {}
  const std::string& experimentId() const { return experimentId_; }

 private:
  std::string experimentId_;
};

class ABTExperimentPayload {
 public:
  // The payload of JSON bytes, or nullopt when they are not JSON or their top
  // level is not an object.
  static std::optional<ABTExperimentPayload> parseFromData(const foundation::Value::Data& data);
  // Every key is optional: an absent string is nullopt, an absent number 0.
  explicit ABTExperimentPayload(const foundation::Value& dictionary);
  // Milliseconds since 1970 of a "yyyy-MM-dd'T'HH:mm:ss.SSS'Z'" text (UTC), or
  // nullopt when the text does not have exactly that form.
  static std::optional<int64_t> experimentStartTimeMillisFromString(const std::string& text);

  void clearTriggerEvent() { triggerEvent_.reset(); }
  bool overflowPolicyIsValid() const;
  void setOverflowPolicy(int32_t policy) { overflowPolicy_ = policy; }

  int32_t overflowPolicy() const { return overflowPolicy_; }
  const std::optional<std::string>& experimentId() const { return experimentId_; }
  const std::optional<std::string>& variantId() const { return variantId_; }
  int64_t experimentStartTimeMillis() const { return experimentStartTimeMillis_; }
  const std::optional<std::string>& triggerEvent() const { return triggerEvent_; }
  int64_t triggerTimeoutMillis() const { return triggerTimeoutMillis_; }
  int64_t timeToLiveMillis() const { return timeToLiveMillis_; }
  const std::optional<std::string>& setEventToLog() const { return setEventToLog_; }
  const std::optional<std::string>& activateEventToLog() const { return activateEventToLog_; }
  const std::optional<std::string>& clearEventToLog() const { return clearEventToLog_; }
  const std::optional<std::string>& timeoutEventToLog() const { return timeoutEventToLog_; }
  const std::optional<std::string>& ttlExpiryEventToLog() const { return ttlExpiryEventToLog_; }
  const std::vector<ABTExperimentLite>& ongoingExperiments() const { return ongoingExperiments_; }

 private:
  int32_t overflowPolicy_ = 0;
  std::optional<std::string> experimentId_;
  std::optional<std::string> variantId_;
  int64_t experimentStartTimeMillis_ = 0;
  std::optional<std::string> triggerEvent_;
  int64_t triggerTimeoutMillis_ = 0;
  int64_t timeToLiveMillis_ = 0;
  std::optional<std::string> setEventToLog_;
  std::optional<std::string> activateEventToLog_;
  std::optional<std::string> clearEventToLog_;
  std::optional<std::string> timeoutEventToLog_;
  std::optional<std::string> ttlExpiryEventToLog_;
  std::vector<ABTExperimentLite> ongoingExperiments_;
};

class RUDLifecycleEvents {
 public:
  RUDLifecycleEvents() = default;

  const std::string& setExperimentEventName() const { return setExperimentEventName_; }
  const std::string& activateExperimentEventName() const { return activateExperimentEventName_; }
  const std::string& clearExperimentEventName() const { return clearExperimentEventName_; }
  const std::string& timeoutExperimentEventName() const { return timeoutExperimentEventName_; }
  const std::string& expireExperimentEventName() const { return expireExperimentEventName_; }

  // Each setter keeps a name that begins with "_", and stores the event's
  // default for nullopt or any other name.
  void setSetExperimentEventName(const std::optional<std::string>& name);
  void setActivateExperimentEventName(const std::optional<std::string>& name);
  void setClearExperimentEventName(const std::optional<std::string>& name);
  void setTimeoutExperimentEventName(const std::optional<std::string>& name);
  void setExpireExperimentEventName(const std::optional<std::string>& name);

 private:
  std::string setExperimentEventName_ = "_exp_set";
  std::string activateExperimentEventName_ = "_exp_activate";
  std::string clearExperimentEventName_ = "_exp_clear";
  std::string timeoutExperimentEventName_ = "_exp_timeout";
  std::string expireExperimentEventName_ = "_exp_expire";
};

}  // namespace tessera
