// An engine stand-in for the features' tests: installs itself as the
// features' engine (APMFeatureHost) and records every internal event and
// session property they log, until destroyed. Thread-safe: events arrive on
// the reporters' queues.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "measurement/features/APMFeatureHost.h"
#include "measurement/features/APMSessionReporter.h"
#include "platform/foundation/Value.h"

namespace tessera::test {

struct LoggedEvent {
  std::string origin;
  std::string name;
  foundation::Value::Dictionary parameters;
  // The event's own time, when it carries one.
  std::optional<double> timestamp;

  // A missing key reads as -1, so a stored -1 looks the same; has() tells the two apart.
  int64_t integer(const std::string& key) const {
    auto it = parameters.find(key);
    return it == parameters.end() ? -1 : it->second.asInt64();
  }
  std::string text(const std::string& key) const {
    auto it = parameters.find(key);
    return it == parameters.end() ? "<none>" : it->second.asString();
  }
  bool has(const std::string& key) const { return parameters.contains(key); }
};

// The destructor clears the features' engine whoever installed it, so two recorders mustn't
// overlap: the first to go would end the recording of the other.
class FeatureRecorder {
 public:
  explicit FeatureRecorder(std::shared_ptr<APMSessionReporter> session = nullptr) {
    APMFeatureHost::Engine engine;
    engine.sessionReporter = std::move(session);
    // Captures the shared state and not `this`, so a callback still held on a reporter's queue
    // after the recorder is destroyed writes to memory that is still alive.
    engine.logInternalEvent = [state = state_](const std::string& origin, const std::string& name,
                                               const foundation::Value::Dictionary& parameters,
                                               std::optional<double> timestamp) {
      std::lock_guard<std::mutex> lock(state->mutex);
      state->events.push_back(LoggedEvent{origin, name, parameters, timestamp});
    };
    engine.setInternalUserProperty = [state = state_](const std::optional<foundation::Value>& value,
                                                      const std::string& name, const std::string&) {
      std::lock_guard<std::mutex> lock(state->mutex);
      // Kept as "name=value": a missing value gives "name=<cleared>", a string is taken as it is,
      // and anything else is read as an integer, so 5 gives "name=5".
      state->properties.push_back(name + "=" + (!value ? "<cleared>" : value->isString() ? value->asString() : std::to_string(value->asInt64())));
    };
    APMFeatureHost::setEngine(std::move(engine));
  }
  ~FeatureRecorder() { APMFeatureHost::setEngine(std::nullopt); }
  // A copy's destructor would clear the engine while the original is still recording.
  FeatureRecorder(const FeatureRecorder&) = delete;
  FeatureRecorder& operator=(const FeatureRecorder&) = delete;

  // Returns a copy made under the lock, so callers can walk it while more events arrive.
  std::vector<LoggedEvent> events() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->events;
  }
  // Filters a snapshot and keeps the logging order, so back() is the latest event of that name.
  // The lock is taken inside events(); holding it here too would deadlock, as std::mutex isn't
  // recursive.
  std::vector<LoggedEvent> named(const std::string& name) const {
    std::vector<LoggedEvent> result;
    for (const auto& event : events()) {
      if (event.name == name) result.push_back(event);
    }
    return result;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& event : events()) names.push_back(event.name);
    return names;
  }
  std::vector<std::string> properties() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->properties;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->events.clear();
    state_->properties.clear();
  }

 private:
  struct State {
    mutable std::mutex mutex;
    std::vector<LoggedEvent> events;
    std::vector<std::string> properties;
  };
  // Created by its initializer before the constructor's body runs, so the lambdas there capture a
  // state that exists.
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tessera::test
