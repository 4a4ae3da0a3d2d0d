// APMEvent: one event with its origin, name, timestamps and sanitised
// parameters, and the engine's per-event flags kept as reserved parameters
// ("_o" origin, "_c" conversion, "_r" real-time, "_dbg" debug). An event is
// validated and sanitised when it is made, so an existing event is always
// well formed. Converts to the message APMPBEvent and back.
//
// APMUserAttribute: one user property with its origin, value and last set
// time; converts to APMPBUserAttribute.
//
// Thread-safety: plain values; built on one queue, then read. Flag and
// parameter changes need the same discipline as any value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "measurement/messages/APMPBMessages.h"
#include "measurement/store/APMValue.h"

namespace tessera {

class APMEvent {
 public:
  // The event, or nullopt when the origin (a forwarded "+ziv" origin or an
  // internal name of at most 32 characters) or the name (public or
  // internal rules by isPublic) fails; the validator logs why. Parameters
  // (raw objects or values) are sanitised with the same rules; "_o" is set
  // to the origin.
  static std::optional<APMEvent> create(const std::string& origin, bool isPublic, const std::string& name,
                                        double timestamp, double previousTimestamp,
                                        const APMRawParameters& parameters);
  // The event a message holds, made with the internal rules; nullopt
  // without an "_o" string parameter or when the event does not validate.
  // Array parameters are not read back.
  static std::optional<APMEvent> createWithEventProto(const measurement::APMPBEvent& proto);

  // Copies are made anew with the internal rules.
  std::optional<APMEvent> copyWithPreviousTimestamp(double previousTimestamp) const;
  // The same change in place, for an event made with the internal rules:
  // its parameters sanitise to themselves, so making it anew would only
  // repeat the work.
  void setPreviousTimestamp(double previousTimestamp);
  std::optional<APMEvent> copyWithParameters(const APMParameters& parameters) const;

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  double timestamp() const { return timestamp_; }
  double previousTimestamp() const { return previousTimestamp_; }
  const APMParameters& parameters() const { return parameters_; }

  bool isConversion() const;
  // true stores "_c" only when the value/currency rule passes (and clears
  // a recorded error 10); false removes it and records error 10.
  void setConversion(bool conversion);
  bool isRealtime() const;
  void setRealtime(bool realtime);
  bool isDebug() const;
  void setDebug(bool debug);
  // A conversion, or an ad impression: "value" must come with a currency.
  bool shouldValidateParams() const;

  // Default parameters under the event's own (the event's values win).
  void applyParameters(const APMRawParameters& defaults);
  // Adds "_si" and any "_sc", "_sn" when the event has none of them yet;
  // true when added.
  bool addScreenParameters(const APMRawParameters& screen);

  std::unique_ptr<measurement::APMPBEvent> protoEvent() const;

 private:
  APMEvent() = default;

  APMParameters parameters_;
  std::string origin_;
  std::string name_;
  double timestamp_ = 0;
  double previousTimestamp_ = 0;
};

// true for the internal error event "_err"; an empty name logs 18004.
bool APMIsErrorEvent(const APMEvent& event);
// true for "_assc" and "_assr", and for "_iap" whose "subscription" is the
// integer 1.
bool APMIsSubscriptionEvent(const APMEvent& event);
// The items of all the event's array parameters together.
int64_t APMEventArrayItemCount(const APMEvent& event);

class APMUserAttribute {
 public:
  // nullopt unless the name passes the internal user property name rule and
  // the value the internal user property value rule.
  static std::optional<APMUserAttribute> create(const std::string& origin, const std::string& name,
                                                const APMValue& value, double lastSetTimestamp);

  const std::string& origin() const { return origin_; }
  const std::string& name() const { return name_; }
  const APMValue& value() const { return value_; }
  double lastSetTimestamp() const { return lastSetTimestamp_; }
  bool isPublic() const { return !name_.empty() && name_.front() != '_'; }

  std::unique_ptr<measurement::APMPBUserAttribute> protoUserAttribute() const;

 private:
  APMUserAttribute(std::string origin, std::string name, APMValue value, double lastSetTimestamp)
      : origin_(std::move(origin)), name_(std::move(name)), value_(std::move(value)),
        lastSetTimestamp_(lastSetTimestamp) {}

  std::string origin_;
  std::string name_;
  APMValue value_;
  double lastSetTimestamp_;
};

}  // namespace tessera
