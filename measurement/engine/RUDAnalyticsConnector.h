// RUDAnalyticsConnector: the analytics library's entry for the other service
// clients of the process, the component the container hands out for
// RUDAnalyticsInterop. A/B testing writes, clears and lists conditional user
// properties through it; remote configuration reads user properties and logs
// its personalization event; the crash reporter logs its crash event and
// listens to analytics events for its breadcrumbs. The allow and deny tables
// of RUDConnectorUtils keep those clients off the engine's own events,
// parameters and user properties and away from its hidden events; refusals
// are silent.
//
// The connector holds no engine state: every operation forwards to
// RUDAnalytics or to the conditional-user-property controller. It keeps only
// its listeners, one per origin, and the handle of the one log-event
// listener it installs while it has any.
//
// Thread-safety: every operation may be called from any thread; the listener
// table is guarded by a lock, so registration, removal and delivery may
// overlap. Listeners are called on the main queue. conditionalUserProperties
// (30 s at most) and maxUserProperties (10 s at most) block their caller
// until the engine answers; called on the engine's worker queue or on the
// connector queue, which would have to give that answer, they return the
// empty answer at once. Not copyable.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/engine/APMAnalytics.h"
#include "measurement/interop/RUDAnalyticsInterop.h"
#include "measurement/store/APMConditionalUserProperty.h"
#include "measurement/store/APMEvent.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class RUDAnalytics;
class RUDComponent;
struct RUDLibrary;

class RUDAnalyticsConnector final : public RUDAnalyticsInterop,
                                    public std::enable_shared_from_this<RUDAnalyticsConnector> {
 public:
  static constexpr const char* kLibraryName = "rud-analytics";
  static constexpr const char* kLibraryVersion = "7.3.0";
  static constexpr const char* kQueueLabel = "zoz.revavi.analytics_connector.queue";
  // The longest maxUserProperties waits for the engine.
  static constexpr double kMaxUserPropertiesTimeoutSeconds = 10;

  // Registers the library with the core (the class load).
  static void load();
  static const RUDLibrary& library();
  // One lazy component for RUDAnalyticsInterop whose block makes a new
  // connector on every lookup and never lets the container cache it.
  static std::vector<std::shared_ptr<RUDComponent>> componentsToRegister();
  // The serial queue every connector of the process prepares answers on.
  static const std::shared_ptr<dispatch::Queue>& connectorQueue();

  RUDAnalyticsConnector() = default;
  ~RUDAnalyticsConnector() override;
  RUDAnalyticsConnector(const RUDAnalyticsConnector&) = delete;
  RUDAnalyticsConnector& operator=(const RUDAnalyticsConnector&) = delete;

  // --- RUDAnalyticsInterop ----------------------------------------------------------
  // A map holding a key of the wrong type (or an event map that makes no
  // event) sets nothing.
  void setConditionalUserProperty(const foundation::Value& conditionalUserProperty) override;
  void clearConditionalUserProperty(const std::string& userPropertyName, const std::string& forOrigin,
                                    const std::string& clearEventName,
                                    const foundation::Value& clearEventParameters) override;
  foundation::Value conditionalUserProperties(const std::string& origin,
                                              const std::string& propertyNamePrefix) override;
  int64_t maxUserProperties(const std::string& origin) override;
  void getUserPropertiesWithCallback(std::function<void(const foundation::Value&)> callback) override;
  void logEventWithOrigin(const std::string& origin, const std::string& name,
                          const foundation::Value& parameters) override;
  void logEventOnceWithOrigin(const std::string& origin, const std::string& name,
                              const foundation::Value& parameters, const std::string& key,
                              std::function<void(bool stored)> completion) override;
  void setUserPropertyWithOrigin(const std::string& origin, const std::string& name,
                                 const foundation::Value& value) override;
  void registerAnalyticsListener(std::shared_ptr<RUDAnalyticsInteropListener> listener,
                                 const std::string& withOrigin) override;
  void unregisterAnalyticsListenerWithOrigin(const std::string& origin) override;

  // --- conversions ------------------------------------------------------------------
  // Numbers and strings as they are; engine values as plain numbers and
  // strings; anything else (item arrays) left out.
  static foundation::Value simplifiedParametersFromEventParameters(const APMParameters& parameters);
  // An internal event from {"origin", "name", "timestamp" (now when absent),
  // "parameters"}; nullopt for a map that makes no event.
  static std::optional<APMEvent> eventFromDictionary(const foundation::Value& dictionary);
  // An internal event of origin stamped now.
  static std::optional<APMEvent> eventWithOrigin(const std::string& origin, const std::string& eventName,
                                                 const foundation::Value& params);
  // The property a DAVEConditionalUserPropertyDictionary map describes;
  // nullopt when a known key holds a value of the wrong type.
  static std::optional<APMConditionalUserProperty> propertyFromDictionary(const foundation::Value& dictionary);

  // --- state ------------------------------------------------------------------------
  std::weak_ptr<RUDAnalytics> analytics() const { return analytics_; }
  void setAnalytics(std::weak_ptr<RUDAnalytics> analytics) { analytics_ = std::move(analytics); }
  std::optional<APMLogEventListenerToken> logEventListener() const;
  // The registered origins.
  std::vector<std::string> listenerOrigins() const;

 private:
  // The parameters an event of a client is logged with; nullopt for one the
  // allow and deny tables refuse.
  static std::optional<foundation::Value::Dictionary> parametersToLog(const std::string& origin,
                                                                      const std::string& name,
                                                                      const foundation::Value& parameters);
  // The installed log-event listener's body, on the analytics serial queue.
  void deliver(const APMEvent& event);

  std::weak_ptr<RUDAnalytics> analytics_;
  mutable base::Mutex mutex_;  // guards the two fields below
  std::optional<APMLogEventListenerToken> logEventListener_ GUARDED_BY(mutex_);
  std::optional<std::map<std::string, std::shared_ptr<RUDAnalyticsInteropListener>>> listeners_ GUARDED_BY(mutex_);
};

}  // namespace tessera
