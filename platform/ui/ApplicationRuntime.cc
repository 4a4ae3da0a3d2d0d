/*
 * Makes the application reachable by name in the runtime: one function registers a class whose
 * class message returns the shared application, the other a protocol describing the delegate's
 * messages. Each keeps its result in a function-local static, so the first call registers, threads
 * calling at the same time wait for it, and later calls get the same pointer.
 */
#include "platform/ui/ApplicationRuntime.h"

#include "platform/runtime/Runtime.h"
#include "platform/ui/Application.h"

namespace tessera::ui {

runtime::Class* registerApplicationRuntimeClass() {
  // The application object itself stays a plain C++ object: only the class,
  // with its class message, takes part.
  static runtime::Class* const cls = [] {
    auto pair = runtime::allocateClassPair(runtime::rootClass(), "UIApplication");
    // Added to the metaclass, so the class itself answers, not its instances. This must come
    // before registration, which moves the pair away.
    pair->metaclass()->addMethod(
        kSharedApplicationMessage.selector(),
        kSharedApplicationMessage.implementation([](runtime::RuntimeObject&) { return Application::sharedApplication(); }));
    return runtime::registerClassPair(std::move(pair));
  }();
  return cls;
}

const runtime::Protocol* applicationDelegateProtocol() {
  static const runtime::Protocol* const protocol = runtime::registerProtocol(
      "UIApplicationDelegate", {
                                   kApplicationOpenURLOptionsMessage.description(),
                                   kApplicationOpenURLSourceApplicationMessage.description(),
                                   kApplicationContinueUserActivityMessage.description(),
                                   kApplicationHandleEventsForBackgroundURLSessionMessage.description(),
                                   kApplicationDidRegisterForRemoteNotificationsMessage.description(),
                                   kApplicationDidFailToRegisterForRemoteNotificationsMessage.description(),
                                   kApplicationDidReceiveRemoteNotificationMessage.description(),
                                   kApplicationDidReceiveRemoteNotificationFetchMessage.description(),
                               });
  return protocol;
}

}  // namespace tessera::ui
