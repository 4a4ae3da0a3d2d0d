// APMAppDelegateInterceptor: the engine's own object in the app-delegate
// proxy (support/utilities/RULAppDelegateSwizzler.h), so that campaign links
// are measured without the application forwarding them. It passes opened
// URLs and web-browsing activities to the analytics entry
// (APMAnalytics::handleOpenURL) and background URL-session events to the
// HTTP client. It never claims a URL and never calls the restoration
// handler: the application's own delegate methods keep deciding what the
// application does with a link. It has no state.
//
// A runtime object of class "APMAppDelegateInterceptor" adopting
// "UIApplicationDelegate"; the analytics entry registers the shared one
// when it makes the proxy.
//
// Thread-safety: the proxy calls it on the main thread; sharedInstance()
// may be called from any thread.
#pragma once

#include <memory>

#include "platform/runtime/Runtime.h"

namespace tessera {

class APMAppDelegateInterceptor : public runtime::RuntimeObject {
 public:
  // The one interceptor, made on first use.
  static std::shared_ptr<APMAppDelegateInterceptor> sharedInstance();
  static runtime::Class* runtimeClass();

  APMAppDelegateInterceptor();
  APMAppDelegateInterceptor(const APMAppDelegateInterceptor&) = delete;
  APMAppDelegateInterceptor& operator=(const APMAppDelegateInterceptor&) = delete;
};

}  // namespace tessera
