// WebView: a view that shows web pages, and the navigation delegate that
// decides which navigations it may follow.
//
// Where a display exists, the page is a real one: a WebKitGTK web view in a
// borderless window of its own that covers the WebView's place in its window
// (the part of it on the screen's usable area) while the WebView is shown,
// and follows it when it moves. That window belongs to the application's
// window (transient for it): the desktop's window manager keeps it above
// that window, and under any other program's opened over it; without a
// manager it puts itself back above that window whenever that is raised. The
// window keeps a picture of what the page last showed as its background: any
// part of it another window or a menu uncovers, or all of it put back above
// its window, is painted again at once by the display server, however busy
// this process or the page's own process is. Without a display
// (the headless window system) nothing is shown: requests are still put to the
// navigation delegate, then the view stays blank, as after a failed load.
//
// Every navigation, the first load of loadRequest() included, is put to the
// delegate's decidePolicyForNavigationAction() before anything is fetched. A
// link that asks for a new window is put to it the same way and, allowed,
// loads in this view (there is no other window to show it in);
// the navigation waits until the decision handler has been called (calling
// it is required; a handler dropped without an answer cancels). Without a
// delegate every navigation is allowed.
//
// A request's timeout counts from the moment the web engine takes its load
// (puts its navigation to the delegate) to the end of it: a page not loaded
// by then is stopped and reported as failed. The time before, while the
// engine starts the processes that show the page and fetch it, is not
// counted: on a busy machine that start alone can outlast the timeout, and
// the load would be stopped before its address ever reached the server.
//
// Each navigation is reported once: as finished only when its page loaded,
// as failed when it could not, for any reason but a cancel (no network, a
// refused connection, an address or a kind of content WebKit will not show;
// a failed page leaves the view blank). A load
// that was cancelled, stopped (by stopLoading() or its timeout) or replaced
// by a newer loadRequest() is never reported afterwards, and what WebKit
// still tells of it changes neither title() nor url(): they keep the page
// shown until the next navigation is allowed.
//
// When the process that shows the page ends (it crashed, ran out of memory,
// or was ended), the delegate is told once; the view is then blank and
// loads nothing more until the next loadRequest(), which starts a new one.
//
// The GTK main loop runs on the main thread, in short turns taken from the
// main queue while any real web view exists.
//
// Thread-safety: main thread only, like every view. A decision handler may
// be called from any thread; the answer is applied on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/ui/View.h"

namespace tessera::ui {

class WebView;

// The cache policy of a request; only the default is acted on.
inline constexpr int64_t kURLRequestUseProtocolCachePolicy = 0;

struct URLRequest {
  // None: a request without an address, which loads nothing.
  std::optional<foundation::Url> url;
  int64_t cachePolicy = kURLRequestUseProtocolCachePolicy;
  // Seconds.
  double timeoutInterval = 60.0;
};

struct NavigationAction {
  URLRequest request;
};

enum class NavigationActionPolicy : int64_t { Cancel = 0, Allow = 1 };

// Error codes of the failed-load reports, in kWebViewErrorDomain.
inline constexpr const char* kWebViewErrorDomain = "tessera.webview";
inline constexpr int64_t kWebViewErrorTimedOut = 1;
inline constexpr int64_t kWebViewErrorLoadFailed = 2;
// The report of a page's process that ended (webContentProcessDidTerminate).
inline constexpr int64_t kWebViewErrorWebProcessTerminated = 3;
// The user-info key of a failed-load report that holds the address that
// could not be loaded (a string), when known.
inline constexpr const char* kWebViewErrorFailingUrlKey = "failingURLString";
// Set to "1" as the program loads when no session bus can be reached: GTK
// then loads no accessibility bridge (see WebView.cc).
inline constexpr const char* kNoAccessibilityBridgeVariable = "NO_AT_BRIDGE";

// Every method is optional. Called on the main thread.
class NavigationDelegate {
 public:
  virtual ~NavigationDelegate() = default;
  using DecisionHandler = std::function<void(NavigationActionPolicy)>;
  // The default allows.
  virtual void decidePolicyForNavigationAction(WebView& webView, const NavigationAction& action,
                                               DecisionHandler decisionHandler);
  // The page of a navigation began to arrive and took the place of what
  // the view showed.
  virtual void didCommitNavigation(WebView& /*webView*/) {}
  // The page of a navigation loaded.
  virtual void didFinishNavigation(WebView& /*webView*/) {}
  // A load failed or timed out (not a cancelled one).
  virtual void didFailNavigation(WebView& /*webView*/, const foundation::Error& /*error*/) {}
  // The process that showed the page (or was loading it) ended: `why` is a
  // kWebViewErrorWebProcessTerminated report saying how, with the address
  // it showed or loaded, when known. A load under way then is not reported
  // otherwise.
  virtual void webContentProcessDidTerminate(WebView& /*webView*/, const foundation::Error& /*why*/) {}
};

class WebView : public View {
 public:
  explicit WebView(Rect frame = Rect{});
  ~WebView() override;
  static std::shared_ptr<WebView> create(Rect frame = Rect{});

  std::shared_ptr<NavigationDelegate> navigationDelegate() const { return delegate_.lock(); }
  // Held weakly.
  void setNavigationDelegate(const std::shared_ptr<NavigationDelegate>& delegate) { delegate_ = delegate; }

  // Puts the request to the delegate and, when allowed, loads it. A request
  // without a URL does nothing.
  void loadRequest(const URLRequest& request);
  void stopLoading();
  bool isLoading() const;
  // The address of the page shown (or of the allowed navigation being
  // loaded); none before any.
  std::optional<foundation::Url> url() const;
  // The page's title; "" when none.
  std::string title() const;
  // Runs `script` in the page and calls `completion` (main thread) with the
  // result as text, or with an error. Without a real web view the completion
  // gets an error.
  void evaluateJavaScript(const std::string& script,
                          std::function<void(const std::string& result, const foundation::Error* error)> completion);

  // Whether pages are really shown (a display exists and WebKit started).
  bool hasNativeView() const;
  // Whether real web views can be made in this process (opens the display
  // on first use). REQUIRES: main thread.
  static bool nativeViewsAvailable();

  // View.
  void didMoveToWindow() override;
  void layoutSubviews() override;

  struct Native;

 private:
  void startNavigation(const URLRequest& request);
  void placeNative();
  // The first answer to a navigation of `generation`: starts the timeout of
  // its request (`start`, the navigation was allowed) or drops it.
  void startTimeout(uint64_t generation, bool start);

  std::weak_ptr<NavigationDelegate> delegate_;
  std::optional<foundation::Url> url_;
  std::unique_ptr<Native> native_;
  uint64_t loadGeneration_ = 0;
  // Set by stopLoading() until the next navigation: WebKit tells that a
  // stopped load has ended only some time later.
  bool stopped_ = false;
  // The timeout of the last loadRequest(), until the engine takes its load.
  struct PendingTimeout {
    uint64_t generation = 0;
    double seconds = 0.0;
    std::string address;
  };
  std::optional<PendingTimeout> pendingTimeout_;
};

}  // namespace tessera::ui
