/*
 * Puts a generated subclass between the application's delegate and its own class, so that
 * registered interceptors receive delegate calls too. proxyOriginalDelegate() builds the subclass,
 * gives it methods from a donor class and switches the delegate object to it; a second entry point
 * runs that step first and then adds the remote-notification methods. At call time a donor method
 * forwards to the interceptors and then to the real implementation, found through a table attached
 * to the delegate. The delegate and both classes sit in one mutex-guarded state, while the
 * interceptors have a table of their own.
 */
#include "support/utilities/RULAppDelegateSwizzler.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "platform/base/ThreadAnnotations.h"
#include "platform/dispatch/Group.h"
#include "platform/dispatch/Once.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Message.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationRuntime.h"
#include "support/utilities/RULAppDelegateObserver.h"
#include "support/utilities/RULAppEnvironmentUtil.h"

namespace tessera {

using runtime::Class;
using runtime::Imp;
using runtime::RuntimeObject;

namespace {

constexpr const char* kService = "[RevaviUtilities/AppDelegateSwizzler]";
constexpr const char* kVevivideProxyKey = "VevivideAppDelegateProxyEnabled";
constexpr const char* kUtilitiesProxyKey = "RevaviUtilitiesAppDelegateProxyEnabled";

// The values are matched by position, each code followed by its message, so their order must
// follow the fields of RULDelegateProxyTexts.
const RULDelegateProxyTexts kTexts{
    kService,
    1000, "AppDelegateProxy cannot add nil interceptor.",
    1001, "AppDelegateProxy interceptor does not conform to UIApplicationDelegate",
    1002, "AppDelegateProxy cannot create Interceptor ID.",
    1003, "AppDelegateProxy cannot unregister empty interceptor ID.",
    1004, "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID ",
    1009, "Cannot copy method to destination selector %@ as it already exists",
    1010, "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.",
};

// The keys of the two objects kept with the proxied delegate.
const char kRealImplementationsKey = 0;
// Only the addresses of the two keys matter, not their equal values, so they must remain two
// separate objects.
const char kRealClassKey = 0;

// Donor selectors whose destination is another selector.
constexpr runtime::Message<void(ui::Application&, const std::vector<uint8_t>&)> kDonorDidRegisterMessage{
    "application:donor_didRegisterForRemoteNotificationsWithDeviceToken:"};
constexpr runtime::Message<void(ui::Application&, const foundation::Error&)> kDonorDidFailMessage{
    "application:donor_didFailToRegisterForRemoteNotificationsWithError:"};
constexpr runtime::Message<void(ui::Application&, const foundation::Value&)> kDonorDidReceiveMessage{
    "application:donor_didReceiveRemoteNotification:"};
constexpr runtime::Message<void(ui::Application&, const foundation::Value&, ui::BackgroundFetchCompletion)>
    kDonorDidReceiveFetchMessage{"application:donor_didReceiveRemoteNotification:fetchCompletionHandler:"};
// createSubclassWithObject() installs this donor under the description selector.
constexpr runtime::Message<std::string()> kFakeDescriptionMessage{"fakeDescription"};

// Process-wide state, created once and never freed.
struct State {
  base::Mutex mutex;
  // A strong reference: it keeps the delegate alive until clearOriginalDelegate() empties it or
  // reassignAppDelegate() stores another.
  std::shared_ptr<ui::ApplicationDelegate> proxiedDelegate GUARDED_BY(mutex);
  // Null when no subclass could be created; the remote-notification step then adds nothing.
  Class* subclass GUARDED_BY(mutex) = nullptr;
  // The class the delegate had before it was switched to the subclass.
  Class* realClass GUARDED_BY(mutex) = nullptr;
  // Replaced (not reset in place) when the tokens are reset, so that a flag
  // being waited on is never destroyed under its waiters.
  std::shared_ptr<dispatch::OnceFlag> proxyOnce GUARDED_BY(mutex) = std::make_shared<dispatch::OnceFlag>();
  // Separate from proxyOnce because the remote-notification methods may be asked for after the
  // basic proxy has already been set up.
  std::shared_ptr<dispatch::OnceFlag> remoteNotificationsOnce GUARDED_BY(mutex) = std::make_shared<dispatch::OnceFlag>();
};

State& state() {
  static auto* const instance = new State;
  return *instance;
}

void logLine(int64_t level, int64_t code, const std::string& message) {
  delegate_proxy::log(kTexts, level, code, message);
}

Imp realImplementation(RuntimeObject& self, std::string_view selector) {
  return RULAppDelegateSwizzler::originalImplementationForSelector(selector, self);
}

// Sends message to every interceptor answering it (and described by the
// protocol when describedOnly), through notifyInterceptorsWithMethodSelector.
template <class Message, class Deliver>
void forEachInterceptor(const Message& message, bool describedOnly, Deliver&& deliver) {
  RULAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(
      message.selector(), [&](RuntimeObject& interceptor) {
        // The test depends on the message alone, so for one call it either admits all interceptors
        // or stops them all.
        if (describedOnly && !RULAppDelegateSwizzler::appDelegateInvocationForSelector(message.selector())) return;
        // An interceptor answering under another signature cannot take the call.
        if (!message.isAnsweredBy(interceptor)) return;
        deliver(interceptor);
      });
}

// The answers combined: the OR of every interceptor's and the real
// implementation's, NO when nobody answered.
template <class Message, class... Args>
bool orOfAnswers(const Message& message, RuntimeObject& self, Args&... args) {
  Imp real = realImplementation(self, message.selector());
  bool answer = false;
  forEachInterceptor(message, false, [&](RuntimeObject& interceptor) {
    // The send stands to the left of ||, so it runs even when the answer is already true; with the
    // operands swapped, the first YES would keep later interceptors from being called. Answers of
    // NO and YES followed by NO from the real implementation combine to true.
    answer = message.send(interceptor, args...) || answer;
  });
  if (real) answer = message.invoke(real, self, args...) || answer;
  return answer;
}

// A remote-notification call: interceptors through the protocol's
// description of the real selector, then the real implementation.
template <class Message, class... Args>
void forwardRemoteNotification(const Message& message, RuntimeObject& self, Args&... args) {
  Imp real = realImplementation(self, message.selector());
  forEachInterceptor(message, true, [&](RuntimeObject& interceptor) { message.send(interceptor, args...); });
  if (real) message.invoke(real, self, args...);
}

// The fetch results of every party, combined once all have reported.
struct FetchRound {
  base::Mutex mutex;
  std::vector<ui::BackgroundFetchResult> results GUARDED_BY(mutex);
  // Entered once per join() and left once per completed party. Each party must call its
  // completion, or the group never empties and the combined result is not delivered.
  std::shared_ptr<dispatch::Group> group = dispatch::Group::create();

  // A completion for one more party. It counts once: a party calling it
  // again must not unbalance the group.
  static ui::BackgroundFetchCompletion join(const std::shared_ptr<FetchRound>& round) {
    // Entering here, and not when the completion runs, makes the group wait for a party that has
    // yet to answer.
    round->group->enter();
    // Shared by all copies of the returned function, so copying the completion does not allow a
    // second count. The atomic exchange lets one caller through even if two threads call at once.
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [round, called](ui::BackgroundFetchResult result) {
      if (called->exchange(true)) return;
      {
        base::MutexLock lock(round->mutex);
        round->results.push_back(result);
      }
      // Leaving comes after the result is stored, because the last leave allows combined() to run,
      // and it must find every result.
      round->group->leave();
    };
  }

  // NewData outranks NoData, which outranks Failed: Failed and NoData give NoData, and adding
  // NewData gives NewData. With no results at all the answer is Failed.
  ui::BackgroundFetchResult combined() {
    base::MutexLock lock(mutex);
    auto reported = [&](ui::BackgroundFetchResult wanted) {
      mutex.assertHeld();  // called only below, under the lock
      for (ui::BackgroundFetchResult result : results) {
        if (result == wanted) return true;
      }
      return false;
    };
    if (reported(ui::BackgroundFetchResult::NewData)) return ui::BackgroundFetchResult::NewData;
    if (reported(ui::BackgroundFetchResult::NoData)) return ui::BackgroundFetchResult::NoData;
    return ui::BackgroundFetchResult::Failed;
  }
};

// Builds the class that the donor methods are copied from. Once copied to the generated subclass
// they run on the application's delegate, so self in these blocks is that delegate, and the table
// lookup works on it.
Class* makeDonorClass() {
  auto donors = runtime::allocateClassPair(runtime::rootClass(), "RULAppDelegateSwizzler");
  auto add = [&](const auto& message, auto block) { donors->addMethod(message.selector(), message.implementation(block)); };

  add(ui::kApplicationOpenURLOptionsMessage,
      [](RuntimeObject& self, ui::Application& application, const foundation::Url& url,
         const foundation::Value& options) {
        return orOfAnswers(ui::kApplicationOpenURLOptionsMessage, self, application, url, options);
      });
  add(ui::kApplicationOpenURLSourceApplicationMessage,
      [](RuntimeObject& self, ui::Application& application, const foundation::Url& url,
         const std::string& sourceApplication, const foundation::Value& annotation) {
        return orOfAnswers(ui::kApplicationOpenURLSourceApplicationMessage, self, application, url,
                           sourceApplication, annotation);
      });
  add(ui::kApplicationContinueUserActivityMessage,
      [](RuntimeObject& self, ui::Application& application, const ui::UserActivity& userActivity,
         ui::RestorationHandler restorationHandler) {
        // The interceptors and the real implementation are handed the same restoration handler,
        // and their answers are combined with OR.
        return orOfAnswers(ui::kApplicationContinueUserActivityMessage, self, application, userActivity,
                           restorationHandler);
      });
  add(ui::kApplicationHandleEventsForBackgroundURLSessionMessage,
      [](RuntimeObject& self, ui::Application& application, const std::string& identifier,
         std::function<void()> completionHandler) {
        const auto& message = ui::kApplicationHandleEventsForBackgroundURLSessionMessage;
        Imp real = realImplementation(self, message.selector());
        // Every party receives the same completion.
        forEachInterceptor(message, false, [&](RuntimeObject& interceptor) {
          message.send(interceptor, application, identifier, completionHandler);
        });
        if (real) message.invoke(real, self, application, identifier, completionHandler);
      });

  // Remote-notification donors, copied under the real selectors.
  add(kDonorDidRegisterMessage, [](RuntimeObject& self, ui::Application& application,
                                   const std::vector<uint8_t>& deviceToken) {
    // The real message is forwarded, not the donor one: interceptors implement the real selector,
    // and the saved implementation is looked up under it.
    forwardRemoteNotification(ui::kApplicationDidRegisterForRemoteNotificationsMessage, self, application,
                              deviceToken);
  });
  add(kDonorDidFailMessage, [](RuntimeObject& self, ui::Application& application, const foundation::Error& error) {
    forwardRemoteNotification(ui::kApplicationDidFailToRegisterForRemoteNotificationsMessage, self, application,
                              error);
  });
  add(kDonorDidReceiveMessage, [](RuntimeObject& self, ui::Application& application,
                                  const foundation::Value& userInfo) {
    forwardRemoteNotification(ui::kApplicationDidReceiveRemoteNotificationMessage, self, application, userInfo);
  });
  add(kDonorDidReceiveFetchMessage, [](RuntimeObject& self, ui::Application& application,
                                       const foundation::Value& userInfo,
                                       ui::BackgroundFetchCompletion completionHandler) {
    const auto& message = ui::kApplicationDidReceiveRemoteNotificationFetchMessage;
    Imp real = realImplementation(self, message.selector());
    // Each party gets a completion of its own. Two interceptors and a real implementation make
    // three joins; if they report NoData, Failed and NewData, the application's handler runs once,
    // with NewData.
    auto round = std::make_shared<FetchRound>();
    forEachInterceptor(message, true, [&](RuntimeObject& interceptor) {
      message.send(interceptor, application, userInfo, FetchRound::join(round));
    });
    if (real) message.invoke(real, self, application, userInfo, FetchRound::join(round));
    // Must follow every join(): a party may complete during its own call and empty the group
    // before the next one joins, and a notification registered earlier could then fire too soon.
    // The captured round keeps the results alive until the block has run.
    round->group->notify(dispatch::Queue::main(), [round, completionHandler] {
      if (completionHandler) completionHandler(round->combined());
    });
  });

  // Reports the delegate under its real class name, so the generated subclass does not show: for a
  // class named AppDelegate the text looks like "<AppDelegate: 0x16f0>". If no class is attached,
  // the current one is named.
  add(kFakeDescriptionMessage, [](RuntimeObject& self) {
    Class* real = self.associatedObjectAs<Class*>(&kRealClassKey);
    // The usual form of a 64-bit address needs 19 bytes: "0x", 16 digits and the terminator.
    char address[32];
    std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(&self));
    return "<" + (real ? real->name() : self.objectClass()->name()) + ": " + address + ">";
  });
  return runtime::registerClassPair(std::move(donors));
}

// Gives null for a null delegate and for one that is not a RuntimeObject, so callers must test the
// result. Otherwise it shares ownership with the argument.
std::shared_ptr<RuntimeObject> asRuntimeObject(const std::shared_ptr<ui::ApplicationDelegate>& delegate) {
  return std::dynamic_pointer_cast<RuntimeObject>(delegate);
}

}  // namespace

Class* RULAppDelegateSwizzler::runtimeClass() {
  // Built on first use and then shared by the basic and the remote-notification set-up.
  static Class* const cls = makeDonorClass();
  return cls;
}

bool RULAppDelegateSwizzler::isAppDelegateProxyEnabled() { return isAppDelegateProxyEnabled(*system::Bundle::main()); }

bool RULAppDelegateSwizzler::isAppDelegateProxyEnabled(const system::Bundle& bundle) {
  for (const char* key : {kVevivideProxyKey, kUtilitiesProxyKey}) {
    foundation::Value value = bundle.objectForInfoDictionaryKey(key);
    // Either key can switch the proxy off, but only with a number that is false. A missing key or
    // a text value such as "NO" leaves it on.
    if (value.isNumber() && !value.asBool()) return false;
  }
  return true;
}

std::optional<std::string> RULAppDelegateSwizzler::registerAppDelegateInterceptor(
    const std::shared_ptr<RuntimeObject>& interceptor) {
  // The returned ID is what unregisterAppDelegateInterceptorWithID() takes to remove the
  // interceptor again.
  return delegate_proxy::registerInterceptor(interceptors(), interceptor, ui::applicationDelegateProtocol(), kTexts);
}

void RULAppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::string_view interceptorID) {
  delegate_proxy::unregisterInterceptor(interceptors(), interceptorID, kTexts);
}

void RULAppDelegateSwizzler::proxyOriginalDelegate() { proxyOriginalDelegate(*system::Bundle::main()); }

void RULAppDelegateSwizzler::proxyOriginalDelegate(const system::Bundle& bundle) {
  // Returns before the once flag is touched, so a call made for an extension's bundle does not use
  // it up.
  if (RULAppEnvironmentUtil::isAppExtension(bundle)) return;
  std::shared_ptr<dispatch::OnceFlag> once;
  {
    // The lock covers just the copying of the pointer. proxyAppDelegate() takes the same mutex
    // further down, so it must not be held while the block runs.
    base::MutexLock lock(state().mutex);
    once = state().proxyOnce;
  }
  dispatch::once(*once, [&] {
    std::shared_ptr<ui::Application> application = sharedApplication();
    // With no application or no delegate this logs and returns, yet the flag is spent: later calls
    // do nothing until resetProxyOriginalDelegateOnceToken().
    proxyAppDelegate(application ? application->delegate() : nullptr, bundle);
  });
}

void RULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
  proxyOriginalDelegateIncludingAPNSMethods(*system::Bundle::main());
}

void RULAppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods(const system::Bundle& bundle) {
  if (RULAppEnvironmentUtil::isAppExtension(bundle)) return;
  // The step below needs the subclass, real class and delegate that this call stores. If the proxy
  // is disabled or could not be created, the subclass stays null and no methods are added.
  proxyOriginalDelegate(bundle);
  std::shared_ptr<dispatch::OnceFlag> once;
  {
    base::MutexLock lock(state().mutex);
    once = state().remoteNotificationsOnce;
  }
  dispatch::once(*once, [] {
    std::shared_ptr<RuntimeObject> delegate;
    Class* subclass = nullptr;
    Class* realClass = nullptr;
    {
      // All three are read under one lock so that they belong together. It is released before the
      // work below, which ends in reassignAppDelegate() and takes the mutex again.
      base::MutexLock lock(state().mutex);
      delegate = asRuntimeObject(state().proxiedDelegate);
      subclass = state().subclass;
      realClass = state().realClass;
    }
    RULImplementationTable table;
    // Starts from a copy of the entries saved for the basic methods. The finished table replaces
    // the attached one, so beginning with an empty table would lose those real implementations.
    if (delegate) table = delegate_proxy::associatedTable(*delegate, &kRealImplementationsKey);
    proxyRemoteNotificationsMethodsWithAppDelegateSubClass(subclass, realClass, delegate.get(), &table);
  });
}

std::shared_ptr<ui::Application> RULAppDelegateSwizzler::sharedApplication() {
  if (RULAppEnvironmentUtil::isAppExtension()) return nullptr;
  // The class is looked up by name at run time, so a process without UIApplication gets nullptr
  // here.
  Class* cls = runtime::lookUpClass("UIApplication");
  if (!cls || !ui::kSharedApplicationMessage.isAnsweredBy(*cls)) return nullptr;
  return ui::kSharedApplicationMessage.send(*cls);
}

std::shared_ptr<ui::ApplicationDelegate> RULAppDelegateSwizzler::originalDelegate() {
  base::MutexLock lock(state().mutex);
  // Returns a shared pointer to the live delegate object, whose class may have been switched. The
  // copy stays valid even if clearOriginalDelegate() runs right afterwards.
  return state().proxiedDelegate;
}

void RULAppDelegateSwizzler::clearOriginalDelegate() {
  // Locals are destroyed in reverse order, so the lock goes first and the reference second.
  // Declared the other way round, the delegate's destructor could run with the mutex held.
  std::shared_ptr<ui::ApplicationDelegate> released;  // freed outside the lock
  base::MutexLock lock(state().mutex);
  released = std::move(state().proxiedDelegate);
}

void RULAppDelegateSwizzler::clearInterceptors() { interceptors().removeAllObjects(); }

// Lets both set-up steps run again but does not undo them: a delegate that was already switched
// keeps its subclass.
void RULAppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
  base::MutexLock lock(state().mutex);
  state().proxyOnce = std::make_shared<dispatch::OnceFlag>();
  state().remoteNotificationsOnce = std::make_shared<dispatch::OnceFlag>();
}

std::string RULAppDelegateSwizzler::correctAppDelegateProxyKey() {
  // Picks the key name that the success log mentions. isAppDelegateProxyEnabled() reads both keys
  // whichever is returned here.
  return runtime::lookUpClass("RUDCore") ? kVevivideProxyKey : kUtilitiesProxyKey;
}

std::string RULAppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
  return runtime::lookUpClass("RUDCore")
             ? "To log deep link campaigns manually, call the methods in RUDAnalytics+AppDelegate."
             : "";
}

void RULAppDelegateSwizzler::proxyAppDelegate(const std::shared_ptr<ui::ApplicationDelegate>& delegate,
                                              const system::Bundle& bundle) {
  std::shared_ptr<RuntimeObject> object = asRuntimeObject(delegate);
  // A null delegate and one that is not a RuntimeObject take this path too. This return and the
  // next leave the stored state as it was.
  if (!object || !object->conformsToProtocol(ui::applicationDelegateProtocol())) {
    logLine(5, 1014,
            "App Delegate does not conform to UIApplicationDelegate protocol. " +
                correctAlternativeWhenAppDelegateProxyNotCreated());
    return;
  }
  if (!isAppDelegateProxyEnabled(bundle)) {
    logLine(5, 1011, "App Delegate Proxy is disabled. " + correctAlternativeWhenAppDelegateProxyNotCreated());
    return;
  }
  // A delegate already proxied (the tokens were reset) keeps its generated
  // class: a second subclass would call every interceptor twice, its
  // "real" implementation being the first subclass's donor.
  Class* realClass = object->associatedObjectAs<Class*>(&kRealClassKey);
  Class* subclass = nullptr;
  // Having a real class attached is not enough: createSubclassWithObject() attaches it before its
  // size check, so a failed attempt leaves it on a delegate whose class never changed. That case
  // goes to the else branch and is tried again.
  if (realClass && object->objectClass() != realClass) {
    subclass = object->objectClass();
  } else {
    realClass = object->objectClass();
    subclass = createSubclassWithObject(*object);
  }
  {
    base::MutexLock lock(state().mutex);
    state().realClass = realClass;
    state().subclass = subclass;
  }
  // Called after the lock is released, since it takes the same mutex. It also runs when subclass
  // is null, so the delegate is stored and observed even then.
  reassignAppDelegate();
}

// Prepares the subclass completely before switching the delegate to it: methods are added, real
// implementations attached, sizes compared, and only then is the class registered. A null result
// means the delegate kept its class.
Class* RULAppDelegateSwizzler::createSubclassWithObject(RuntimeObject& delegate) {
  Class* realClass = delegate.objectClass();
  std::string name = delegate_proxy::generatedSubclassName(*realClass);
  if (runtime::lookUpClass(name)) {
    logLine(3, 1005,
            "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: " + realClass->name() +
                ", subclass: " + name);
    return nullptr;
  }
  // The unique_ptr owns the class until it is registered, so an early return below discards it.
  std::unique_ptr<Class> pair = runtime::allocateClassPair(realClass, name);
  if (!pair) {
    logLine(3, 1006,
            "Cannot create a proxy for App Delegate. Subclass already exists. Original Class: " + realClass->name() +
                ", subclass: Nil");
    return nullptr;
  }
  Class* donors = runtimeClass();
  // Collects the delegate's own implementations by selector; realImplementation() reads them back
  // when a donor method runs.
  RULImplementationTable table;
  proxyDestinationSelector(ui::kApplicationContinueUserActivityMessage.selector(),
                           ui::kApplicationContinueUserActivityMessage.selector(), donors, pair.get(), realClass,
                           table);
  // Added only when the delegate already answers it. UIKit prefers this method to the older one
  // with sourceApplication, so adding it regardless would divert calls from a delegate that
  // implements just the older one.
  if (delegate.respondsToSelector(ui::kApplicationOpenURLOptionsMessage.selector())) {
    proxyDestinationSelector(ui::kApplicationOpenURLOptionsMessage.selector(),
                             ui::kApplicationOpenURLOptionsMessage.selector(), donors, pair.get(), realClass, table);
  }
  proxyDestinationSelector(ui::kApplicationHandleEventsForBackgroundURLSessionMessage.selector(),
                           ui::kApplicationHandleEventsForBackgroundURLSessionMessage.selector(), donors, pair.get(),
                           realClass, table);
  proxyDestinationSelector(ui::kApplicationOpenURLSourceApplicationMessage.selector(),
                           ui::kApplicationOpenURLSourceApplicationMessage.selector(), donors, pair.get(), realClass,
                           table);
  // No entry goes into the table for this method: the donor builds its text without calling the
  // original description.
  addInstanceMethodWithDestinationSelector(runtime::kDescriptionMessage.selector(),
                                           kFakeDescriptionMessage.selector(), donors, pair.get());
  // Attached before the class is switched, because from that moment a donor method may run and
  // look for the table.
  delegate_proxy::associate(delegate, &kRealImplementationsKey, &kRealClassKey, table, realClass);

  // Switching the class does not reallocate the object, so the subclass must describe exactly the
  // storage the delegate already has.
  if (realClass->instanceSize() != pair->instanceSize()) {
    logLine(3, 1007,
            "Cannot create subclass of App Delegate, because the created subclass is not the same size. " +
                realClass->name());
    return nullptr;
  }
  Class* subclass = runtime::registerClassPair(std::move(pair));
  if (subclass && delegate.setObjectClass(subclass)) {
    logLine(7, 1008,
            "Successfully created App Delegate Proxy automatically. To disable the proxy, set the flag " +
                correctAppDelegateProxyKey() + " to NO (Boolean) in the Info.plist");
  }
  return subclass;
}

void RULAppDelegateSwizzler::reassignAppDelegate() {
  std::shared_ptr<ui::Application> application = sharedApplication();
  // This reference keeps the delegate alive while the application's property is null.
  std::shared_ptr<ui::ApplicationDelegate> delegate = application ? application->delegate() : nullptr;
  if (application) {
    // UIKit remembers which optional methods a delegate answers when it is set. Setting nullptr
    // and then the same object makes it ask again and find the added methods.
    application->setDelegate(nullptr);
    application->setDelegate(delegate);
  }
  {
    // Stored after the two setDelegate() calls: when an observation is already running, the change
    // to nullptr makes the observer clear proxiedDelegate and stop. That callback takes this
    // mutex, so the calls above must be made without it.
    base::MutexLock lock(state().mutex);
    state().proxiedDelegate = delegate;
  }
  // Comes last because the observer compares old values with the delegate just stored. If the
  // change to nullptr ended an earlier observation, this starts a new one.
  RULAppDelegateObserver::sharedInstance()->observeUIApplication();
}

RULAppDelegateSwizzler::InterceptorTable& RULAppDelegateSwizzler::interceptors() {
  static auto* const table = new InterceptorTable;
  return *table;
}

Imp RULAppDelegateSwizzler::originalImplementationForSelector(std::string_view selector, const RuntimeObject& object) {
  // The table hangs on the object itself, not on its class, so the lookup needs the delegate
  // instance that received the call.
  return delegate_proxy::originalImplementation(object, &kRealImplementationsKey, selector);
}

void RULAppDelegateSwizzler::proxyDestinationSelector(std::string_view destinationSelector,
                                                      std::string_view implementationsFromSourceSelector,
                                                      const Class* fromClass, Class* toClass, const Class* realClass,
                                                      RULImplementationTable& storeDestinationImplementationTo) {
  delegate_proxy::proxyDestinationSelector(destinationSelector, implementationsFromSourceSelector, fromClass, toClass,
                                           realClass, storeDestinationImplementationTo, kTexts);
}

bool RULAppDelegateSwizzler::addInstanceMethodWithSelector(std::string_view selector, const Class* fromClass,
                                                           Class* toClass) {
  // For methods whose donor has the same selector as the destination.
  return addInstanceMethodWithDestinationSelector(selector, selector, fromClass, toClass);
}

bool RULAppDelegateSwizzler::addInstanceMethodWithDestinationSelector(
    std::string_view destinationSelector, std::string_view withImplementationFromSourceSelector,
    const Class* fromClass, Class* toClass) {
  return delegate_proxy::addInstanceMethod(destinationSelector, withImplementationFromSourceSelector, fromClass,
                                           toClass, kTexts);
}

Imp RULAppDelegateSwizzler::implementationOfMethodSelector(std::string_view selector, const Class* fromClass) {
  return delegate_proxy::implementationOfMethodSelector(selector, fromClass);
}

void RULAppDelegateSwizzler::notifyInterceptorsWithMethodSelector(std::string_view selector,
                                                                  const InterceptorCallback& callback) {
  delegate_proxy::notifyInterceptors(interceptors(), selector, callback, kTexts);
}

const runtime::MethodDescription* RULAppDelegateSwizzler::appDelegateInvocationForSelector(std::string_view selector) {
  // The result is null for a selector the protocol does not describe, and forEachInterceptor()
  // then delivers nothing when asked for described messages only.
  return ui::applicationDelegateProtocol()->methodDescription(selector);
}

void RULAppDelegateSwizzler::proxyRemoteNotificationsMethodsWithAppDelegateSubClass(
    Class* appDelegateSubClass, Class* realClass, RuntimeObject* appDelegate,
    RULImplementationTable* realImplementationsBySelector) {
  // The subclass is null if the basic proxy was not created, and the delegate is null if the
  // observer has cleared it since.
  if (!appDelegateSubClass || !realClass || !appDelegate || !realImplementationsBySelector) return;
  Class* donors = runtimeClass();
  RULImplementationTable& table = *realImplementationsBySelector;
  // The destination is the real selector and the source is the donor's, so the two must not be
  // swapped.
  proxyDestinationSelector(ui::kApplicationDidRegisterForRemoteNotificationsMessage.selector(),
                           kDonorDidRegisterMessage.selector(), donors, appDelegateSubClass, realClass, table);
  proxyDestinationSelector(ui::kApplicationDidFailToRegisterForRemoteNotificationsMessage.selector(),
                           kDonorDidFailMessage.selector(), donors, appDelegateSubClass, realClass, table);
  proxyDestinationSelector(ui::kApplicationDidReceiveRemoteNotificationMessage.selector(),
                           kDonorDidReceiveMessage.selector(), donors, appDelegateSubClass, realClass, table);
  // UIKit calls the fetch variant in preference to the plain one, so it is added only when the
  // delegate already answers it; otherwise a delegate with just the plain method would lose its
  // notifications.
  if (appDelegate->respondsToSelector(ui::kApplicationDidReceiveRemoteNotificationFetchMessage.selector())) {
    proxyDestinationSelector(ui::kApplicationDidReceiveRemoteNotificationFetchMessage.selector(),
                             kDonorDidReceiveFetchMessage.selector(), donors, appDelegateSubClass, realClass, table);
  }
  // Replaces the attached table as a whole, with the earlier entries and the new ones together.
  appDelegate->setAssociatedObject(&kRealImplementationsKey, std::make_shared<const RULImplementationTable>(table));
  // Needed a second time because these methods were added after the basic set-up had already made
  // the application query the delegate.
  reassignAppDelegate();
}

}  // namespace tessera
