#include "measurement/features/APMFeatureHost.h"

#include <mutex>

#include "measurement/engine/APMAnalytics.h"

namespace tessera {
namespace {

std::mutex& hostMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

std::optional<APMFeatureHost::Engine>& installed() {
  static auto* const engine = new std::optional<APMFeatureHost::Engine>;
  return *engine;
}

std::optional<APMFeatureHost::Engine> current() {
  std::lock_guard<std::mutex> lock(hostMutex());
  return installed();
}

}  // namespace

void APMFeatureHost::setEngine(std::optional<Engine> engine) {
  std::optional<Engine> old;
  {
    std::lock_guard<std::mutex> lock(hostMutex());
    old = std::move(installed());
    installed() = std::move(engine);
  }
  // The old engine's closures and reporter go outside the lock.
}

bool APMFeatureHost::engineExists() { return current().has_value(); }

bool APMFeatureHost::isEngineEnabled() {
  std::optional<Engine> engine = current();
  return engine && (!engine->isEnabled || engine->isEnabled());
}

std::shared_ptr<APMSessionReporter> APMFeatureHost::sessionReporter() {
  std::optional<Engine> engine = current();
  return engine ? engine->sessionReporter : nullptr;
}

void APMFeatureHost::logInternalEvent(const std::string& origin, const std::string& name,
                                      const foundation::Value::Dictionary& parameters,
                                      std::optional<double> timestamp) {
  std::optional<Engine> engine = current();
  if (engine && engine->logInternalEvent) {
    engine->logInternalEvent(origin, name, parameters, timestamp);
  } else if (timestamp) {
    // An event with a time of its own (a manual screen view) keeps it.
    APMAnalytics::logInternalEventWithOrigin(origin, name, *timestamp, parameters);
  } else {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  }
}

void APMFeatureHost::setInternalUserProperty(const std::optional<foundation::Value>& value, const std::string& name,
                                             const std::string& origin) {
  std::optional<Engine> engine = current();
  if (engine && engine->setInternalUserProperty) engine->setInternalUserProperty(value, name, origin);
}

}  // namespace tessera
