// APMEClient: the handle an SDK holds after registering with the experiment
// manager. It resolves the SDK's flags (activated snapshot, then launched
// snapshot, then the registered default), activates the SDK's latest pending
// snapshot, tells whether the activated snapshot is stale and resets the SDK
// to its defaults, each by asking the manager under its SDK name.
//
// APMEExperimentObserverDelegate is what the registrant implements to hear
// of the client's news; each operation is optional, and the delegate says
// which it implements.
//
// Flag values are resolved by the manager, and each client keeps the values
// it was answered until the manager's state next changes (a registration,
// an activation, a reset, the start-up load): the engine asks for its
// switches on every event, and a repeated lookup then costs one lock and one
// hash lookup of the client's own. Verbose logging, a change still queued
// and a flag that resolves to nothing always go to the manager.
//
// Thread-safety: every method may be called from any thread. The client
// holds its manager and its delegate weakly. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "measurement/experiments/APMEFlag.h"
#include "measurement/experiments/APMESDKProperty.h"
#include "platform/base/ThreadAnnotations.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace tessera {

namespace dispatch {
class Queue;
}
class APMEClient;
class APMEManager;

// What a manager shares with its clients so they can tell whether the
// values they keep are current: a generation counter the manager advances
// after every change that can alter a flag's value (and when it goes away),
// and the number of changes queued but not yet made.
struct APMELookupState {
  std::atomic<uint64_t> generation{0};
  std::atomic<int64_t> pendingChanges{0};
};

class APMEExperimentObserverDelegate {
 public:
  virtual ~APMEExperimentObserverDelegate() = default;

  // A new pending snapshot of the client's SDK was stored. It stays pending
  // until the client's activateLatestSnapshot: a delegate that implements
  // this takes activation into its own hands. Called on queue(), or on the
  // main queue when the delegate gives none.
  virtual bool respondsToClientDidReceiveNewSnapshot() const { return false; }
  virtual void clientDidReceiveNewSnapshot(const std::shared_ptr<APMEClient>& /*client*/) {}
  // The service refused the SDK in the last fetch. Called on the manager's
  // serial queue.
  virtual bool respondsToClientDidReceiveFetchError() const { return false; }
  virtual void clientDidReceiveFetchError(const std::shared_ptr<APMEClient>& /*client*/,
                                          const foundation::Error& /*error*/) {}
  // Whether a fetch may run now. Called on the experiment worker queue.
  virtual bool respondsToShouldFetchExperimentsForClient() const { return false; }
  virtual bool shouldFetchExperimentsForClient(const std::shared_ptr<APMEClient>& /*client*/) { return true; }
  // The queue for clientDidReceiveNewSnapshot; nullptr when the delegate
  // names none.
  virtual std::shared_ptr<dispatch::Queue> queue() const { return nullptr; }
  virtual void setQueue(std::shared_ptr<dispatch::Queue> /*queue*/) {}
};

class APMEClient : public std::enable_shared_from_this<APMEClient> {
 public:
  // nullptr (830000) without a property.
  static std::shared_ptr<APMEClient> initWithSDKProperty(std::shared_ptr<APMESDKProperty> property,
                                                         std::vector<APMEFlagPtr> defaultFlags,
                                                         std::weak_ptr<APMEManager> manager);
  APMEClient(const APMEClient&) = delete;
  APMEClient& operator=(const APMEClient&) = delete;

  // The flag's value (an integer, double, string or boolean), or null: for
  // an empty name (830002), a flag without a registered default, or once
  // the manager is gone.
  foundation::Value valueForFlag(std::string_view flagName) const;
  // valueForFlag for a string key; any other key is refused (830003).
  foundation::Value objectForKeyedSubscript(const foundation::Value& key) const;
  // Applies the SDK's pending snapshot; false when there is none (the error
  // is then left alone) or for a bad name (the error set).
  bool activateLatestSnapshot(foundation::Error* error);
  // True when the activated snapshot is more than three days from now.
  bool hasStaleSnapshot() const;
  // Drops the activated snapshot: flags resolve from the launched snapshot,
  // then the defaults.
  void resetToDefaults();

  std::string SDKName() const { return property_->name(); }
  std::vector<APMEFlagPtr> defaultFlags() const { return defaultFlags_; }
  const std::shared_ptr<APMESDKProperty>& SDKProperty() const { return property_; }
  std::shared_ptr<APMEExperimentObserverDelegate> delegate() const;
  void setDelegate(std::weak_ptr<APMEExperimentObserverDelegate> delegate);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  APMEClient(std::shared_ptr<APMESDKProperty> property, std::vector<APMEFlagPtr> defaultFlags,
             std::weak_ptr<APMEManager> manager, std::shared_ptr<APMELookupState> lookup);
  foundation::Value resolve(std::string_view flagName) const;

  const std::shared_ptr<APMESDKProperty> property_;
  const std::vector<APMEFlagPtr> defaultFlags_;
  const std::weak_ptr<APMEManager> manager_;
  const std::shared_ptr<APMELookupState> lookup_;
  mutable base::Mutex delegateMutex_;
  std::weak_ptr<APMEExperimentObserverDelegate> delegate_ GUARDED_BY(delegateMutex_);
  // The values answered at generation cacheGeneration_.
  mutable base::Mutex cacheMutex_;
  mutable uint64_t cacheGeneration_ GUARDED_BY(cacheMutex_) = UINT64_MAX;
  mutable std::unordered_map<std::string, foundation::Value, Hash, std::equal_to<>> cache_ GUARDED_BY(cacheMutex_);
};

}  // namespace tessera
