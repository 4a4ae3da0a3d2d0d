// The application's face in the runtime (platform/runtime).
//
// Code that must not depend on the application being present reaches it by
// name: registerApplicationRuntimeClass() makes the class "UIApplication"
// known, whose class message "sharedApplication" answers
// Application::sharedApplication(). Call it once at start-up, before the
// service clients run; until then the class does not exist and such code
// behaves as in a process without an application.
//
// The calls the platform makes on the application delegate about URLs,
// user activities, background transfers and remote notifications are
// runtime messages of the protocol "UIApplicationDelegate", sent to the
// delegate when it is a runtime object that answers them, so that they can
// be intercepted by replacing methods or the delegate's class. (The life-cycle
// calls stay the virtual methods of ApplicationDelegate.) A delegate that
// takes part derives from both ApplicationDelegate and runtime::RuntimeObject
// and adopts applicationDelegateProtocol().
//
// Thread-safety: the registration functions may be called from any thread;
// the messages are sent on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/runtime/Message.h"

namespace tessera::ui {

class Application;

// A piece of work the user carries on from elsewhere (for example a web
// page opened in the application).
struct UserActivity {
  std::string activityType;
  std::optional<foundation::Url> webpageURL;
};

// What a background fetch brought.
enum class BackgroundFetchResult : int64_t {
  NewData = 0,
  NoData = 1,
  Failed = 2,
};

// Receives the objects that restore a continued user activity.
using RestorationHandler =
    std::function<void(const std::vector<std::shared_ptr<runtime::RuntimeObject>>& restorableObjects)>;
using BackgroundFetchCompletion = std::function<void(BackgroundFetchResult result)>;

// Registers "UIApplication" (once; later calls return the same class).
runtime::Class* registerApplicationRuntimeClass();
inline constexpr runtime::Message<std::shared_ptr<Application>()> kSharedApplicationMessage{"sharedApplication"};

// The protocol "UIApplicationDelegate", describing the messages below.
const runtime::Protocol* applicationDelegateProtocol();

// Answer: whether the delegate handled the URL.
inline constexpr runtime::Message<bool(Application& application, const foundation::Url& url,
                                       const foundation::Value& options)>
    kApplicationOpenURLOptionsMessage{"application:openURL:options:"};
inline constexpr runtime::Message<bool(Application& application, const foundation::Url& url,
                                       const std::string& sourceApplication, const foundation::Value& annotation)>
    kApplicationOpenURLSourceApplicationMessage{"application:openURL:sourceApplication:annotation:"};
// Answer: whether the delegate continued the activity.
inline constexpr runtime::Message<bool(Application& application, const UserActivity& userActivity,
                                       RestorationHandler restorationHandler)>
    kApplicationContinueUserActivityMessage{"application:continueUserActivity:restorationHandler:"};
// The completion must be called once the session's events are handled.
inline constexpr runtime::Message<void(Application& application, const std::string& identifier,
                                       std::function<void()> completionHandler)>
    kApplicationHandleEventsForBackgroundURLSessionMessage{
        "application:handleEventsForBackgroundURLSession:completionHandler:"};
inline constexpr runtime::Message<void(Application& application, const std::vector<uint8_t>& deviceToken)>
    kApplicationDidRegisterForRemoteNotificationsMessage{
        "application:didRegisterForRemoteNotificationsWithDeviceToken:"};
inline constexpr runtime::Message<void(Application& application, const foundation::Error& error)>
    kApplicationDidFailToRegisterForRemoteNotificationsMessage{
        "application:didFailToRegisterForRemoteNotificationsWithError:"};
inline constexpr runtime::Message<void(Application& application, const foundation::Value& userInfo)>
    kApplicationDidReceiveRemoteNotificationMessage{"application:didReceiveRemoteNotification:"};
// The completion must be called once with what the fetch brought.
inline constexpr runtime::Message<void(Application& application, const foundation::Value& userInfo,
                                       BackgroundFetchCompletion completionHandler)>
    kApplicationDidReceiveRemoteNotificationFetchMessage{
        "application:didReceiveRemoteNotification:fetchCompletionHandler:"};

}  // namespace tessera::ui
