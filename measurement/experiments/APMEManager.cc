/*
 * Keeps clients, default flags and experiment snapshots per SDK in maps under mutex_ and answers
 * flag lookups from them. Fetched snapshots enter as pending; activation splits one into an
 * activated and a launched snapshot, which lookups try in that order before the default.
 * Registration, reset and the task manager's loaded or fetched snapshots go through
 * dispatchChange, which counts them in lookup_ and runs them on the serial queue. Lookups first
 * call awaitPendingChanges and then take the lock. Changes that can alter a flag's value call
 * flagsChanged under the exclusive lock, and the task manager is called with the lock released.
 */
#include "measurement/experiments/APMEManager.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <mutex>

#include "measurement/base/APMError.h"
#include "measurement/base/APMProcessMonitor.h"
#include "measurement/experiments/APMEExperimentRequestBuilder.h"
#include "measurement/experiments/APMEMonitor.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/Queue.h"

namespace tessera {

using foundation::Error;
using foundation::Value;

std::shared_ptr<APMEManager> APMEManager::sharedInstance() {
  // The holder is allocated once and never freed, so static destruction at process exit does not
  // destroy the manager. Concurrent first calls wait until the initialiser has finished.
  static auto* instance = [] {
    std::shared_ptr<APMETaskManager> taskManager = APMETaskManager::init();
    auto* manager = new std::shared_ptr<APMEManager>(initWithTaskManager(taskManager));
    // Starting comes after initWithTaskManager has set the delegate; a start report sent earlier
    // would find no manager to take the loaded snapshots.
    taskManager->startTaskManager();
    return manager;
  }();
  return *instance;
}

const std::shared_ptr<APMEMonitor>& APMEManager::monitor() {
  // Built apart from sharedInstance, so code that runs while the manager is still being made can
  // log without re-entering that static's initialiser.
  static auto* instance = new std::shared_ptr<APMEMonitor>(std::make_shared<APMEMonitor>(APMProcessMonitor()));
  return *instance;
}

int64_t APMEManager::version() {
  const std::string text = "10000000";
  // With three characters or fewer nothing would be left for std::stoll to parse, and it throws on
  // an empty string. The eight characters here leave substr(0, 5), which is 10000.
  if (text.size() < 4) return 0;
  return std::stoll(text.substr(0, text.size() - 3));
}

// The delegate is set here and not in the constructor because it needs a shared_ptr to the
// finished object.
std::shared_ptr<APMEManager> APMEManager::initWithTaskManager(std::shared_ptr<APMETaskManager> taskManager) {
  std::shared_ptr<APMEManager> manager(new APMEManager());
  manager->serialQueue_ = dispatch::Queue::createSerial("APMEExperimentSerialQueue");
  manager->serialQueue_->setTargetQueue(dispatch::Queue::global(dispatch::Priority::Background));
  manager->taskManager_ = std::move(taskManager);
  if (manager->taskManager_) manager->taskManager_->setDelegate(manager);
  return manager;
}

// Clients that outlive their manager answer nothing more.
APMEManager::~APMEManager() { lookup_->generation.fetch_add(1, std::memory_order_acq_rel); }

// Blocks queued here are not counted in pendingChanges, so lookups do not wait for them. A block
// that changes state lookups must see belongs in dispatchChange.
void APMEManager::dispatchAsyncOnSerialQueue(std::function<void()> block) { serialQueue_->async(std::move(block)); }

void APMEManager::dispatchSyncOnSerialQueue(const std::function<void()>& block) { serialQueue_->sync(block); }

void APMEManager::dispatchChange(std::function<void()> block) {
  // Counted before the block is queued: once this method has returned, a lookup on the same thread
  // finds either a count above zero or the change already made.
  lookup_->pendingChanges.fetch_add(1, std::memory_order_acq_rel);
  // Holding self keeps the manager alive until the block has run, which is why callers may capture
  // a bare this in their blocks.
  serialQueue_->async([self = shared_from_this(), block = std::move(block)] {
    block();
    self->lookup_->pendingChanges.fetch_sub(1, std::memory_order_acq_rel);
  });
}

void APMEManager::awaitPendingChanges() const {
  // The isCurrent test prevents a deadlock: a block on the serial queue that waited for its own
  // queue would never finish. During such a block the count is still above zero, so the count
  // alone would not let it through.
  if (lookup_->pendingChanges.load(std::memory_order_acquire) == 0 || serialQueue_->isCurrent()) return;
  // The queue is serial and first in, first out, so when this empty block has run, every change
  // queued before it has run too.
  serialQueue_->sync([] {});
}

// The caller holds mutex_. The returned shared_ptr keeps the snapshot usable after the lock is
// released, even if the map entry is replaced meanwhile.
std::shared_ptr<APMESnapshot> APMEManager::snapshotIn(const Map<std::shared_ptr<APMESnapshot>>& map,
                                                      std::string_view SDKName) {
  auto it = map.find(SDKName);
  return it == map.end() ? nullptr : it->second;
}

std::shared_ptr<APMESnapshot> APMEManager::activatedSnapshotOfSDKName(std::string_view SDKName) {
  // Waiting must come before locking. A queued change needs the exclusive lock, so waiting for it
  // with the reader lock held would block both for good.
  awaitPendingChanges();
  base::ReaderLock lock(mutex_);
  return snapshotIn(activated_, SDKName);
}

std::shared_ptr<APMESnapshot> APMEManager::pendingSnapshotOfSDKName(std::string_view SDKName) {
  awaitPendingChanges();
  base::ReaderLock lock(mutex_);
  return snapshotIn(pending_, SDKName);
}

std::shared_ptr<APMESnapshot> APMEManager::launchedSnapshotOfSDKName(std::string_view SDKName) {
  awaitPendingChanges();
  base::ReaderLock lock(mutex_);
  return snapshotIn(launched_, SDKName);
}

// --- registration and lookups ----------------------------------------------------

std::shared_ptr<APMEClient> APMEManager::registerSDKProperty(const std::shared_ptr<APMESDKProperty>& property,
                                                             const Value::Dictionary& defaultFlags) {
  if (!property) {
    monitor()->log(APMLogLevel::Error, 800000, "Cannot register client with a nil SDK property");
    return nullptr;
  }
  const std::string name = property->name();
  if (name.empty()) {
    monitor()->log(APMLogLevel::Error, 800001, "Cannot register experiment client with no SDK name");
    return nullptr;
  }
  Map<DefaultFlag> flags;
  std::vector<APMEFlagPtr> flagList;
  for (const auto& [flagName, value] : defaultFlags) {
    APMEFlagPtr flag = APMEFlagWithNameAndValue(flagName, value);
    // One default that cannot be a flag refuses the whole registration. Nothing has been queued
    // yet, so an earlier registration of the name stays as it was.
    if (!flag) {
      monitor()->log(APMLogLevel::Error, 800002, "Cannot register experiment client invalid flags. Flag name, value",
                     flagName, value);
      return nullptr;
    }
    // The value is read back from the flag message, so defaults come out in the same form as
    // snapshot values; a default of true, for example, is kept as the integer 1.
    flags.insert_or_assign(flagName, DefaultFlag{flag, APMEFlagValue(flag)});
    flagList.push_back(std::move(flag));
  }
  // The client gets only a weak pointer to the manager. The manager holds its clients strongly in
  // clients_, so a strong pointer back would form a cycle and neither would be freed.
  std::shared_ptr<APMEClient> client = APMEClient::initWithSDKProperty(property, std::move(flagList), weak_from_this());
  if (!client) {
    monitor()->log(APMLogLevel::ErrorSampled, 800004, "Cannot register client. SDK name", name);
    return nullptr;
  }
  dispatchChange([this, name, client, property, flags = std::move(flags)]() mutable {
    bool replaced;
    {
      // Client and defaults are replaced under one lock, so no lookup sees the new client with the
      // old defaults. The SDK's snapshots are not touched and keep applying after a repeated
      // registration.
      base::WriterLock lock(mutex_);
      replaced = clients_.contains(name);
      clients_.insert_or_assign(name, client);
      defaultFlags_.insert_or_assign(name, std::move(flags));
      flagsChanged();
    }
    if (replaced) {
      monitor()->log(APMLogLevel::Warning, 800003,
                     "Registered an SDK that has already registered. Default flags will be overwritten. SDK name",
                     name);
    }
    APMEExperimentRequestBuilder::sharedInstance()->addSDKProperty(property);
    monitor()->log(APMLogLevel::Verbose, 800005, "Registered client", name);
  });
  return client;
}

std::shared_ptr<APMEClient> APMEManager::clientForSDKName(std::string_view SDKName) {
  if (SDKName.empty()) {
    monitor()->log(APMLogLevel::Error, 800007, "Cannot find the client for empty SDK Name");
    return nullptr;
  }
  awaitPendingChanges();
  base::ReaderLock lock(mutex_);
  auto it = clients_.find(SDKName);
  return it == clients_.end() ? nullptr : it->second;
}

// Works in two steps: under the reader lock it copies the default and takes both snapshot
// pointers, then it searches the snapshots without the lock. Suppose the default is 1, the
// launched snapshot holds 5 and the activated one lacks the flag: the result is 5.
Value APMEManager::flagValueForFlagName(std::string_view flagName, std::string_view SDKName) {
  if (SDKName.empty()) {
    monitor()->log(APMLogLevel::Error, 800010, "Cannot retrieve flag value for empty SDK name");
    return Value();
  }
  if (flagName.empty()) {
    monitor()->log(APMLogLevel::Error, 800011, "Cannot retrieve flag value for empty flag name");
    return Value();
  }
  awaitPendingChanges();
  std::shared_ptr<APMESnapshot> activated;
  std::shared_ptr<APMESnapshot> launched;
  Value defaultValue;
  {
    base::ReaderLock lock(mutex_);
    const bool registered = clients_.contains(SDKName);
    auto defaults = registered ? defaultFlags_.find(SDKName) : defaultFlags_.end();
    const DefaultFlag* flag = nullptr;
    if (defaults != defaultFlags_.end()) {
      auto it = defaults->second.find(flagName);
      if (it != defaults->second.end()) flag = &it->second;
    }
    if (!flag) {
      const bool hasDefaults = defaults != defaultFlags_.end();
      // Released before logging, so that reporting does not hold up writers. The iterators and the
      // flag pointer must not be followed after this; the branches below use only the two
      // booleans.
      lock.unlock();
      if (!registered) {
        monitor()->log(APMLogLevel::Warning, 800012, "SDK is not registered yet", SDKName);
      } else if (!hasDefaults) {
        monitor()->log(APMLogLevel::Warning, 800013, "Cannot get flag for unregistered SDK. SDK name, flag name",
                       SDKName, flagName);
      } else {
        // A flag without a registered default is never resolved, whatever a
        // snapshot holds.
        monitor()->log(APMLogLevel::Warning, 800014, "Cannot get flag for unregistered flag. SDK name, flag name",
                       SDKName, flagName);
      }
      return Value();
    }
    defaultValue = flag->value;
    // Both pointers are taken under the same lock as the default. Activation replaces the two
    // snapshots under the exclusive lock, so a lookup cannot pair a new activated snapshot with an
    // old launched one.
    activated = snapshotIn(activated_, SDKName);
    launched = snapshotIn(launched_, SDKName);
  }
  // Asked once, because describing a snapshot is costly and this path runs on each lookup that
  // gets this far.
  const bool verbose = monitor()->wouldReport(APMLogLevel::Verbose);
  if (verbose) {
    monitor()->log(APMLogLevel::Verbose, 800015, "Looking for activated flag. SDK name, flag name, activated snapshot",
                   SDKName, flagName, activated ? Value(activated->description()) : Value());
  }
  if (activated) {
    Value value = APMEFlagValue(activated->flagByName(flagName));
    // Only null falls through. A flag set to 0 or to an empty string is a real value and hides the
    // launched value and the default.
    if (!value.isNull()) return value;
  }
  if (verbose) {
    monitor()->log(APMLogLevel::Verbose, 800016,
                   "Cannot find activated flag. Looking for launched flag. SDK name, flag name, launched flag", SDKName,
                   flagName, launched ? Value(launched->description()) : Value());
  }
  if (launched) {
    Value value = APMEFlagValue(launched->flagByName(flagName));
    if (!value.isNull()) return value;
  }
  if (verbose) {
    monitor()->log(APMLogLevel::Verbose, 800019,
                   "Cannot find launched flag. Returned the default flag value. SDK name, flag name, default flag",
                   SDKName, flagName, defaultValue);
  }
  return defaultValue;
}

std::vector<int64_t> APMEManager::experimentIDs() {
  awaitPendingChanges();
  std::vector<int64_t> ids;
  {
    base::ReaderLock lock(mutex_);
    for (const auto& [name, client] : clients_) {
      // An SDK with its own diversion key reports its experiments itself.
      if (client->SDKProperty()->diversionKey()) continue;
      if (auto snapshot = snapshotIn(activated_, name)) {
        for (const auto& experiment : snapshot->experiments()) {
          if (experiment->experimentID() != 0) ids.push_back(experiment->experimentID());
        }
      }
    }
  }
  // clients_ is unordered, so sorting makes the result independent of map order. An ID activated
  // for two SDKs appears twice.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// --- activation, status, resets ----------------------------------------------------

bool APMEManager::activateSnapshotOfSDK(const std::string& SDKName, Error* error) {
  if (SDKName.empty()) {
    APMSetError(error, kAPMErrorBadArgument, "SDK name cannot be empty");
    monitor()->log(APMLogLevel::Warning, 800022, "Cannot activate a pending snapshot for an empty SDK name");
    return false;
  }
  awaitPendingChanges();
  std::shared_ptr<APMESnapshot> pending;
  double timestamp;
  {
    base::WriterLock lock(mutex_);
    auto it = pending_.find(SDKName);
    if (it == pending_.end()) {
      lock.unlock();
      monitor()->log(APMLogLevel::Warning, 800023, "No pending snapshot to activate. SDK name", SDKName);
      return false;
    }
    // This reference keeps the snapshot alive past the erase below; the task manager still needs
    // it after the lock is released.
    pending = it->second;
    timestamp = base::Clock::current()->wallTime();
    std::shared_ptr<APMESnapshot> activated = APMESnapshot::initWithSDKName(SDKName, {});
    activated->setTimestamp(timestamp);
    // With experiments 0, 7 and 9, the flags of 7 and 9 are merged into the activated snapshot and
    // 0 becomes the launched one. Without an experiment 0 the previous launched snapshot stays in
    // force.
    for (const auto& experiment : pending->experiments()) {
      if (experiment->experimentID() != 0) {
        activated->addFlags(experiment->flags(), experiment->experimentID());
      } else if (auto launched = APMESnapshot::initWithSDKName(SDKName, {experiment})) {
        launched->setTimestamp(timestamp);
        launched_.insert_or_assign(SDKName, std::move(launched));
      }
    }
    activated_.insert_or_assign(SDKName, std::move(activated));
    pending_.erase(it);
    flagsChanged();
  }
  // The same timestamp goes to the task manager as to the in-memory snapshots, so both count their
  // age from one moment.
  taskManager_->activatePendingSnapshot(pending, timestamp);
  monitor()->log(APMLogLevel::Verbose, 800028, "Successfully activated a snapshot of SDK", SDKName);
  return true;
}

int APMEManager::activatedSnapshotStatusOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    monitor()->log(APMLogLevel::Error, 800024, "Cannot check activated snapshot for empty SDK Name");
    return -1;
  }
  awaitPendingChanges();
  std::shared_ptr<APMESnapshot> activated;
  {
    base::ReaderLock lock(mutex_);
    if (!clients_.contains(SDKName)) return -1;
    activated = snapshotIn(activated_, SDKName);
  }
  // A timestamp of practically zero counts as never activated and gives the same answer as a
  // missing snapshot.
  if (!activated || activated->timestamp() <= DBL_EPSILON) return -2;
  // The absolute value covers a wall clock that was set back: activated at 1000 and read at 400
  // gives an age of 600, not -600, so a large jump in either direction counts as stale.
  const double age = std::fabs(base::Clock::current()->wallTime() - activated->timestamp());
  return age > APMEDatabase::kStaleInterval ? 1 : 0;
}

void APMEManager::resetToDefaultsOfSDKName(const std::string& SDKName) {
  if (SDKName.empty()) {
    monitor()->log(APMLogLevel::Error, 800025, "Cannot reset to defaults for empty SDK Name");
    return;
  }
  awaitPendingChanges();
  bool removed;
  {
    base::WriterLock lock(mutex_);
    // Only the activated snapshot goes. A flag that the launched snapshot holds resolves to that
    // value next, and to the registered default otherwise.
    removed = activated_.erase(SDKName) > 0;
    flagsChanged();
  }
  if (removed) {
    taskManager_->resetToDefaultsForSDKName(SDKName);
    monitor()->log(APMLogLevel::Verbose, 800027, "Reset all experiments to default. SDK name", SDKName);
  } else {
    monitor()->log(APMLogLevel::Error, 800026, "Cannot reset to defaults for unregistered SDK name", SDKName);
  }
}

void APMEManager::reset() {
  // Returns before anything is cleared, but lookups made afterwards wait for the block. Being
  // queued also keeps it in order with registrations and fetch results.
  dispatchChange([this] {
    taskManager_->reset();
    base::WriterLock lock(mutex_);
    activated_.clear();
    pending_.clear();
    launched_.clear();
    flagsChanged();
  });
}

// --- the task manager's news -------------------------------------------------------

bool APMEManager::taskManagerShouldFetchExperiments(APMETaskManager& /*taskManager*/) {
  std::vector<std::shared_ptr<APMEClient>> clients;
  {
    base::ReaderLock lock(mutex_);
    for (const auto& [name, client] : clients_) clients.push_back(client);
  }
  for (const auto& client : clients) {
    std::shared_ptr<APMEExperimentObserverDelegate> delegate = client->delegate();
    if (!delegate || !delegate->respondsToShouldFetchExperimentsForClient() ||
        delegate->shouldFetchExperimentsForClient(client))
      return true;
  }
  return false;
}

void APMEManager::taskManagerDidStartWithActivatedSnapshots(APMETaskManager& /*taskManager*/,
                                                            const std::optional<Snapshots>& activated,
                                                            const std::optional<Snapshots>& pending,
                                                            const std::optional<Snapshots>& launched) {
  // The arguments are captured by value because the block can run after the caller's references
  // have ended.
  dispatchChange([this, activated, pending, launched] {
    base::WriterLock lock(mutex_);
    const std::pair<const std::optional<Snapshots>*, Map<std::shared_ptr<APMESnapshot>>*> loads[] = {
        {&activated, &activated_}, {&pending, &pending_}, {&launched, &launched_}};
    for (const auto& [snapshots, map] : loads) {
      // An absent list leaves its map as it is. A present one replaces entries by SDK name and
      // does not remove those of other SDKs.
      if (!*snapshots) continue;
      // Copies are stamped now: the in-memory snapshots count their three
      // days from load time.
      for (const auto& snapshot : **snapshots) {
        if (auto copy = snapshot->copy()) map->insert_or_assign(copy->SDKName(), std::move(copy));
      }
    }
    flagsChanged();
  });
}

void APMEManager::taskManagerDidFinishFetchingExperimentSnapshots(APMETaskManager& /*taskManager*/,
                                                                  const Snapshots& snapshots, const Errors& errors) {
  if (snapshots.empty() && errors.empty()) {
    monitor()->log(APMLogLevel::Warning, 800020, "No pending snapshots to notify the clients");
    return;
  }
  dispatchChange([this, snapshots, errors] {
    Snapshots collected;
    std::vector<std::pair<std::shared_ptr<APMEClient>, Error>> refusals;
    {
      base::WriterLock lock(mutex_);
      for (const auto& snapshot : snapshots) {
        std::shared_ptr<APMESnapshot> copy = snapshot->copy();
        if (!copy) continue;
        auto registered = clients_.find(copy->SDKName());
        std::shared_ptr<APMEClient> client = registered == clients_.end() ? nullptr : registered->second;
        std::shared_ptr<APMEExperimentObserverDelegate> delegate = client ? client->delegate() : nullptr;
        if (delegate && delegate->respondsToClientDidReceiveNewSnapshot()) {
          // Marked before the copy is stored or handed on. The pending map and the collected list
          // share this one object, so both see the mark.
          copy->setManuallyActivated(true);
          collected.push_back(copy);
        }
        // A newer fetch replaces a pending snapshot that was not activated. Lookups do not read
        // pending_, so no flag value changes here and flagsChanged is not called.
        pending_.insert_or_assign(copy->SDKName(), std::move(copy));
      }
      for (const auto& [name, error] : errors) {
        auto it = clients_.find(name);
        if (it != clients_.end()) refusals.emplace_back(it->second, error);
      }
    }
    // Delegates hear of errors after the lock is released, since they may call back into methods
    // that take it. This runs on the serial queue, where awaitPendingChanges returns at once.
    for (const auto& [client, error] : refusals) {
      std::shared_ptr<APMEExperimentObserverDelegate> delegate = client->delegate();
      if (delegate && delegate->respondsToClientDidReceiveFetchError()) delegate->clientDidReceiveFetchError(client, error);
    }
    // New snapshots are not announced here; clients are told in
    // taskManagerDidUpsertPendingSnapshots, when the task manager reports the upsert.
    if (!collected.empty()) taskManager_->upsertPendingSnapshots(collected);
  });
}

void APMEManager::taskManagerDidUpsertPendingSnapshots(APMETaskManager& /*taskManager*/,
                                                       const Snapshots& snapshots) {
  for (const auto& snapshot : snapshots) {
    std::shared_ptr<APMEClient> client = clientForSDKName(snapshot->SDKName());
    std::shared_ptr<APMEExperimentObserverDelegate> delegate = client ? client->delegate() : nullptr;
    // An SDK that is not registered, or whose client has no delegate, also ends here; the loop
    // goes on with the next snapshot.
    if (!delegate || !delegate->respondsToClientDidReceiveNewSnapshot()) {
      monitor()->log(APMLogLevel::Error, 800021,
                     "Cannot notify new snapshot for SDK because the delegate does not implement "
                     "-clientDidReceiveNewSnapshot:",
                     snapshot->SDKName());
      continue;
    }
    std::shared_ptr<dispatch::Queue> queue = delegate->queue();
    if (!queue) queue = dispatch::Queue::main();
    // The block holds delegate and client strongly, so both survive until the chosen queue runs
    // it.
    queue->async([delegate, client] { delegate->clientDidReceiveNewSnapshot(client); });
  }
}

}  // namespace tessera
