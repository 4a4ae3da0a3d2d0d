// The component registry through which the service-client libraries find one
// another without making one another's objects. Each library describes, with
// a RUDLibrary, the components it offers: for each the protocol callers will
// ask for, when the instance is made, what it depends on, and a creation
// block. Every app owns one RUDComponentContainer that collects these
// descriptions when the app is made, creates the eager instances at
// configuration, hands out instances by protocol and caches those whose block
// allows it.
//
// A protocol here is an abstract C++ class deriving (virtually) from
// RUDComponentInstance with a static `kProtocolName`; RUDProtocolOf<P>() gives
// its descriptor, and RUDComponentType::instanceForProtocol<P>() a typed
// instance.
//
// Thread safety: a container's operations may be called from any thread; each
// container serialises them on its own recursive lock, held while creation
// blocks run (a block may look up other protocols of the same container on the
// same thread). Library registration happens before main() and is not locked.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tessera {

class RUDApp;
class RUDComponentContainer;

// The base of every component instance.
class RUDComponentInstance {
 public:
  virtual ~RUDComponentInstance() = default;
};

// What the container knows of a protocol: its name and how to check that an
// instance conforms to it.
struct RUDProtocol {
  std::string name;
  bool (*conforms)(const RUDComponentInstance&);
};

template <class P>
const RUDProtocol& RUDProtocolOf() {
  static const RUDProtocol protocol{P::kProtocolName, [](const RUDComponentInstance& instance) {
                                      return dynamic_cast<const P*>(&instance) != nullptr;
                                    }};
  return protocol;
}

// Instances that want to hear of their app's deletion adopt this as well.
class RUDComponentLifecycleMaintainer {
 public:
  virtual ~RUDComponentLifecycleMaintainer() = default;
  virtual void appWillBeDeleted(const std::shared_ptr<RUDApp>& app) = 0;
};

enum RUDInstantiationTiming : int64_t {
  RUDInstantiationTimingLazy = 0,
  RUDInstantiationTimingAlwaysEager = 1,
  RUDInstantiationTimingEagerInDefaultApp = 2,
};

// Makes the instance for the container, or null; sets *isCacheable to keep it.
using RUDComponentCreationBlock =
    std::function<std::shared_ptr<RUDComponentInstance>(RUDComponentContainer& container, bool* isCacheable)>;

// A dependency is only recorded; nothing reads it.
class RUDDependency {
 public:
  static RUDDependency dependencyWithProtocol(const RUDProtocol& protocol, bool isRequired = true) {
    return RUDDependency(protocol, isRequired);
  }
  RUDDependency(const RUDProtocol& protocol, bool isRequired) : isRequired_(isRequired), protocol_(&protocol) {}
  bool isRequired() const { return isRequired_; }
  const RUDProtocol& protocol() const { return *protocol_; }

 private:
  bool isRequired_;
  const RUDProtocol* protocol_;
};

class RUDComponent {
 public:
  // A lazy component with no dependencies.
  static std::shared_ptr<RUDComponent> componentWithProtocol(const RUDProtocol& protocol,
                                                             RUDComponentCreationBlock creationBlock);
  static std::shared_ptr<RUDComponent> componentWithProtocol(const RUDProtocol& protocol,
                                                             RUDInstantiationTiming instantiationTiming,
                                                             std::vector<RUDDependency> dependencies,
                                                             RUDComponentCreationBlock creationBlock);
  RUDComponent(const RUDProtocol& protocol, RUDInstantiationTiming instantiationTiming,
               std::vector<RUDDependency> dependencies, RUDComponentCreationBlock creationBlock);
  RUDComponent(const RUDComponent&) = delete;
  RUDComponent& operator=(const RUDComponent&) = delete;

  const RUDProtocol& protocol() const { return *protocol_; }
  RUDInstantiationTiming instantiationTiming() const { return instantiationTiming_; }
  const std::vector<RUDDependency>& dependencies() const { return dependencies_; }
  const RUDComponentCreationBlock& creationBlock() const { return creationBlock_; }

 private:
  const RUDProtocol* protocol_;
  RUDInstantiationTiming instantiationTiming_;
  std::vector<RUDDependency> dependencies_;
  RUDComponentCreationBlock creationBlock_;
};

// A library of the service-client core, as it registers itself. Instances are
// static descriptors that live for the process.
struct RUDLibrary {
  // The library's class name, for messages.
  std::string className;
  // Required: the components the library offers.
  std::function<std::vector<std::shared_ptr<RUDComponent>>()> componentsToRegister;
  // Optional: called with each new app after its ready notification.
  std::function<void(const std::shared_ptr<RUDApp>&)> configureWithApp;
};

class RUDComponentContainer {
 public:
  // Adds a library to the process's registrant list (once; in registration
  // order).
  static void registerAsComponentRegistrant(const RUDLibrary& library);
  static void registerAsComponentRegistrant(const RUDLibrary& library, std::vector<const RUDLibrary*>& inSet);
  // The registrant list as it stands.
  static std::vector<const RUDLibrary*> registrants();

  // A container over every registered library's components.
  explicit RUDComponentContainer(const std::shared_ptr<RUDApp>& app);
  RUDComponentContainer(const std::shared_ptr<RUDApp>& app, const std::vector<const RUDLibrary*>& registrants);
  RUDComponentContainer(const RUDComponentContainer&) = delete;
  RUDComponentContainer& operator=(const RUDComponentContainer&) = delete;

  // Collects the libraries' components: the first registration of a protocol
  // wins (I-COR000029 for the others); eager ones are listed for
  // instantiateEagerComponents().
  void populateComponentsFromRegisteredClasses(const std::vector<const RUDLibrary*>& classes,
                                               const std::shared_ptr<RUDApp>& forApp);
  // Makes every eager instance once, in collection order.
  void instantiateEagerComponents();
  // The cached instance, or a new one from the protocol's block (cached when
  // the block says so); null for an unregistered protocol or a null result.
  std::shared_ptr<RUDComponentInstance> instanceForProtocol(const RUDProtocol& protocol);
  std::shared_ptr<RUDComponentInstance> instantiateInstanceForProtocol(const RUDProtocol& protocol,
                                                                      const RUDComponentCreationBlock& withBlock);
  // Tells lifecycle maintainers among the cached instances, then drops them.
  void removeAllCachedInstances();
  // Forgets every creation block: no instance can be made any more.
  void removeAllComponents();

  std::shared_ptr<RUDApp> app() const { return app_.lock(); }
  size_t componentCount() const;
  size_t cachedInstanceCount() const;

 private:
  std::weak_ptr<RUDApp> app_;
  mutable std::recursive_mutex mutex_;
  std::map<std::string, RUDComponentCreationBlock> components_;
  std::map<std::string, std::shared_ptr<RUDComponentInstance>> cachedInstances_;
  std::vector<const RUDProtocol*> eagerProtocolsToInstantiate_;
};

class RUDComponentType {
 public:
  RUDComponentType() = delete;
  static std::shared_ptr<RUDComponentInstance> instanceForProtocol(const RUDProtocol& protocol,
                                                                   RUDComponentContainer& inContainer) {
    return inContainer.instanceForProtocol(protocol);
  }
  // The instance as a P, or null when there is none or it is not a P.
  template <class P>
  static std::shared_ptr<P> instanceForProtocol(RUDComponentContainer& inContainer) {
    return std::dynamic_pointer_cast<P>(inContainer.instanceForProtocol(RUDProtocolOf<P>()));
  }
};

}  // namespace tessera
