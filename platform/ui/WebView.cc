#include "platform/ui/WebView.h"

#include <SDL.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/Environment.h"
#include "platform/dispatch/Queue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/Backend.h"
#include "platform/ui/internal/DesktopPosition.h"
#include "platform/ui/internal/PagePicture.h"
#include "platform/ui/internal/UILog.h"

namespace tessera::ui {
namespace {

// How often the GTK main loop gets a turn while real web views exist, and how
// many of its events one turn handles at most (so the main queue keeps moving).
constexpr double kGtkTurnSeconds = 0.005;
constexpr int kGtkEventsPerTurn = 64;
// Loads asked of one web view and not yet put to it that are remembered.
constexpr size_t kMostAskedLoads = 16;

int liveNativeViews = 0;
bool gtkTurnScheduled = false;

void scheduleGtkTurn() {
  if (gtkTurnScheduled || liveNativeViews == 0) return;
  gtkTurnScheduled = true;
  dispatch::Queue::main()->after(kGtkTurnSeconds, [] {
    gtkTurnScheduled = false;
    for (int i = 0; i < kGtkEventsPerTurn && g_main_context_pending(nullptr); ++i) {
      g_main_context_iteration(nullptr, FALSE);
    }
    scheduleGtkTurn();
  });
}

// A pending navigation decision of WebKit. Answered once; a decision that is
// dropped unanswered is cancelled, so that WebKit is never left waiting.
class PendingDecision {
 public:
  explicit PendingDecision(WebKitPolicyDecision* decision) : decision_(WEBKIT_POLICY_DECISION(g_object_ref(decision))) {}
  ~PendingDecision() {
    if (!answered_) webkit_policy_decision_ignore(decision_);
    g_object_unref(decision_);
  }
  PendingDecision(const PendingDecision&) = delete;
  PendingDecision& operator=(const PendingDecision&) = delete;

  void answer(NavigationActionPolicy policy) {
    if (answered_) return;
    answered_ = true;
    if (policy == NavigationActionPolicy::Allow) {
      webkit_policy_decision_use(decision_);
    } else {
      webkit_policy_decision_ignore(decision_);
    }
  }

 private:
  WebKitPolicyDecision* decision_;
  bool answered_ = false;
};

// GTK objects may only be touched on the main thread; a handler or its last
// copy may be let go on any.
void onMainThread(std::function<void()> block) {
  if (dispatch::RunLoop::isMainThread()) {
    block();
  } else {
    dispatch::Queue::main()->async(std::move(block));
  }
}

std::shared_ptr<PendingDecision> mainThreadDecision(WebKitPolicyDecision* decision) {
  return std::shared_ptr<PendingDecision>(new PendingDecision(decision), [](PendingDecision* pending) {
    onMainThread([pending] { delete pending; });
  });
}

// A failed-load report of `code` with WebKit's reason and, when known, the
// address that failed.
foundation::Error webViewError(int64_t code, const std::string& why, const char* uri) {
  foundation::Value info = foundation::Value::dictionary({{foundation::kLocalizedDescriptionKey, why}});
  if (uri != nullptr && *uri != '\0') info.set(kWebViewErrorFailingUrlKey, foundation::Value(std::string(uri)));
  return foundation::Error(kWebViewErrorDomain, code, std::move(info));
}

foundation::Error errorFromGError(const GError* error, int64_t code, const char* uri = nullptr) {
  return webViewError(code, error != nullptr && error->message != nullptr ? error->message : "", uri);
}

}  // namespace

void NavigationDelegate::decidePolicyForNavigationAction(WebView& /*webView*/, const NavigationAction& /*action*/,
                                                         DecisionHandler decisionHandler) {
  decisionHandler(NavigationActionPolicy::Allow);
}

struct WebView::Native {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // The window the page's window belongs to (a foreign GdkWindow of the
  // SDL window), once placed over one.
  GdkWindow* transientOwner = nullptr;
  void* transientSdlWindow = nullptr;
  // What the page last showed, painted again wherever it is uncovered.
  std::unique_ptr<internal::PagePicture> picture;
  WebView* owner = nullptr;
  // The loads asked of WebKit whose navigation it has not yet put to us, the
  // oldest first: the address as WebKit gives it back, and the load's
  // generation. WebKit puts a load to us only once its page process runs,
  // which on a busy machine can be after the load timed out and a newer one
  // was asked; a load stopped or replaced by then is turned down, not
  // started over the newer one.
  struct AskedLoad {
    std::string uri;
    uint64_t generation;
  };
  std::deque<AskedLoad> askedLoads;

  // The load generation whose navigation WebKit is carrying out: set when a
  // navigation is allowed. Once stopLoading() or a newer loadRequest() has
  // moved the generation on, what WebKit still tells of the old navigation
  // (its end, its failure, its title and address) is no longer the view's.
  uint64_t liveGeneration = 0;
  // Whether the live navigation has committed its page, and whether WebKit
  // has just told of a failure: it tells that a failed, cancelled or stopped
  // load has ended with the same WEBKIT_LOAD_FINISHED as a loaded page, right
  // after its failure.
  bool committed = false;
  bool failed = false;
  // The address of the last page committed by a live navigation, and what
  // the view shows while no navigation of the current generation runs.
  std::optional<std::string> committedUri;
  std::optional<std::string> heldUri;
  std::string heldTitle;
  // The address of the navigation allowed last: the page loaded or shown.
  std::string liveUri;

  bool isLive() const { return liveGeneration == owner->loadGeneration_; }

  // Keeps what is shown now, before the generation moves on (a stop, a new
  // load): the old navigation's later news must not change it.
  void holdShownPage() {
    if (!isLive()) return;
    heldUri = committedUri;
    const char* title = webkit_web_view_get_title(view);
    heldTitle = title != nullptr ? title : "";
  }

  // Whether a navigation to `uri` is a load that was stopped or replaced
  // before WebKit put it to us. WebKit puts loads to us in the order they
  // were asked, a replaced one at most once: asked loads older than this one
  // are dropped. Of several asked loads of the same address the newest is
  // taken, so that a load asked again (a retry) is never the one turned down.
  bool isStaleLoad(const char* uri) {
    if (uri == nullptr) return false;
    auto newest = std::find_if(askedLoads.rbegin(), askedLoads.rend(),
                               [uri](const AskedLoad& load) { return load.uri == uri; });
    if (newest == askedLoads.rend()) return false;  // not one we asked: a link, a redirect
    const bool stale = newest->generation != owner->loadGeneration_;
    askedLoads.erase(askedLoads.begin(), newest.base());
    return stale;
  }

  // Applies the answer to a navigation to `uri` asked in `generation`; one
  // answered after a stop or a newer load is cancelled. The first answer of
  // a generation starts its request's timeout, or drops it.
  void answer(PendingDecision& pending, NavigationActionPolicy policy, uint64_t generation, const std::string& uri) {
    if (generation != owner->loadGeneration_) policy = NavigationActionPolicy::Cancel;
    if (policy == NavigationActionPolicy::Allow) {
      liveGeneration = generation;
      liveUri = uri;
      owner->stopped_ = false;
    }
    owner->startTimeout(generation, policy == NavigationActionPolicy::Allow);
    pending.answer(policy);
  }

  static gboolean decidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: WebKit's own choice
    }
    auto* native = static_cast<Native*>(data);
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && native->isStaleLoad(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    const uint64_t generation = native->owner->loadGeneration_;
    std::shared_ptr<PendingDecision> pending = mainThreadDecision(decision);
    std::shared_ptr<NavigationDelegate> delegate = native->owner->navigationDelegate();
    std::string address = uri != nullptr ? uri : "";
    if (!delegate) {
      native->answer(*pending, NavigationActionPolicy::Allow, generation, address);
      return TRUE;
    }
    NavigationAction navigation;
    if (uri != nullptr) navigation.request.url = foundation::Url::fromString(uri);
    std::weak_ptr<View> weakOwner = native->owner->weak_from_this();
    delegate->decidePolicyForNavigationAction(
        *native->owner, navigation,
        [pending, weakOwner, generation, address = std::move(address)](NavigationActionPolicy policy) {
          onMainThread([pending, weakOwner, generation, policy, address] {
            auto owner = std::static_pointer_cast<WebView>(weakOwner.lock());
            if (owner && owner->native_) {
              owner->native_->answer(*pending, policy, generation, address);
            } else {
              pending->answer(NavigationActionPolicy::Cancel);
            }
          });
        });
    return TRUE;
  }

  static void loadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* native = static_cast<Native*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        native->committed = false;
        native->failed = false;
        return;
      case WEBKIT_LOAD_COMMITTED:
        if (!native->isLive()) return;
        native->committed = true;
        if (const char* uri = webkit_web_view_get_uri(view)) native->committedUri = uri;
        if (std::shared_ptr<NavigationDelegate> delegate = native->owner->navigationDelegate()) {
          delegate->didCommitNavigation(*native->owner);
        }
        return;
      case WEBKIT_LOAD_FINISHED:
        break;
      default:
        return;
    }
    // Reported once, for a live navigation's page that loaded.
    const bool loaded = native->isLive() && native->committed && !native->failed;
    native->committed = false;
    native->failed = false;
    if (!loaded) return;
    if (const char* uri = webkit_web_view_get_uri(view)) native->committedUri = uri;
    if (std::shared_ptr<NavigationDelegate> delegate = native->owner->navigationDelegate()) {
      delegate->didFinishNavigation(*native->owner);
    }
  }

  // Returns TRUE in every case: WebKit would otherwise load an error page of
  // its own in place of the failed one, a load that may also take the place
  // of a newer load of ours. A page that failed leaves the view blank.
  static gboolean loadFailed(WebKitWebView* /*view*/, WebKitLoadEvent /*event*/, gchar* uri, GError* error,
                             gpointer data) {
    auto* native = static_cast<Native*>(data);
    native->failed = true;
    // Loads stopped on purpose (a new load, a cancelled navigation, our
    // timeout, which reports itself) are no failures of the page, nor is
    // anything of a load stopped or replaced since. What WebKit itself
    // refuses to show (an address of a kind it cannot load, content it
    // cannot display) is.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        !native->isLive()) {
      return TRUE;
    }
    if (std::shared_ptr<NavigationDelegate> delegate = native->owner->navigationDelegate()) {
      delegate->didFailNavigation(*native->owner, errorFromGError(error, kWebViewErrorLoadFailed, uri));
    }
    return TRUE;
  }

  // The page's process ended: WebKit tells nothing more of the navigation
  // under way, and shows nothing until a new load starts another process.
  static void webProcessTerminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                                   gpointer data) {
    auto* native = static_cast<Native*>(data);
    native->committed = false;
    native->failed = false;
    native->committedUri.reset();
    native->heldUri.reset();
    native->heldTitle.clear();
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "The page's process crashed."
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "The page's process ran out of memory."
                                                                           : "The page's process was ended.";
    if (std::shared_ptr<NavigationDelegate> delegate = native->owner->navigationDelegate()) {
      delegate->webContentProcessDidTerminate(
          *native->owner, webViewError(kWebViewErrorWebProcessTerminated, why, native->liveUri.c_str()));
    }
  }

  // A link that asks for a window of its own (a target, a script's
  // window.open), already allowed by the delegate: loaded in this view, as
  // a navigation of its own (decided again, then reported like any other),
  // once WebKit is done asking. No second web view is made.
  static GtkWidget* createWindow(WebKitWebView* /*view*/, WebKitNavigationAction* action, gpointer data) {
    auto* native = static_cast<Native*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    if (uri == nullptr || *uri == '\0') return nullptr;
    std::weak_ptr<View> weakOwner = native->owner->weak_from_this();
    dispatch::Queue::main()->async([weakOwner, address = std::string(uri)] {
      auto owner = std::static_pointer_cast<WebView>(weakOwner.lock());
      if (owner && owner->native_) webkit_web_view_load_uri(owner->native_->view, address.c_str());
    });
    return nullptr;
  }
};

WebView::WebView(Rect frame) : View(frame) {
  setBackgroundColor(Color::white());
  if (!nativeViewsAvailable()) return;
  native_ = std::make_unique<Native>();
  native_->owner = this;
  native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(native_->window), FALSE);
  // Kept above the application's window by belonging to it (see
  // placeNative), not above every program.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(native_->window), TRUE);
  native_->view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  // Composited, the page is shown as the frames its page process sends, and
  // an area of the window that another window (or a menu) uncovers is not
  // drawn again from the last frame: it keeps the window's plain background
  // until the page changes. Drawn without compositing, the page's picture
  // stays in the view's own store for a while, and the page's own picture
  // (PagePicture) stands in for it after. The pages shown here need no GPU.
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(native_->view),
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  gtk_container_add(GTK_CONTAINER(native_->window), GTK_WIDGET(native_->view));
  native_->picture = std::make_unique<internal::PagePicture>(native_->view, native_->window);
  g_signal_connect(native_->view, "decide-policy", G_CALLBACK(Native::decidePolicy), native_.get());
  g_signal_connect(native_->view, "load-changed", G_CALLBACK(Native::loadChanged), native_.get());
  g_signal_connect(native_->view, "load-failed", G_CALLBACK(Native::loadFailed), native_.get());
  g_signal_connect(native_->view, "create", G_CALLBACK(Native::createWindow), native_.get());
  g_signal_connect(native_->view, "web-process-terminated", G_CALLBACK(Native::webProcessTerminated), native_.get());
  ++liveNativeViews;
  scheduleGtkTurn();
}

WebView::~WebView() {
  if (!native_) return;
  g_signal_handlers_disconnect_by_data(native_->view, native_.get());
  webkit_web_view_stop_loading(native_->view);
  internal::releaseTransientOwner(native_->window, native_->transientOwner);
  native_->picture.reset();
  gtk_widget_destroy(native_->window);
  --liveNativeViews;
}

std::shared_ptr<WebView> WebView::create(Rect frame) { return std::make_shared<WebView>(frame); }

namespace {

// Whether the bus library would find a session bus without starting one.
bool sessionBusReachable() {
  if (base::nonEmptyEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS")) return true;
  const std::optional<std::string> runtime = base::nonEmptyEnvironmentVariable("XDG_RUNTIME_DIR");
  struct stat bus {};
  return runtime && ::stat((*runtime + "/bus").c_str(), &bus) == 0 && S_ISSOCK(bus.st_mode);
}

// With no session bus, GTK's accessibility bridge has the bus library start
// one, forking this process while its camera and drawing threads run; the
// child runs code before its exec that a fork of a threaded process must
// not, can hang on a lock another thread held, and the window waits for it
// for ever. Without a session bus there is no accessibility bus to bridge to
// either. A choice the user made stands.
//
// Settled as the program loads, before any thread runs: setting a variable
// may move the whole environment, and a thread reading it meanwhile outside
// our lock (the GL driver reads its options while it draws) reads freed
// memory. Opening the first page while the camera drew crashed that way.
[[maybe_unused]] const bool accessibilityBridgeSettled = [] {
  if (!sessionBusReachable() && !base::environmentVariable(kNoAccessibilityBridgeVariable)) {
    base::setEnvironmentVariable(kNoAccessibilityBridgeVariable, "1");
  }
  return true;
}();

}  // namespace

bool WebView::nativeViewsAvailable() {
  static const bool available = [] {
    if (!base::nonEmptyEnvironmentVariable("DISPLAY") && !base::nonEmptyEnvironmentVariable("WAYLAND_DISPLAY")) {
      internal::uiLog("No display for web views: pages are not shown");
      return false;
    }
    // GTK would otherwise switch the whole process to the user's locale, and
    // with it how every number is printed and parsed.
    gtk_disable_setlocale();
    if (!gtk_init_check(nullptr, nullptr)) {
      internal::uiLog("Cannot open the display for web views: pages are not shown");
      return false;
    }
    return true;
  }();
  return available;
}

bool WebView::hasNativeView() const { return native_ != nullptr; }

void WebView::loadRequest(const URLRequest& request) {
  if (!request.url) return;
  if (native_) native_->holdShownPage();
  const uint64_t generation = ++loadGeneration_;
  stopped_ = false;
  pendingTimeout_.reset();
  if (native_ && request.timeoutInterval > 0.0 && std::isfinite(request.timeoutInterval)) {
    pendingTimeout_ = PendingTimeout{generation, request.timeoutInterval, request.url->absoluteString()};
  }
  if (native_) {
    // WebKit puts this first navigation to the delegate like every other.
    WebKitURIRequest* uriRequest = webkit_uri_request_new(request.url->absoluteString().c_str());
    if (native_->askedLoads.size() == kMostAskedLoads) native_->askedLoads.pop_front();
    native_->askedLoads.push_back({webkit_uri_request_get_uri(uriRequest), generation});
    webkit_web_view_load_request(native_->view, uriRequest);
    g_object_unref(uriRequest);
  } else {
    startNavigation(request);
  }
}

void WebView::startTimeout(uint64_t generation, bool start) {
  if (!pendingTimeout_ || pendingTimeout_->generation != generation) return;
  PendingTimeout timeout = std::move(*pendingTimeout_);
  pendingTimeout_.reset();
  if (!start) return;
  std::weak_ptr<View> weakSelf = weak_from_this();
  dispatch::Queue::main()->after(timeout.seconds, [weakSelf, timeout = std::move(timeout)] {
    auto self = std::static_pointer_cast<WebView>(weakSelf.lock());
    if (!self || self->loadGeneration_ != timeout.generation || !self->isLoading()) return;
    self->stopLoading();
    if (std::shared_ptr<NavigationDelegate> delegate = self->navigationDelegate()) {
      delegate->didFailNavigation(*self,
                                  webViewError(kWebViewErrorTimedOut, "The request timed out.", timeout.address.c_str()));
    }
  });
}

void WebView::startNavigation(const URLRequest& request) {
  // Without WebKit the page is not shown, but what the delegate decides
  // still holds: only an allowed address becomes the view's.
  NavigationAction action{request};
  std::shared_ptr<NavigationDelegate> delegate = navigationDelegate();
  if (!delegate) {
    url_ = request.url;
    return;
  }
  std::weak_ptr<View> weakSelf = weak_from_this();
  delegate->decidePolicyForNavigationAction(
      *this, action, [weakSelf, url = request.url](NavigationActionPolicy policy) {
        if (policy != NavigationActionPolicy::Allow) return;
        onMainThread([weakSelf, url] {
          if (auto self = std::static_pointer_cast<WebView>(weakSelf.lock())) self->url_ = url;
        });
      });
}

void WebView::stopLoading() {
  if (native_) native_->holdShownPage();
  ++loadGeneration_;
  if (!native_) return;
  stopped_ = true;
  webkit_web_view_stop_loading(native_->view);
}

bool WebView::isLoading() const { return native_ && !stopped_ && webkit_web_view_is_loading(native_->view); }

std::optional<foundation::Url> WebView::url() const {
  if (!native_) return url_;
  const char* uri = native_->isLive() ? webkit_web_view_get_uri(native_->view)
                    : native_->heldUri    ? native_->heldUri->c_str()
                                          : nullptr;
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return foundation::Url::fromString(uri);
}

std::string WebView::title() const {
  if (!native_) return "";
  if (!native_->isLive()) return native_->heldTitle;
  const char* title = webkit_web_view_get_title(native_->view);
  return title != nullptr ? title : "";
}

void WebView::evaluateJavaScript(
    const std::string& script,
    std::function<void(const std::string& result, const foundation::Error* error)> completion) {
  if (!native_) {
    if (completion) {
      dispatch::Queue::main()->async([completion = std::move(completion)] {
        foundation::Error error = foundation::Error::withDescription(kWebViewErrorDomain, kWebViewErrorLoadFailed,
                                                                     "No page is shown without a display.");
        completion("", &error);
      });
    }
    return;
  }
  using Completion = std::function<void(const std::string&, const foundation::Error*)>;
  auto* held = new Completion(std::move(completion));
  webkit_web_view_evaluate_javascript(
      native_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Completion> completion(static_cast<Completion*>(data));
        GError* gerror = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &gerror);
        std::string text;
        if (value != nullptr) {
          char* chars = jsc_value_to_string(value);
          if (chars != nullptr) text = chars;
          g_free(chars);
          g_object_unref(value);
        }
        if (*completion) {
          if (gerror != nullptr) {
            foundation::Error error = errorFromGError(gerror, kWebViewErrorLoadFailed);
            (*completion)(text, &error);
          } else {
            (*completion)(text, nullptr);
          }
        }
        if (gerror != nullptr) g_error_free(gerror);
      },
      held);
}

void WebView::didMoveToWindow() { placeNative(); }

void WebView::layoutSubviews() { placeNative(); }

void WebView::placeNative() {
  if (!native_) return;
  std::shared_ptr<Window> host = window();
  if (!host || !host->isVisible() || isHidden()) {
    gtk_widget_hide(native_->window);
    // Off the screen now, not at the GTK loop's next turn: a quit gives it
    // none.
    gdk_display_flush(gtk_widget_get_display(native_->window));
    return;
  }
  // The desktop window covers this view's place in its window, in the
  // window's own units on the desktop (its position is the origin), where the
  // window draws those points.
  Rect place = convertRectToView(bounds(), nullptr);
  double originX = 0.0, originY = 0.0, unitsPerPointX = 1.0, unitsPerPointY = 1.0;
  if (host->native_ && host->native_->window != nullptr && host->native_->pixelWidth > 0 &&
      host->native_->pixelHeight > 0) {
    auto* sdlWindow = static_cast<SDL_Window*>(host->native_->window);
    int x = 0, y = 0, width = 0, height = 0;
    // Where the window is now: SDL's figure can be stale after a move.
    internal::desktopPosition(sdlWindow, &x, &y);
    SDL_GetWindowSize(sdlWindow, &width, &height);
    const double unitsPerPixelX = static_cast<double>(width) / host->native_->pixelWidth;
    const double unitsPerPixelY = static_cast<double>(height) / host->native_->pixelHeight;
    const Window::Placement drawn = host->placement();
    originX = x + drawn.x * unitsPerPixelX;
    originY = y + drawn.y * unitsPerPixelY;
    unitsPerPointX = drawn.scale * unitsPerPixelX;
    unitsPerPointY = drawn.scale * unitsPerPixelY;
  }
  int left = static_cast<int>(std::lround(originX + place.origin.x * unitsPerPointX));
  int top = static_cast<int>(std::lround(originY + place.origin.y * unitsPerPointY));
  int right = left + std::max(1, static_cast<int>(std::lround(place.size.width * unitsPerPointX)));
  int bottom = top + std::max(1, static_cast<int>(std::lround(place.size.height * unitsPerPointY)));
  // A window manager keeps a window on the screen: one that reaches past the
  // edge of the monitor's usable area is pushed back, and the page would
  // then cover the bar above it. Only the part of the place on that area is
  // covered; the rest could not be seen anyway.
  GdkDisplay* display = gdk_display_get_default();
  if (GdkMonitor* monitor = display == nullptr ? nullptr
                                               : gdk_display_get_monitor_at_point(display, (left + right) / 2,
                                                                                  (top + bottom) / 2)) {
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width > 0 && area.height > 0) {
      left = std::clamp(left, area.x, area.x + area.width - 1);
      top = std::clamp(top, area.y, area.y + area.height - 1);
      right = std::clamp(right, left + 1, area.x + area.width);
      bottom = std::clamp(bottom, top + 1, area.y + area.height);
    }
  }
  const int width = right - left;
  const int height = bottom - top;
  if (host->native_ && host->native_->window != nullptr && native_->transientSdlWindow != host->native_->window) {
    internal::releaseTransientOwner(native_->window, native_->transientOwner);
    native_->transientOwner =
        static_cast<GdkWindow*>(internal::makeTransientFor(native_->window, host->native_->window));
    native_->transientSdlWindow = host->native_->window;
  }
  gtk_window_move(GTK_WINDOW(native_->window), left, top);
  gtk_window_resize(GTK_WINDOW(native_->window), width, height);
  gtk_widget_show_all(native_->window);
}

}  // namespace tessera::ui
