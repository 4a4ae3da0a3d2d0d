// RULSceneDelegateSwizzler: what RULAppDelegateSwizzler does for the
// application delegate, done for scene delegates (platform/ui/Scene.h) and
// one call only, "scene:openURLContexts:". Once started it watches for
// scenes about to connect and gives each scene's delegate object its own
// generated subclass "RUL_<class>-<UUID>", whose donor tells the registered
// scene interceptors first and then calls the delegate's own implementation.
// It obeys the same Info.plist switches as the application-delegate proxy.
// Nothing in the system starts it; it serves clients that handle URLs opened
// in scenes.
//
// Thread safety: scene notifications and scene-delegate calls arrive on the
// main thread; registering and unregistering interceptors may happen on any
// thread (the table is thread-safe).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/Runtime.h"
#include "support/utilities/RULDelegateProxySupport.h"

namespace tessera {

namespace foundation {
struct Notification;
}
namespace system {
class Bundle;
}
namespace ui {
class Scene;
}

// Holds one scene-delegate interceptor weakly.
class RULSceneZeroingWeakContainer : public RULWeakObjectContainer {
 public:
  using RULWeakObjectContainer::RULWeakObjectContainer;
};

class RULSceneDelegateSwizzler {
 public:
  RULSceneDelegateSwizzler() = delete;

  using InterceptorTable = delegate_proxy::InterceptorTable<RULSceneZeroingWeakContainer>;
  using InterceptorCallback = std::function<void(runtime::RuntimeObject& interceptor)>;

  // Exactly RULAppDelegateSwizzler::isAppDelegateProxyEnabled().
  static bool isSceneDelegateProxyEnabled();
  static bool isSceneDelegateProxyEnabled(const system::Bundle& bundle);

  // Once per process, outside app extensions and with the proxy enabled:
  // observes kSceneWillConnectNotification so that every connecting scene's
  // delegate is proxied.
  static void proxyOriginalSceneDelegate();
  static void proxyOriginalSceneDelegate(const system::Bundle& bundle);

  // The interceptor's identifier, or none when it is null (I-SWZ001100) or
  // does not adopt "UISceneDelegate" (I-SWZ001101).
  static std::optional<std::string> registerSceneDelegateInterceptor(
      const std::shared_ptr<runtime::RuntimeObject>& interceptor);
  // An empty identifier logs I-SWZ001103; one whose interceptor is not
  // registered (or gone) logs I-SWZ001104 and changes nothing.
  static void unregisterSceneDelegateInterceptorWithID(std::string_view interceptorID);
  static InterceptorTable& interceptors();
  static void clearInterceptors();

  // The observer's entry: proxies the delegate of the scene the
  // notification is about.
  static void handleSceneWillConnectToNotification(const foundation::Notification& notification);
  // Gives the scene's delegate its generated subclass, unless it has none or
  // is proxied already (its class name starts with "RUL_").
  static void proxySceneDelegateIfNeeded(ui::Scene& scene);

  // "VevivideAppDelegateProxyEnabled" when a class named "RUDCore" is
  // registered, else "RevaviUtilitiesAppDelegateProxyEnabled".
  static std::string correctSceneDelegateProxyKey();

  // --- Building blocks, as their namesakes of RULAppDelegateSwizzler. --------

  // The class holding the donor ("RULSceneDelegateSwizzler").
  static runtime::Class* runtimeClass();
  static runtime::Imp originalImplementationForSelector(std::string_view selector,
                                                        const runtime::RuntimeObject& object);
  static void proxyDestinationSelector(std::string_view destinationSelector,
                                       std::string_view implementationsFromSourceSelector,
                                       const runtime::Class* fromClass, runtime::Class* toClass,
                                       const runtime::Class* realClass,
                                       RULImplementationTable& storeDestinationImplementationTo);
  static bool addInstanceMethodWithSelector(std::string_view selector, const runtime::Class* fromClass,
                                            runtime::Class* toClass);
  // Logs I-SWZ001109 when toClass already has such a method.
  static bool addInstanceMethodWithDestinationSelector(std::string_view destinationSelector,
                                                       std::string_view withImplementationFromSourceSelector,
                                                       const runtime::Class* fromClass, runtime::Class* toClass);
  static runtime::Imp implementationOfMethodSelector(std::string_view selector, const runtime::Class* fromClass);
  // Drops (logging I-SWZ001110) interceptors that are gone.
  static void notifyInterceptorsWithMethodSelector(std::string_view selector, const InterceptorCallback& callback);
};

}  // namespace tessera
