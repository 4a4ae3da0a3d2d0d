/*
 * Feeds links and background-session events from application-delegate messages into the engine.
 * The two URL messages share one helper, while a browsing activity is first turned into a link;
 * both paths end in the analytics entry. Session events go to the HTTP client together with their
 * completion handler. The class is registered on the first request for it, which the constructor
 * makes before the base object is built.
 */
#include "measurement/features/APMAppDelegateInterceptor.h"

#include "measurement/engine/APMAnalytics.h"
#include "measurement/engine/APMMeasurement.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/ApplicationRuntime.h"
#include "support/utilities/RULNetwork.h"

namespace tessera {

namespace {

// A link the engine itself is handing to the delegate (a deferred deep
// link) is reported by that hand-off; everything else goes to the entry.
bool openURL(const foundation::Url& url) {
  if (!APMMeasurement::isSendingDeepLinkToAppDelegate()) APMAnalytics::handleOpenURL(url.absoluteString());
  return false;
}

}  // namespace

// The function-local static makes the registration happen once, even when several threads ask
// first at the same time; later calls get the same class pointer.
runtime::Class* APMAppDelegateInterceptor::runtimeClass() {
  static runtime::Class* const cls =
      runtime::ClassBuilder<APMAppDelegateInterceptor>("APMAppDelegateInterceptor")
          .protocol(ui::applicationDelegateProtocol())
          .method(ui::kApplicationOpenURLOptionsMessage,
                  [](APMAppDelegateInterceptor&, ui::Application&, const foundation::Url& url,
                     const foundation::Value&) { return openURL(url); })
          .method(ui::kApplicationOpenURLSourceApplicationMessage,
                  [](APMAppDelegateInterceptor&, ui::Application&, const foundation::Url& url, const std::string&,
                     const foundation::Value&) { return openURL(url); })
          .method(ui::kApplicationContinueUserActivityMessage,
                  [](APMAppDelegateInterceptor&, ui::Application&, const ui::UserActivity& activity,
                     const ui::RestorationHandler&) {
                    // An activity without a link, or with one whose text is empty, is passed over.
                    // The answer is false either way, and the restoration handler is left unused.
                    std::optional<foundation::Url> link = APMMeasurement::deepLinkFromUserActivity(&activity);
                    if (link && !link->absoluteString().empty()) APMAnalytics::handleOpenURL(link->absoluteString());
                    return false;
                  })
          .method(ui::kApplicationHandleEventsForBackgroundURLSessionMessage,
                  [](APMAppDelegateInterceptor&, ui::Application&, const std::string& identifier,
                     std::function<void()> completionHandler) {
                    // Whoever started the session, the HTTP client decides.
                    RULNetwork::handleEventsForBackgroundURLSessionID(identifier, std::move(completionHandler));
                  })
          .registerClass();
  return cls;
}

APMAppDelegateInterceptor::APMAppDelegateInterceptor() : RuntimeObject(runtimeClass()) {}

std::shared_ptr<APMAppDelegateInterceptor> APMAppDelegateInterceptor::sharedInstance() {
  // Never destroyed: the proxy may call it while the process exits.
  static auto* shared = new std::shared_ptr<APMAppDelegateInterceptor>(std::make_shared<APMAppDelegateInterceptor>());
  return *shared;
}

}  // namespace tessera
