/*
 * Puts a forwarding step in front of a scene delegate's URL handling by changing the class of the
 * live object. A connect notification leads through handleSceneWillConnectToNotification to
 * proxySceneDelegateIfNeeded, which builds a subclass, attaches the original implementation to the
 * delegate and then switches its class. On a later URL call the donor method fetches that
 * original, walks the process-wide interceptor table and calls the original last. Interceptors are
 * looked up at call time, so they may register before or after a scene is proxied.
 */
#include "support/utilities/RULSceneDelegateSwizzler.h"

#include <vector>

#include "platform/dispatch/Once.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/runtime/Message.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Scene.h"
#include "support/utilities/RULAppDelegateSwizzler.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {

using runtime::Class;
using runtime::Imp;
using runtime::RuntimeObject;

namespace {

// Passed to the shared delegate_proxy functions so that they report under the scene codes. Codes
// and messages are matched by position, so each pair must keep its place.
const RULDelegateProxyTexts kSceneTexts{
    "[RevaviUtilities/SceneDelegateSwizzler]",
    1100, "SceneDelegateProxy cannot add nil interceptor.",
    1101, "SceneDelegateProxy interceptor does not conform to UISceneDelegate",
    1102, "SceneDelegateProxy cannot create Interceptor ID.",
    1103, "SceneDelegateProxy cannot unregister empty interceptor ID.",
    1104, "SceneDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID ",
    1109, "Cannot copy method to destination selector %@ as it already exists",
    1110, "SceneDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.",
};

// Every outcome of making a scene-delegate proxy is logged under this code.
constexpr int64_t kProxyCode = 1114;

// Only the addresses of these two serve, as keys for the data attached to a delegate. Their equal
// values don't matter, but they must stay separate objects.
const char kSceneRealImplementationsKey = 0;
const char kSceneRealClassKey = 0;

void sceneLogLine(int64_t level, const std::string& message) { delegate_proxy::log(kSceneTexts, level, kProxyCode, message); }

// Builds the class whose one method serves as donor for the generated subclasses. When the method
// runs there, self is the scene delegate and not an instance of this class, so it keeps no state
// here and finds what it needs through self and static functions.
Class* makeSceneDonorClass() {
  auto donors = runtime::allocateClassPair(runtime::rootClass(), "RULSceneDelegateSwizzler");
  const auto& message = ui::kSceneOpenURLContextsMessage;
  donors->addMethod(message.selector(),
                    message.implementation([](RuntimeObject& self, ui::Scene& scene,
                                              const std::vector<ui::OpenURLContext>& contexts) {
                      const auto& message = ui::kSceneOpenURLContextsMessage;
                      Imp real = RULSceneDelegateSwizzler::originalImplementationForSelector(message.selector(), self);
                      RULSceneDelegateSwizzler::notifyInterceptorsWithMethodSelector(
                          message.selector(), [&](RuntimeObject& interceptor) {
                            if (!interceptor.conformsToProtocol(ui::sceneDelegateProtocol())) return;
                            // Adopting the protocol doesn't oblige an interceptor to have this
                            // method, so one without it is skipped and the others are still told.
                            if (!message.isAnsweredBy(interceptor)) return;
                            message.send(interceptor, scene, contexts);
                          });
                      // Null when no original was recorded for the delegate; the call then ends
                      // with the interceptors.
                      if (real) message.invoke(real, self, scene, contexts);
                    }));
  return runtime::registerClassPair(std::move(donors));
}

}  // namespace

Class* RULSceneDelegateSwizzler::runtimeClass() {
  static Class* const cls = makeSceneDonorClass();
  return cls;
}

bool RULSceneDelegateSwizzler::isSceneDelegateProxyEnabled() {
  return RULAppDelegateSwizzler::isAppDelegateProxyEnabled();
}

bool RULSceneDelegateSwizzler::isSceneDelegateProxyEnabled(const system::Bundle& bundle) {
  return RULAppDelegateSwizzler::isAppDelegateProxyEnabled(bundle);
}

void RULSceneDelegateSwizzler::proxyOriginalSceneDelegate() { proxyOriginalSceneDelegate(*system::Bundle::main()); }

void RULSceneDelegateSwizzler::proxyOriginalSceneDelegate(const system::Bundle& bundle) {
  if (RULAppEnvironmentUtil::isAppExtension(bundle)) return;
  // An extension leaves before the once flag is touched. Otherwise the first call settles the
  // matter for the process: if the proxy is disabled for its bundle, later calls add no observer,
  // even with another bundle.
  static dispatch::OnceFlag once;
  dispatch::once(once, [&] {
    if (!isSceneDelegateProxyEnabled(bundle)) return;
    // Observed for the rest of the process.
    foundation::NotificationCenter::defaultCenter()->addObserver(
        ui::kSceneWillConnectNotification, nullptr, nullptr,
        [](const foundation::Notification& notification) { handleSceneWillConnectToNotification(notification); });
  });
}

std::optional<std::string> RULSceneDelegateSwizzler::registerSceneDelegateInterceptor(
    const std::shared_ptr<RuntimeObject>& interceptor) {
  return delegate_proxy::registerInterceptor(interceptors(), interceptor, ui::sceneDelegateProtocol(), kSceneTexts);
}

void RULSceneDelegateSwizzler::unregisterSceneDelegateInterceptorWithID(std::string_view interceptorID) {
  delegate_proxy::unregisterInterceptor(interceptors(), interceptorID, kSceneTexts);
}

RULSceneDelegateSwizzler::InterceptorTable& RULSceneDelegateSwizzler::interceptors() {
  // Allocated and never deleted, so the table stays usable for calls made while other statics are
  // being destroyed at exit.
  static auto* const table = new InterceptorTable;
  return *table;
}

// Scene delegates already proxied keep their generated class; until new interceptors register,
// their URL calls reach just the original implementation.
void RULSceneDelegateSwizzler::clearInterceptors() { interceptors().removeAllObjects(); }

void RULSceneDelegateSwizzler::handleSceneWillConnectToNotification(const foundation::Notification& notification) {
  // The notification names its scene by identity only; the connected scenes
  // turn that back into the scene.
  for (const std::shared_ptr<ui::Scene>& scene : ui::Scene::connectedScenes()) {
    // Compared by address only; when no connected scene matches, nothing is proxied.
    if (scene.get() == notification.object) {
      proxySceneDelegateIfNeeded(*scene);
      return;
    }
  }
}

void RULSceneDelegateSwizzler::proxySceneDelegateIfNeeded(ui::Scene& scene) {
  std::shared_ptr<RuntimeObject> delegate = scene.delegate();
  Class* realClass = delegate ? delegate->objectClass() : nullptr;
  // A delegate shared by two scenes gets here twice; the prefix test keeps the second visit from
  // subclassing the generated class again. A missing delegate and a nameless class are left alone
  // too.
  if (!realClass || realClass->name().empty() || realClass->name().starts_with("RUL_")) return;

  std::string name = delegate_proxy::generatedSubclassName(*realClass);
  if (runtime::lookUpClass(name)) {
    sceneLogLine(3, "Cannot create a proxy for Scene Delegate. Subclass already exists. Original Class: " +
                   realClass->name() + ", subclass: " + name);
    return;
  }
  std::unique_ptr<Class> pair = runtime::allocateClassPair(realClass, name);
  if (!pair) {
    sceneLogLine(3, "Cannot create a proxy for Scene Delegate. Subclass already exists. Original Class: " +
                   realClass->name() + ", subclass: Nil");
    return;
  }
  RULImplementationTable table;
  // Source and destination selector are the same here: the donor method goes into the new class
  // under its own name, and the table receives the delegate's original for it.
  proxyDestinationSelector(ui::kSceneOpenURLContextsMessage.selector(), ui::kSceneOpenURLContextsMessage.selector(),
                           runtimeClass(), pair.get(), realClass, table);
  // Attached before the class is switched, because the donor reads this table when called and
  // would otherwise find no original to go on to.
  delegate_proxy::associate(*delegate, &kSceneRealImplementationsKey, &kSceneRealClassKey, table, realClass);

  // The delegate is already allocated at its present class's size, so the class it is switched to
  // must not need a different amount of storage.
  if (realClass->instanceSize() != pair->instanceSize()) {
    sceneLogLine(3, "Cannot create subclass of Scene Delegate, because the created subclass is not the same size. " +
                   realClass->name());
    return;
  }
  Class* subclass = runtime::registerClassPair(std::move(pair));
  if (subclass && delegate->setObjectClass(subclass)) {
    sceneLogLine(7, "Successfully created Scene Delegate Proxy automatically. To disable the proxy, set the flag " +
                   correctSceneDelegateProxyKey() + " to NO (Boolean) in the Info.plist");
  }
}

std::string RULSceneDelegateSwizzler::correctSceneDelegateProxyKey() {
  return RULAppDelegateSwizzler::correctAppDelegateProxyKey();
}

// Reads the table attached to this very object, so delegates of different classes each find their
// own original.
Imp RULSceneDelegateSwizzler::originalImplementationForSelector(std::string_view selector,
                                                                const RuntimeObject& object) {
  return delegate_proxy::originalImplementation(object, &kSceneRealImplementationsKey, selector);
}

void RULSceneDelegateSwizzler::proxyDestinationSelector(std::string_view destinationSelector,
                                                        std::string_view implementationsFromSourceSelector,
                                                        const Class* fromClass, Class* toClass, const Class* realClass,
                                                        RULImplementationTable& storeDestinationImplementationTo) {
  delegate_proxy::proxyDestinationSelector(destinationSelector, implementationsFromSourceSelector, fromClass, toClass,
                                           realClass, storeDestinationImplementationTo, kSceneTexts);
}

bool RULSceneDelegateSwizzler::addInstanceMethodWithSelector(std::string_view selector, const Class* fromClass,
                                                             Class* toClass) {
  return addInstanceMethodWithDestinationSelector(selector, selector, fromClass, toClass);
}

bool RULSceneDelegateSwizzler::addInstanceMethodWithDestinationSelector(
    std::string_view destinationSelector, std::string_view withImplementationFromSourceSelector,
    const Class* fromClass, Class* toClass) {
  return delegate_proxy::addInstanceMethod(destinationSelector, withImplementationFromSourceSelector, fromClass,
                                           toClass, kSceneTexts);
}

Imp RULSceneDelegateSwizzler::implementationOfMethodSelector(std::string_view selector, const Class* fromClass) {
  return delegate_proxy::implementationOfMethodSelector(selector, fromClass);
}

// The selector names the call being passed on, while the callback does the sending; that lets the
// donor hand over the call's typed arguments.
void RULSceneDelegateSwizzler::notifyInterceptorsWithMethodSelector(std::string_view selector,
                                                                    const InterceptorCallback& callback) {
  delegate_proxy::notifyInterceptors(interceptors(), selector, callback, kSceneTexts);
}

}  // namespace tessera
