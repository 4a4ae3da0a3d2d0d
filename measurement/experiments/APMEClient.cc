/*
 * Resolves an SDK's flags through a weakly held manager, with a cache in front that is valid for
 * one generation of the manager's shared lookup state. A lookup first decides whether the cache
 * may be used, then compares generations, and asks the manager only on a miss. Activation,
 * staleness and reset go straight to the manager under the SDK's name. Once the manager is gone,
 * these calls quietly give null, false or nothing.
 */
#include "measurement/experiments/APMEClient.h"

#include "measurement/experiments/APMEManager.h"
#include "measurement/experiments/APMEMonitor.h"

namespace tessera {

using foundation::Value;

APMEClient::APMEClient(std::shared_ptr<APMESDKProperty> property, std::vector<APMEFlagPtr> defaultFlags,
                       std::weak_ptr<APMEManager> manager, std::shared_ptr<APMELookupState> lookup)
    : property_(std::move(property)),
      defaultFlags_(std::move(defaultFlags)),
      manager_(std::move(manager)),
      lookup_(std::move(lookup)) {}

std::shared_ptr<APMEClient> APMEClient::initWithSDKProperty(std::shared_ptr<APMESDKProperty> property,
                                                            std::vector<APMEFlagPtr> defaultFlags,
                                                            std::weak_ptr<APMEManager> manager) {
  if (!property) {
    APMEManager::monitor()->log(APMLogLevel::Error, 830000, "Cannot initialize the client with nil property");
    return nullptr;
  }
  std::shared_ptr<APMELookupState> lookup;
  // The client shares ownership of the counters, so they stay readable after the manager is
  // destroyed. If the manager is already gone, lookup stays null and valueForFlag bypasses the
  // cache.
  if (std::shared_ptr<APMEManager> owner = manager.lock()) lookup = owner->lookupState();
  return std::shared_ptr<APMEClient>(
      new APMEClient(std::move(property), std::move(defaultFlags), std::move(manager), std::move(lookup)));
}

Value APMEClient::resolve(std::string_view flagName) const {
  std::shared_ptr<APMEManager> manager = manager_.lock();
  if (!manager) return Value();
  return manager->flagValueForFlagName(flagName, property_->name());
}

Value APMEClient::valueForFlag(std::string_view flagName) const {
  if (flagName.empty()) {
    APMEManager::monitor()->log(APMLogLevel::Error, 830002, "Cannot get value for empty flag name");
    return Value();
  }
  // Verbose logging wants the manager's lines of every lookup; a queued
  // change must be waited for.
  if (!lookup_ || lookup_->pendingChanges.load(std::memory_order_acquire) != 0 ||
      APMEManager::monitor()->wouldReport(APMLogLevel::Verbose))
    return resolve(flagName);
  const uint64_t generation = lookup_->generation.load(std::memory_order_acquire);
  {
    base::MutexLock lock(cacheMutex_);
    // The cached generation starts at UINT64_MAX, so a first lookup at generation 0 takes the
    // other branch and adopts it.
    if (cacheGeneration_ == generation) {
      if (auto it = cache_.find(flagName); it != cache_.end()) return it->second;
    } else {
      // One generation covers the whole map: when 5 is read while the cache holds 4, every kept
      // value is dropped, not just this flag's.
      cache_.clear();
      cacheGeneration_ = generation;
    }
  }
  // Resolved after the generation was read: a change made meanwhile has
  // advanced it, so a value kept here under the older generation is never
  // answered again.
  Value value = resolve(flagName);
  // Null is not kept, so a flag without a value is asked for again on each lookup.
  if (!value.isNull()) {
    base::MutexLock lock(cacheMutex_);
    // The lock was released while the manager resolved, so another thread may have moved the cache
    // on. A value resolved under 4 is not stored in a cache now at 5, but is still returned to
    // this caller.
    if (cacheGeneration_ == generation) cache_.insert_or_assign(std::string(flagName), value);
  }
  return value;
}

Value APMEClient::objectForKeyedSubscript(const Value& key) const {
  if (!key.isString()) {
    APMEManager::monitor()->log(APMLogLevel::Error, 830003, "Cannot get flag value of an invalid flag name", key);
    return Value();
  }
  return valueForFlag(key.asString());
}

bool APMEClient::activateLatestSnapshot(foundation::Error* error) {
  std::shared_ptr<APMEManager> manager = manager_.lock();
  // With the manager gone this returns false and leaves error untouched.
  return manager && manager->activateSnapshotOfSDK(property_->name(), error);
}

bool APMEClient::hasStaleSnapshot() const {
  std::shared_ptr<APMEManager> manager = manager_.lock();
  return manager && manager->activatedSnapshotStatusOfSDKName(property_->name()) == 1;
}

void APMEClient::resetToDefaults() {
  if (std::shared_ptr<APMEManager> manager = manager_.lock()) manager->resetToDefaultsOfSDKName(property_->name());
}

std::shared_ptr<APMEExperimentObserverDelegate> APMEClient::delegate() const {
  base::MutexLock lock(delegateMutex_);
  // Returns a strong reference, which keeps the delegate alive while the caller uses it, or null
  // once it has been destroyed.
  return delegate_.lock();
}

void APMEClient::setDelegate(std::weak_ptr<APMEExperimentObserverDelegate> delegate) {
  base::MutexLock lock(delegateMutex_);
  delegate_ = std::move(delegate);
}

}  // namespace tessera
