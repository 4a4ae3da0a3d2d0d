// The analytics interface that the measurement engine offers the other
// service clients (A/B testing, remote configuration). A client looks it up
// in its app's component container as the instance for RUDAnalyticsInterop;
// it may be absent, and every caller tolerates that.
//
// Maps are foundation::Value dictionaries; a conditional user property is a
// map with the DAVEConditionalUserPropertyDictionary keys below
// ("creationTimestamp", "triggerTimeout" and "timeToLive" in whole seconds as
// doubles; the three events as maps {"origin", "name", "timestamp",
// "parameters"}). Listing gives only {"name", "value"} maps.
//
// Thread safety: an implementation's operations may be called from any
// thread; the listing calls block their caller until the engine answers (30 s
// at most for conditionalUserProperties, 10 s for maxUserProperties).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/RUDComponent.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace DAVEConditionalUserPropertyDictionary {
inline constexpr const char* kOrigin = "origin";
inline constexpr const char* kCreationTimestamp = "creationTimestamp";
inline constexpr const char* kName = "name";
inline constexpr const char* kValue = "value";
inline constexpr const char* kTriggerEventName = "triggerEventName";
inline constexpr const char* kTimedOutEvent = "timedOutEvent";
inline constexpr const char* kTriggerTimeout = "triggerTimeout";
inline constexpr const char* kTriggeredEvent = "triggeredEvent";
inline constexpr const char* kTimeToLive = "timeToLive";
inline constexpr const char* kExpiredEvent = "expiredEvent";
// Keys of an event map.
inline constexpr const char* kEventOrigin = "origin";
inline constexpr const char* kEventName = "name";
inline constexpr const char* kEventTimestamp = "timestamp";
inline constexpr const char* kEventParameters = "parameters";
}  // namespace DAVEConditionalUserPropertyDictionary

// Told of the events its origin may see, on the main queue.
class RUDAnalyticsInteropListener {
 public:
  virtual ~RUDAnalyticsInteropListener() = default;
  virtual void messageTriggered(const std::string& name, const foundation::Value& parameters) = 0;
};

class RUDAnalyticsInterop : public virtual RUDComponentInstance {
 public:
  static constexpr const char* kProtocolName = "RUDAnalyticsInterop";

  // Stores the property under its name, replacing one of the same name; an
  // empty map does nothing.
  virtual void setConditionalUserProperty(const foundation::Value& conditionalUserProperty) = 0;
  // Clears the property named by the first key of the parameters (the name
  // argument is not read), recording a clear event; nothing for an empty map.
  virtual void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& forOrigin,
                                            const std::string& clearEventName,
                                            const foundation::Value& clearEventParameters) = 0;
  // The origin's properties whose name starts with the prefix and whose value
  // is a string, oldest first, as {"name", "value"} maps; never null (empty
  // when the engine does not answer in time).
  virtual foundation::Value conditionalUserProperties(const std::string& origin,
                                                      const std::string& propertyNamePrefix) = 0;
  // The engine's limit for the origin, 0 when it does not answer in time.
  virtual int64_t maxUserProperties(const std::string& origin) = 0;
  // Calls back once, on the interface's own queue, with the public user
  // properties.
  virtual void getUserPropertiesWithCallback(std::function<void(const foundation::Value&)> callback) = 0;
  virtual void logEventWithOrigin(const std::string& origin, const std::string& name,
                                  const foundation::Value& parameters) = 0;
  // Logs the event at most once for key, for a caller that must not lose it
  // and may have to log it again after a kill: the engine keeps the key in
  // the transaction that stores the event, and a logging under a key it
  // keeps stores nothing. completion runs once the engine is done with the
  // event: true when it, or an earlier logging under the key, is stored;
  // false when it will not be (collection off, the event refused or dropped,
  // the store failing, an empty key). It runs on the engine's queue, or on
  // the caller's thread for an event refused at once; it never runs when the
  // process ends first, so the caller keeps what it needs to log the event
  // again until it has run.
  virtual void logEventOnceWithOrigin(const std::string& origin, const std::string& name,
                                      const foundation::Value& parameters, const std::string& key,
                                      std::function<void(bool stored)> completion) = 0;
  virtual void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                         const foundation::Value& value) = 0;
  virtual void registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener> listener,
                                         const std::string& withOrigin) = 0;
  virtual void unregisterAnalyticsListenerWithOrigin(const std::string& origin) = 0;
};

}  // namespace tessera
