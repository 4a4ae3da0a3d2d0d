// RULAppDelegateSwizzler: lets service clients see selected calls the
// platform makes on the application's delegate (URL opening, user
// activities, background URL-session events, remote-notification
// registration and delivery) without the application forwarding them. Once
// the proxy is made, the delegate object's class is a generated subclass
// "RUL_<class>-<UUID>" whose donor methods first tell every registered
// interceptor and then call the delegate's own implementation, combining the
// answers; the delegate still describes itself under its real class name.
//
// Only a delegate that is a runtime object adopting the protocol
// "UIApplicationDelegate" (platform/ui/ApplicationRuntime.h) can be proxied;
// the application is found by the class name "UIApplication". The
// Info.plist switches "VevivideAppDelegateProxyEnabled" and
// "RevaviUtilitiesAppDelegateProxyEnabled" (a false number) turn the proxy
// off. The proxy is made at most once per process and never removed.
//
// Interceptors are runtime objects adopting "UIApplicationDelegate", held
// weakly; one that goes away without unregistering is dropped at the next
// notification.
//
// Thread safety: delegate calls, proxy set-up and the observer run on the
// main thread; registering, unregistering and the switches may be used from
// any thread (the interceptor table is thread-safe and notifications walk a
// snapshot of it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/runtime/Runtime.h"
#include "support/utilities/RULDelegateProxySupport.h"

namespace tessera {

namespace system {
class Bundle;
}
namespace ui {
class Application;
class ApplicationDelegate;
}  // namespace ui

// Holds one application-delegate interceptor weakly.
class RULZeroingWeakContainer : public RULWeakObjectContainer {
 public:
  using RULWeakObjectContainer::RULWeakObjectContainer;
};

class RULAppDelegateSwizzler {
 public:
  RULAppDelegateSwizzler() = delete;

  using InterceptorTable = delegate_proxy::InterceptorTable<RULZeroingWeakContainer>;
  using InterceptorCallback = std::function<void(runtime::RuntimeObject& interceptor)>;

  // False when the bundle's Info.plist holds "VevivideAppDelegateProxyEnabled"
  // or "RevaviUtilitiesAppDelegateProxyEnabled" as a number that is false;
  // a missing value or one of another kind (the string "NO" included) leaves
  // it on. Reads the main bundle unless one is given.
  static bool isAppDelegateProxyEnabled();
  static bool isAppDelegateProxyEnabled(const system::Bundle& bundle);

  // The interceptor's identifier ("RUL_" + its address), or none when it is
  // null (I-SWZ001000) or does not adopt "UIApplicationDelegate"
  // (I-SWZ001001). Registering again replaces the entry.
  static std::optional<std::string> registerAppDelegateInterceptor(
      const std::shared_ptr<runtime::RuntimeObject>& interceptor);
  // Removes the interceptor. An empty identifier logs I-SWZ001003; one whose
  // interceptor is not registered (or is gone) logs I-SWZ001004 and changes
  // nothing.
  static void unregisterAppDelegateInterceptorWithID(std::string_view interceptorID);

  // Makes the proxy in front of the application's current delegate, once
  // per process; nothing in an app extension. Reads the switches from the
  // given bundle (the main bundle by default).
  static void proxyOriginalDelegate();
  static void proxyOriginalDelegate(const system::Bundle& bundle);
  // proxyOriginalDelegate(), then, once, the remote-notification donors.
  static void proxyOriginalDelegateIncludingAPNSMethods();
  static void proxyOriginalDelegateIncludingAPNSMethods(const system::Bundle& bundle);

  // The application object; null in an app extension, when no class
  // "UIApplication" is registered or when it does not answer
  // "sharedApplication".
  static std::shared_ptr<ui::Application> sharedApplication();
  // The delegate the proxy was last put in front of, until the application
  // replaces it; else null.
  static std::shared_ptr<ui::ApplicationDelegate> originalDelegate();

  // Empties the interceptor table.
  static void clearInterceptors();
  // Lets the proxy be made again (for tests).
  // REQUIRES: no proxy set-up is running.
  static void resetProxyOriginalDelegateOnceToken();

  // "VevivideAppDelegateProxyEnabled" when a class named "RUDCore" is
  // registered, else "RevaviUtilitiesAppDelegateProxyEnabled".
  static std::string correctAppDelegateProxyKey();
  // With "RUDCore" registered the hint to log deep-link campaigns by hand,
  // else "".
  static std::string correctAlternativeWhenAppDelegateProxyNotCreated();

  // --- Building blocks. -------------------------------------------------------

  // The class holding the donor methods ("RULAppDelegateSwizzler").
  static runtime::Class* runtimeClass();
  // Checks the delegate and the switch (logging I-SWZ001014 or I-SWZ001011
  // when refused), then gives it the generated subclass and reassigns it.
  static void proxyAppDelegate(const std::shared_ptr<ui::ApplicationDelegate>& delegate,
                               const system::Bundle& bundle);
  // Makes, registers and sets the generated subclass; null (logging
  // I-SWZ001005, 1006 or 1007) when that fails.
  static runtime::Class* createSubclassWithObject(runtime::RuntimeObject& delegate);
  // Sets the application's delegate to null and back, records it as the
  // proxied delegate and starts the observer.
  static void reassignAppDelegate();
  static InterceptorTable& interceptors();
  // The real class's implementation recorded with the delegate, or null.
  static runtime::Imp originalImplementationForSelector(std::string_view selector,
                                                        const runtime::RuntimeObject& object);
  static void proxyDestinationSelector(std::string_view destinationSelector,
                                       std::string_view implementationsFromSourceSelector,
                                       const runtime::Class* fromClass, runtime::Class* toClass,
                                       const runtime::Class* realClass,
                                       RULImplementationTable& storeDestinationImplementationTo);
  static bool addInstanceMethodWithSelector(std::string_view selector, const runtime::Class* fromClass,
                                            runtime::Class* toClass);
  // Logs I-SWZ001009 when toClass already has such a method.
  static bool addInstanceMethodWithDestinationSelector(std::string_view destinationSelector,
                                                       std::string_view withImplementationFromSourceSelector,
                                                       const runtime::Class* fromClass, runtime::Class* toClass);
  static runtime::Imp implementationOfMethodSelector(std::string_view selector, const runtime::Class* fromClass);
  // Calls callback with each interceptor that answers the selector; drops
  // (logging I-SWZ001010) those that are gone.
  static void notifyInterceptorsWithMethodSelector(std::string_view selector, const InterceptorCallback& callback);
  // What "UIApplicationDelegate" says of the selector, or null when it does
  // not describe it (such a selector is never forwarded to interceptors).
  static const runtime::MethodDescription* appDelegateInvocationForSelector(std::string_view selector);
  // With all four present, adds the remote-notification donors to the
  // subclass, keeps the grown table with the delegate and reassigns it.
  static void proxyRemoteNotificationsMethodsWithAppDelegateSubClass(runtime::Class* appDelegateSubClass,
                                                                     runtime::Class* realClass,
                                                                     runtime::RuntimeObject* appDelegate,
                                                                     RULImplementationTable* realImplementationsBySelector);

 private:
  friend class RULAppDelegateObserver;
  // The observer saw the application drop the proxied delegate.
  static void clearOriginalDelegate();
};

}  // namespace tessera
