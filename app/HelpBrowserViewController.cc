/*
 * Shows a web page under a title bar and falls back to other help when the page cannot be had.
 * loadView() builds the views; viewDidLoad() then composes the request once and hands it to
 * loadHelpPage(), which counts the attempt and arms a timer. The navigation callbacks only set
 * flags or report trouble, and a failed load, a late one and an ended web process all meet in
 * helpPageDidNotCome(). That method asks again while loads_ is below kHelpPageLoads, and otherwise
 * clears watching_ and calls showBuiltInHelp_. Callbacks that may outlive the controller hold it
 * weakly.
 */
#include "app/HelpBrowserViewController.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string_view>
#include <vector>

#include "app/VQRemoteConfiguration.h"
#include "platform/base/Log.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/Date.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/runtime/ClassBuilder.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Screen.h"

namespace tessera {
namespace {

constexpr double kNavBarHeight = 64.0;
constexpr double kDoneWidth = 72.0;
constexpr const char* kHelpTitle = "Help";

// The browser's view: the navigation bar across the top, the web view
// filling the rest, whatever frame the camera screen gives it.
class BrowserView : public ui::View {
 public:
  using ui::View::View;
  // Weak, since the view hierarchy owns both subviews; layout skips one that is gone.
  std::weak_ptr<ui::View> navBar;
  std::weak_ptr<ui::View> web;

  void layoutSubviews() override {
    const ui::Rect b = bounds();
    // The bar is never taller than the view, so the page's height cannot go negative: a 600-point
    // view gives 64 and 536, a 40-point view gives 40 and 0.
    const double barHeight = std::min(kNavBarHeight, b.size.height);
    if (auto bar = navBar.lock()) bar->setFrame(ui::Rect{b.origin, ui::Size{b.size.width, barHeight}});
    if (auto page = web.lock()) {
      page->setFrame(ui::Rect{ui::Point{b.origin.x, b.origin.y + barHeight},
                              ui::Size{b.size.width, b.size.height - barHeight}});
    }
  }
};

// The bar keeps its title centred and the done button at its right end.
class NavigationBar : public ui::View {
 public:
  using ui::View::View;
  std::weak_ptr<ui::View> title;
  std::weak_ptr<ui::View> done;

  void layoutSubviews() override {
    // A 64-point bar puts the items at 20; a bar lower than 44 points puts them at 0.
    const ui::Rect b = bounds();
    // The bottom 44 points hold the items; above them is room for a status bar.
    const double itemsTop = std::max(0.0, b.size.height - 44.0);
    if (auto label = title.lock()) {
      // The button's width is left free at both ends, not just at the right, so the title is
      // centred on the whole bar: 320 points wide gives a label from 72 to 248. Below 144 points
      // its width stays 0.
      label->setFrame(ui::Rect{ui::Point{kDoneWidth, itemsTop}, ui::Size{std::max(0.0, b.size.width - 2 * kDoneWidth), 44.0}});
    }
    if (auto button = done.lock()) {
      button->setFrame(ui::Rect{ui::Point{b.size.width - kDoneWidth, itemsTop}, ui::Size{kDoneWidth, 44.0}});
    }
  }
};

// How many times the help page is asked for before the built-in help takes
// its place.
constexpr int kHelpPageLoads = 2;

// `format` must take exactly one double. Text beyond 63 characters is cut off, not written past
// the buffer. For 40 the default gives "40.000000" and "%g" gives "40".
std::string formatSeconds(double seconds, const char* format = "%f") {
  char text[64];
  std::snprintf(text, sizeof text, format, seconds);
  return text;
}

}  // namespace

runtime::Class* HelpBrowserViewController::runtimeClass() {
  // Registered at the first call; later calls return the same class.
  static runtime::Class* const cls =
      runtime::ClassBuilder<HelpBrowserViewController>("HelpBrowserViewController", ui::ViewController::runtimeClass()).registerClass();
  return cls;
}

HelpBrowserViewController::HelpBrowserViewController() : ui::ViewController(runtimeClass()) {}

std::optional<foundation::Url> helpPageUrl(const std::string& address, const std::optional<std::string>& version,
                                           double secondsSince1970) {
  std::optional<foundation::UrlComponents> components = foundation::UrlComponents::fromString(address);
  if (!components) return std::nullopt;
  // setQueryItems() below replaces the whole list, so the address's own items are copied first:
  // "?a=1" becomes "?a=1&version=2.0&time=1700000000.500000".
  std::vector<foundation::UrlQueryItem> items = components->queryItems().value_or(std::vector<foundation::UrlQueryItem>{});
  items.push_back(foundation::UrlQueryItem{"version", version});
  items.push_back(foundation::UrlQueryItem{"time", formatSeconds(secondsSince1970)});
  components->setQueryItems(std::move(items));
  return components->url();
}

bool isVendorStoreUrl(const std::optional<foundation::Url>& url) {
  if (!url) return false;
  std::string scheme = url->scheme();
  // Lower-cased so that "HTTPS" matches too. The unsigned char parameter matters: std::tolower is
  // undefined for negative values other than EOF.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") return false;
  const std::string host = url->host();
  const std::string_view domain = kVendorStoreDomain;
  if (host == domain) return true;
  // The dot must stand right before the domain, with something ahead of it. The domain has 24
  // characters, so "eu." in front makes 27 and index 2 is the dot: accepted. "my" in front puts a
  // "y" at index 1, and a lone dot in front makes 25, which fails the size test. That test also
  // keeps the index in range.
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

std::shared_ptr<HelpBrowserViewController> HelpBrowserViewController::create() {
  // loadView() calls shared_from_this(), so the controller has to be owned by a shared_ptr.
  return std::make_shared<HelpBrowserViewController>();
}

void HelpBrowserViewController::loadView() {
  const ui::Rect bounds = ui::Screen::mainScreen()->bounds();
  auto view = std::make_shared<BrowserView>(bounds);
  view->setBackgroundColor(ui::Color::white());

  auto bar = std::make_shared<NavigationBar>(ui::Rect{});
  bar->setBackgroundColor(ui::Color{0.97, 0.97, 0.97, 1.0});
  auto title = ui::Label::create();
  title->setText(kHelpTitle);
  title->setTextAlignment(ui::TextAlignment::Center);
  title->setUserInteractionEnabled(false);
  bar->addSubview(title);
  bar->title = title;

  auto done = ui::Button::create();
  auto doneLabel = ui::Label::create(ui::Rect{ui::Point{}, ui::Size{kDoneWidth, 44.0}});
  doneLabel->setText("Done");
  doneLabel->setTextColor(ui::Color{0.0, 0.48, 1.0, 1.0});
  doneLabel->setTextAlignment(ui::TextAlignment::Center);
  // The label covers the button; with interaction off, taps reach the button beneath it.
  doneLabel->setUserInteractionEnabled(false);
  done->addSubview(doneLabel);
  // The controller owns the view and so the button; a strong capture in the button's action would
  // close an ownership cycle.
  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  done->addTarget(
      shared_from_this(),
      [weakSelf](const std::shared_ptr<ui::Control>& sender) {
        if (auto self = std::static_pointer_cast<HelpBrowserViewController>(weakSelf.lock())) {
          self->browserDoneTapped(sender);
        }
      },
      ui::kControlEventTouchUpInside);
  bar->addSubview(done);
  bar->done = done;

  auto web = ui::WebView::create();
  view->addSubview(web);
  view->addSubview(bar);
  view->navBar = bar;
  view->web = web;
  // The outlets are weak: until setView() takes it, the local `view` keeps the bar and the web
  // view alive.
  setNavBar(bar);
  setBrowser(web);
  setView(view);
}

void HelpBrowserViewController::viewDidLoad() {
  ui::ViewController::viewDidLoad();
  std::shared_ptr<ui::WebView> web = browser();
  if (!web) return;
  // Set before the load starts, so that no commit or failure of it goes unheard.
  web->setNavigationDelegate(std::static_pointer_cast<HelpBrowserViewController>(shared_from_this()));

  foundation::Value version = system::Bundle::main()->objectForInfoDictionaryKey("CFBundleShortVersionString");
  // Without a version string in the bundle this stays empty, and the query item goes out without a
  // value.
  std::optional<std::string> versionText;
  if (version.isString()) versionText = version.asString();
  const std::string address = addressSource_ ? addressSource_() : VQRemoteConfiguration::helpBrowserUrl();
  request_.url = helpPageUrl(address, versionText,
                             foundation::Date::now().timeIntervalSince1970());
  request_.cachePolicy = ui::kURLRequestUseProtocolCachePolicy;
  request_.timeoutInterval = kHelpPageTimeoutSeconds;
  // When no URL could be made, the raw address is kept, so the log line can still name what was
  // wrong.
  address_ = request_.url ? request_.url->absoluteString() : address;
  loadHelpPage();
}

void HelpBrowserViewController::loadHelpPage() {
  std::shared_ptr<ui::WebView> web = browser();
  if (!web) return;
  // The count also serves as the attempt's number, by which the timer below knows its own load.
  ++loads_;
  pageCommitted_ = false;
  std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
  if (!request_.url) {
    // Nothing to ask for: given up at once, once the presentation is under
    // way.
    dispatch::Queue::main()->async([weakSelf] {
      if (auto self = std::static_pointer_cast<HelpBrowserViewController>(weakSelf.lock())) {
        // Counts as the last attempt: asking again would meet the same missing URL.
        self->loads_ = kHelpPageLoads;
        self->helpPageDidNotCome("it is not an address that can be loaded");
      }
    });
    return;
  }
  web->loadRequest(request_);
  // Without a display no page ever arrives, and the web view says so.
  if (!web->hasNativeView()) return;
  // If the first load fails after 5 s, the second starts as number 2. The first timer fires at 40
  // s holding 1 and does nothing; the second load has its own timer, due at 45 s.
  const int load = loads_;
  dispatch::Queue::main()->after(commitSeconds_, [weakSelf, load] {
    auto self = std::static_pointer_cast<HelpBrowserViewController>(weakSelf.lock());
    if (!self || self->loads_ != load || self->pageCommitted_) return;
    self->helpPageDidNotCome("nothing of it arrived within " + formatSeconds(self->commitSeconds_, "%g") + " s");
  });
}

void HelpBrowserViewController::helpPageDidNotCome(const std::string& why) {
  if (!watching_) return;
  // After the first load loads_ is 1, so the page is asked for again; after the second it is 2,
  // and the page is given up.
  if (loads_ < kHelpPageLoads) {
    loadHelpPage();
    return;
  }
  // Cleared before stopLoading(), so a failure reported because of the stop returns at the top and
  // cannot give up twice.
  watching_ = false;
  if (std::shared_ptr<ui::WebView> web = browser()) web->stopLoading();
  base::Log::writef(base::LogLevel::Error, "Help page not shown, the built-in help instead: %s: %s", address_.c_str(),
                    why.c_str());
  if (showBuiltInHelp_) showBuiltInHelp_();
}

void HelpBrowserViewController::viewWillDisappear(bool animated) {
  ui::ViewController::viewWillDisappear(animated);
  // A timer or failure that comes later then neither reloads nor opens the built-in help. Nothing
  // sets the flag back to true.
  watching_ = false;
}

void HelpBrowserViewController::viewDidAppear(bool animated) {
  ui::ViewController::viewDidAppear(animated);
  // The page's desktop window follows the view to where the presentation
  // left it.
  if (std::shared_ptr<ui::WebView> web = browser()) web->setNeedsLayout();
}

void HelpBrowserViewController::decidePolicyForNavigationAction(ui::WebView& /*webView*/,
                                                                const ui::NavigationAction& action,
                                                                DecisionHandler decisionHandler) {
  // A word on the last link that could not be opened stays until the next
  // link.
  setBarTitle(kHelpTitle);
  if (isVendorStoreUrl(action.request.url)) {
    // A help page on the store's hosts is the desktop's to show: nothing is
    // waited for here.
    if (!pageCommitted_) watching_ = false;
    // The desktop's answer may come after the browser has gone.
    std::weak_ptr<ui::ViewController> weakSelf = weak_from_this();
    // The camera's log says why (no browser on the desktop); the bar says
    // that nothing opened, where the user looks.
    ui::Application::sharedApplication()->openURL(
        action.request.url->absoluteString(), foundation::Value::dictionary(), [weakSelf](bool opened) {
          auto self = std::static_pointer_cast<HelpBrowserViewController>(weakSelf.lock());
          if (!opened && self) self->setBarTitle(kLinkNotOpenedTitle);
        });
    // The decision does not wait for the opener's answer. Each path through this method calls the
    // handler once.
    decisionHandler(ui::NavigationActionPolicy::Cancel);
    return;
  }
  decisionHandler(ui::NavigationActionPolicy::Allow);
}

// From here the timer lets this load be, and a failure no longer asks for the page again.
void HelpBrowserViewController::didCommitNavigation(ui::WebView& /*webView*/) { pageCommitted_ = true; }

void HelpBrowserViewController::didFinishNavigation(ui::WebView& /*webView*/) { pageShown_ = true; }

void HelpBrowserViewController::didFailNavigation(ui::WebView& /*webView*/, const foundation::Error& error) {
  // Three cases: nothing arrived yet, so the load is retried or given up; part arrived but no page
  // has finished, so the failure is ignored; a page has finished, so the failure is a link's and
  // only the log and the bar tell of it.
  if (!pageShown_) {
    // Once part of the page arrived it stays shown, whatever else fails.
    if (!pageCommitted_) helpPageDidNotCome(error.localizedDescription());
    return;
  }
  const foundation::Value& address = error.userInfo()[ui::kWebViewErrorFailingUrlKey];
  base::Log::writef(base::LogLevel::Error, "Cannot open %s: %s",
                    address.isString() ? address.asString().c_str() : "a link of the help page",
                    error.localizedDescription().c_str());
  setBarTitle(kLinkNotOpenedTitle);
}

void HelpBrowserViewController::webContentProcessDidTerminate(ui::WebView& /*webView*/, const foundation::Error& why) {
  // Unlike a failed navigation, this counts even after the page was shown, because the page goes
  // with its process.
  if (!watching_) return;
  const foundation::Value& shown = why.userInfo()[ui::kWebViewErrorFailingUrlKey];
  base::Log::writef(base::LogLevel::Error, "Help page's process ended: %s: %s",
                    shown.isString() ? shown.asString().c_str() : address_.c_str(),
                    why.localizedDescription().c_str());
  // Both flags go back, so that failures of the next load are taken for the help page's own and
  // not for a link's.
  pageCommitted_ = false;
  pageShown_ = false;
  helpPageDidNotCome(why.localizedDescription());
}

void HelpBrowserViewController::setBarTitle(const std::string& text) {
  // A bar that is gone or of another type gives null, and the title is then left alone.
  auto bar = std::dynamic_pointer_cast<NavigationBar>(navBar());
  auto label = bar ? std::dynamic_pointer_cast<ui::Label>(bar->title.lock()) : nullptr;
  if (label) label->setText(text);
}

void HelpBrowserViewController::browserDoneTapped(const std::shared_ptr<ui::Control>& /*sender*/) {
  dismissViewControllerAnimated(true, nullptr);
}

}  // namespace tessera
