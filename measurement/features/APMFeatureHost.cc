/*
 * Routes the features' calls to one process-wide set of engine closures. A call takes a shared_ptr
 * snapshot of the engine under the mutex and runs the closure after the mutex is free, so a
 * closure may call back into the host. An engine replaced in the meantime lives on until the calls
 * that hold it have ended. Where a closure is absent, the method falls back to another road,
 * returns false or does nothing.
 */
#include "measurement/features/APMFeatureHost.h"

#include <mutex>
#include <utility>

#include "measurement/engine/APMAnalytics.h"

namespace tessera {
namespace {

// Allocated once and never deleted, so a call made during process exit still finds a live mutex.
std::mutex& hostMutex() {
  static auto* const mutex = new std::mutex;
  return *mutex;
}

// Shared, not copied: every screen change asks for the engine several
// times, and a copy of its closures costs allocations each time.
std::shared_ptr<const APMFeatureHost::Engine>& installed() {
  static auto* const engine = new std::shared_ptr<const APMFeatureHost::Engine>;
  return *engine;
}

std::shared_ptr<const APMFeatureHost::Engine> current() {
  std::lock_guard<std::mutex> lock(hostMutex());
  return installed();
}

}  // namespace

void APMFeatureHost::setEngine(std::optional<Engine> engine) {
  // Built before the lock is taken, so the allocation and the move of the closures stay outside
  // it.
  std::shared_ptr<const Engine> replacement = engine ? std::make_shared<const Engine>(std::move(*engine)) : nullptr;
  std::shared_ptr<const Engine> old;
  {
    std::lock_guard<std::mutex> lock(hostMutex());
    // If old is the last owner, the closures' destructors run after the unlock. Under the lock, a
    // destructor that called the host would wait for a mutex its own thread holds.
    old = std::exchange(installed(), std::move(replacement));
  }
  // The old engine's closures and reporter go outside the lock.
}

bool APMFeatureHost::engineExists() { return current() != nullptr; }

bool APMFeatureHost::isEngineEnabled() {
  std::shared_ptr<const Engine> engine = current();
  // The closure is tested before the call because calling an empty std::function throws.
  return engine && (!engine->isEnabled || engine->isEnabled());
}

std::shared_ptr<APMSessionReporter> APMFeatureHost::sessionReporter() {
  std::shared_ptr<const Engine> engine = current();
  return engine ? engine->sessionReporter : nullptr;
}

void APMFeatureHost::logInternalEvent(const std::string& origin, const std::string& name,
                                      const foundation::Value::Dictionary& parameters,
                                      std::optional<double> timestamp) {
  std::shared_ptr<const Engine> engine = current();
  if (engine && engine->logInternalEvent) {
    engine->logInternalEvent(origin, name, parameters, timestamp);
  } else if (timestamp) {
    // An event with a time of its own (a manual screen view) keeps it.
    APMAnalytics::logInternalEventWithOrigin(origin, name, *timestamp, parameters);
  } else {
    APMAnalytics::logInternalEventWithOrigin(origin, name, parameters);
  }
}

void APMFeatureHost::runInEventOrder(std::function<void()> block) {
  if (!block) return;
  std::shared_ptr<const Engine> engine = current();
  if (engine && engine->runInEventOrder) {
    engine->runInEventOrder(std::move(block));
  } else {
    block();
  }
}

bool APMFeatureHost::writeSessionStart(int64_t sessionID, int64_t sessionNumber, double timestamp) {
  std::shared_ptr<const Engine> engine = current();
  // False is returned before anything is written, so a caller that then takes the internal road
  // does not record the start twice.
  if (!engine || !engine->writeSessionStart) return false;
  engine->writeSessionStart(sessionID, sessionNumber, timestamp);
  return true;
}

void APMFeatureHost::setInternalUserProperty(const std::optional<foundation::Value>& value, const std::string& name,
                                             const std::string& origin) {
  std::shared_ptr<const Engine> engine = current();
  if (engine && engine->setInternalUserProperty) engine->setInternalUserProperty(value, name, origin);
}

}  // namespace tessera
