// APMFeatureHost: what the features (sessions, screen views, ad exposure)
// use of the engine object, in one place the engine fills when it starts:
// whether an engine exists and is enabled, its session reporter, and the
// internal-event road for the features' events and the session user
// properties. With no engine installed, events go to
// APMAnalytics::logInternalEventWithOrigin (which drops them until an
// engine takes them) and the checks answer "no engine".
//
// A test installs an Engine of its own to record what the features log.
//
// Thread-safety: every method may be called from any thread; the closures
// run on the caller's thread, outside the host's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace tessera {

class APMSessionReporter;

class APMFeatureHost {
 public:
  APMFeatureHost() = delete;

  struct Engine {
    // Logs an internal event; timestamp (seconds since 1970) when the event
    // carries its own time, else it is timestamped at intake.
    std::function<void(const std::string& origin, const std::string& name,
                       const foundation::Value::Dictionary& parameters, std::optional<double> timestamp)>
        logInternalEvent;
    // Sets (a value) or clears (nullopt) an internal user property.
    std::function<void(const std::optional<foundation::Value>& value, const std::string& name,
                       const std::string& origin)>
        setInternalUserProperty;
    // The engine's enable switch; absent means enabled.
    std::function<bool()> isEnabled;
    // The engine's session reporter; may be null.
    std::shared_ptr<APMSessionReporter> sessionReporter;
    // Runs block on the engine's worker queue after every event and property
    // change logged before the call, and before those logged after it: the
    // one place where session numbers are taken. Absent: the block runs at
    // once on the caller's thread.
    std::function<void(std::function<void()> block)> runInEventOrder;
    // On the worker queue: stores "_sid" and "_sno" and logs "_s" with those
    // values at timestamp (clock seconds). Absent: the properties and the
    // event take the internal road (setInternalUserProperty,
    // logInternalEvent).
    std::function<void(int64_t sessionID, int64_t sessionNumber, double timestamp)> writeSessionStart;
  };

  // Installs the engine (nullopt: none), replacing the one before.
  static void setEngine(std::optional<Engine> engine);
  static bool engineExists();
  // An engine exists and it is enabled.
  static bool isEngineEnabled();
  // The engine's session reporter, or null without an engine.
  static std::shared_ptr<APMSessionReporter> sessionReporter();

  static void logInternalEvent(const std::string& origin, const std::string& name,
                               const foundation::Value::Dictionary& parameters,
                               std::optional<double> timestamp = std::nullopt);
  // See Engine::runInEventOrder; without an engine the block runs at once.
  static void runInEventOrder(std::function<void()> block);
  // See Engine::writeSessionStart; false when the engine has no such road
  // (the caller then takes the internal one).
  static bool writeSessionStart(int64_t sessionID, int64_t sessionNumber, double timestamp);
  // Without an engine the property change is dropped.
  static void setInternalUserProperty(const std::optional<foundation::Value>& value, const std::string& name,
                                      const std::string& origin);
};

}  // namespace tessera
