/*
 * Collects the libraries that register themselves at startup and, for each app, turns their
 * components into a table of creation blocks keyed by protocol name. Building a container only
 * fills that table and notes which protocols are eager; no instance is made until
 * instantiateEagerComponents() or instanceForProtocol() runs. Both take the same route: cache
 * first, then the block, whose result is cached if the block asks for it. The registrant list is
 * shared by the process and has no lock here, while a container's own maps are guarded by its
 * recursive mutex.
 */
#include "core/RUDComponent.h"

#include <algorithm>

#include "core/RUDApp.h"
#include "core/RUDLogger.h"

namespace tessera {
namespace {

// Written before main() by library registration, read when apps are made.
std::vector<const RUDLibrary*>& registrantList() {
  // Allocated on first use and never freed, so it works from static initializers in any order and
  // stays valid during exit.
  static std::vector<const RUDLibrary*>* list = new std::vector<const RUDLibrary*>();
  return *list;
}

}  // namespace

std::shared_ptr<RUDComponent> RUDComponent::componentWithProtocol(const RUDProtocol& protocol,
                                                                  RUDComponentCreationBlock creationBlock) {
  return componentWithProtocol(protocol, RUDInstantiationTimingLazy, {}, std::move(creationBlock));
}

std::shared_ptr<RUDComponent> RUDComponent::componentWithProtocol(const RUDProtocol& protocol,
                                                                  RUDInstantiationTiming instantiationTiming,
                                                                  std::vector<RUDDependency> dependencies,
                                                                  RUDComponentCreationBlock creationBlock) {
  return std::make_shared<RUDComponent>(protocol, instantiationTiming, std::move(dependencies),
                                        std::move(creationBlock));
}

// Only the protocol's address is kept, so the protocol must outlive the component and any
// container filled from it.
RUDComponent::RUDComponent(const RUDProtocol& protocol, RUDInstantiationTiming instantiationTiming,
                           std::vector<RUDDependency> dependencies, RUDComponentCreationBlock creationBlock)
    : protocol_(&protocol),
      instantiationTiming_(instantiationTiming),
      dependencies_(std::move(dependencies)),
      creationBlock_(std::move(creationBlock)) {}

void RUDComponentContainer::registerAsComponentRegistrant(const RUDLibrary& library) {
  registerAsComponentRegistrant(library, registrantList());
}

void RUDComponentContainer::registerAsComponentRegistrant(const RUDLibrary& library,
                                                          std::vector<const RUDLibrary*>& inSet) {
  // Libraries are compared by address: registering the same object twice keeps one entry, and the
  // object must outlive the list.
  if (std::find(inSet.begin(), inSet.end(), &library) == inSet.end()) inSet.push_back(&library);
}

std::vector<const RUDLibrary*> RUDComponentContainer::registrants() { return registrantList(); }

RUDComponentContainer::RUDComponentContainer(const std::shared_ptr<RUDApp>& app)
    : RUDComponentContainer(app, registrantList()) {}

RUDComponentContainer::RUDComponentContainer(const std::shared_ptr<RUDApp>& app,
                                             const std::vector<const RUDLibrary*>& registrants)
    : app_(app) {
  populateComponentsFromRegisteredClasses(registrants, app);
}

void RUDComponentContainer::populateComponentsFromRegisteredClasses(const std::vector<const RUDLibrary*>& classes,
                                                                    const std::shared_ptr<RUDApp>& forApp) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  eagerProtocolsToInstantiate_.clear();
  for (const RUDLibrary* library : classes) {
    if (!library || !library->componentsToRegister) continue;
    for (const std::shared_ptr<RUDComponent>& component : library->componentsToRegister()) {
      if (!component) continue;
      const std::string& key = component->protocol().name;
      // The first registration wins. If two libraries offer the same protocol name, the later one
      // is logged and skipped whole, so its timing cannot make the protocol eager either.
      if (components_.count(key) != 0) {
        RUDLoggerWriteError(kRUDLoggerCore, "I-COR000029",
                            "Attempted to register protocol %s, but it already has an implementation.", key.c_str());
        continue;
      }
      components_[key] = component->creationBlock();
      const RUDInstantiationTiming timing = component->instantiationTiming();
      // An EagerInDefaultApp component stays lazy in a named app or when the app is null. The app
      // must know whether it is the default one before it builds its container.
      if (timing == RUDInstantiationTimingAlwaysEager ||
          (timing == RUDInstantiationTimingEagerInDefaultApp && forApp && forApp->isDefaultApp())) {
        eagerProtocolsToInstantiate_.push_back(&component->protocol());
      }
    }
  }
}

void RUDComponentContainer::instantiateEagerComponents() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The list is moved out first, so a creation block that reenters this method finds nothing left
  // to do, and a second call makes nothing.
  const std::vector<const RUDProtocol*> eager = std::move(eagerProtocolsToInstantiate_);
  eagerProtocolsToInstantiate_.clear();
  for (const RUDProtocol* protocol : eager) instanceForProtocol(*protocol);
}

std::shared_ptr<RUDComponentInstance> RUDComponentContainer::instanceForProtocol(const RUDProtocol& protocol) {
  // The mutex is recursive because a creation block receives this container and may request other
  // protocols on the same thread.
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The cache is consulted before the blocks, so an instance already cached is still returned
  // after removeAllComponents().
  auto cached = cachedInstances_.find(protocol.name);
  if (cached != cachedInstances_.end()) return cached->second;
  auto component = components_.find(protocol.name);
  // A copy: the block may run removeAllComponents().
  RUDComponentCreationBlock block = component == components_.end() ? nullptr : component->second;
  return instantiateInstanceForProtocol(protocol, block);
}

std::shared_ptr<RUDComponentInstance> RUDComponentContainer::instantiateInstanceForProtocol(
    const RUDProtocol& protocol, const RUDComponentCreationBlock& withBlock) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!withBlock) return nullptr;
  // Sharing is opt-in: unless the block sets this to true, each request runs the block again. A
  // null result is never cached, so the next request retries.
  bool isCacheable = false;
  std::shared_ptr<RUDComponentInstance> instance = withBlock(*this, &isCacheable);
  if (!instance) return nullptr;
  // A failed conformance check is only logged; the instance is still returned and, if cacheable,
  // cached.
  if (protocol.conforms && !protocol.conforms(*instance)) {
    RUDLoggerWriteError(kRUDLoggerCore, "I-COR000030",
                        "An instance conforming to %s was requested, but the instance provided does not conform to "
                        "the protocol",
                        protocol.name.c_str());
  }
  if (isCacheable) cachedInstances_[protocol.name] = instance;
  return instance;
}

void RUDComponentContainer::removeAllCachedInstances() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The container does not keep its app alive, so maintainers receive null once the app is gone.
  std::shared_ptr<RUDApp> app = app_.lock();
  for (const auto& [name, instance] : cachedInstances_) {
    if (auto* maintainer = dynamic_cast<RUDComponentLifecycleMaintainer*>(instance.get())) {
      maintainer->appWillBeDeleted(app);
    }
  }
  cachedInstances_.clear();
}

void RUDComponentContainer::removeAllComponents() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // Drops the creation blocks only; cached instances stay until removeAllCachedInstances().
  components_.clear();
}

size_t RUDComponentContainer::componentCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return components_.size();
}

size_t RUDComponentContainer::cachedInstanceCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return cachedInstances_.size();
}

}  // namespace tessera
