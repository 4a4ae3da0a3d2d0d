// HelpBrowserViewController: the web help, presented over the camera screen:
// a navigation bar with a done button above a web view that shows the help
// page. The page's address is the remote setting "helpBrowserUrl", given the
// query items "version" (the bundle's short version) and "time" (now, in
// seconds since 1970); each presentation loads it afresh, with a 20 s
// timeout. The controller decides every navigation of its web view: links
// into the vendor's store go to the desktop, everything else stays inside.
//
// Thread-safety: main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Url.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"

namespace tessera {

namespace ui {
class Control;
}  // namespace ui

// The web domain of the vendor's store links: that host and the hosts under
// it belong to the store.
inline constexpr const char* kVendorStoreDomain = "store.tessera-camera.org";

// How long the help page may take to load, in seconds.
inline constexpr double kHelpPageTimeoutSeconds = 20.0;

// The help page's address: `address` with its query items kept in their
// order, then "version" = `version` (an item without value when none) and
// "time" = `secondsSince1970` printed with six decimals. None when `address`
// does not parse or the result is no URL.
std::optional<foundation::Url> helpPageUrl(const std::string& address, const std::optional<std::string>& version,
                                           double secondsSince1970);

// Whether a navigation to `url` belongs to the vendor's store (and so is
// handed to the desktop's opener instead): an http or https URL whose host
// is kVendorStoreDomain or ends in "." + kVendorStoreDomain (compared as
// written). The opener acts on any scheme, so nothing else is handed to it:
// no other scheme, no host that merely contains the domain, no URL or host.
bool isVendorStoreUrl(const std::optional<foundation::Url>& url);

// The navigation bar's title after a link that could not be opened: a store
// link the desktop did not open, or any other link whose page did not load
// (in place of "Help" until the next link).
inline constexpr const char* kLinkNotOpenedTitle = "Link not opened";

class HelpBrowserViewController : public ui::ViewController, public ui::NavigationDelegate {
 public:
  // Its runtime class, of this class's name, under the platform's "UIViewController".
  static runtime::Class* runtimeClass();
  static std::shared_ptr<HelpBrowserViewController> create();
  HelpBrowserViewController();

  // Outlets, held weakly; the view owns them.
  std::shared_ptr<ui::WebView> browser() const { return browser_.lock(); }
  void setBrowser(const std::shared_ptr<ui::WebView>& browser) { browser_ = browser; }
  std::shared_ptr<ui::View> navBar() const { return navBar_.lock(); }
  void setNavBar(const std::shared_ptr<ui::View>& navBar) { navBar_ = navBar; }

  // ViewController.
  void loadView() override;
  // Loads the help page (its address from VQRemoteConfiguration).
  void viewDidLoad() override;
  void viewDidAppear(bool animated) override;

  // NavigationDelegate: store links are opened by the desktop and cancelled
  // here; every other navigation is allowed.
  void decidePolicyForNavigationAction(ui::WebView& webView, const ui::NavigationAction& action,
                                       DecisionHandler decisionHandler) override;
  void didFinishNavigation(ui::WebView& webView) override;
  // A link whose page did not load (no network, a refused connection, an
  // address the web view will not show) is said as a store link the desktop
  // did not open is: a line naming the address and why, and the bar. The
  // help page's own load that fails leaves the view blank, without a word.
  void didFailNavigation(ui::WebView& webView, const foundation::Error& error) override;

  // Dismisses the browser, animated.
  void browserDoneTapped(const std::shared_ptr<ui::Control>& sender);

  // Where the page's address comes from; VQRemoteConfiguration::helpBrowserUrl
  // unless replaced (tests serve their own page). Takes effect at the next
  // load of the view.
  using AddressSource = std::function<std::string()>;
  void setHelpAddressSource(AddressSource source) { addressSource_ = std::move(source); }

 private:
  // The navigation bar's title.
  void setBarTitle(const std::string& text);

  AddressSource addressSource_;
  // Whether a page has loaded in this presentation: what fails after it is
  // a link's.
  bool pageShown_ = false;
  std::weak_ptr<ui::WebView> browser_;
  std::weak_ptr<ui::View> navBar_;
};

}  // namespace tessera
