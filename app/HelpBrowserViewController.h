// HelpBrowserViewController: the web help, presented over the camera screen:
// a navigation bar with a done button above a web view that shows the help
// page. The page's address is the remote setting "helpBrowserUrl", given the
// query items "version" (the bundle's short version) and "time" (now, in
// seconds since 1970); each presentation loads it afresh, with a 20 s
// timeout. The controller decides every navigation of its web view: links
// into the vendor's store go to the desktop, everything else stays inside.
//
// The page shows or the user is told why not: when it fails to load, when
// nothing of it has arrived within kHelpPageCommitSeconds, or when the
// process that shows it ends, it is asked for once more; should that not
// bring it either, one line names its address and what happened, and the
// built-in help is shown in its place. Each ended process is said in a line
// of its own.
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
// How long the help page may take, from the load asked to its first part
// arriving, before it is asked again or given up, in seconds. It counts the
// start of the web engine's processes too, which on a busy machine can take
// most of the load's own timeout.
inline constexpr double kHelpPageCommitSeconds = 40.0;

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
  void didCommitNavigation(ui::WebView& webView) override;
  void didFinishNavigation(ui::WebView& webView) override;
  // A link whose page did not load (no network, a refused connection, an
  // address the web view will not show) is said as a store link the desktop
  // did not open is: a line naming the address and why, and the bar. The
  // help page's own load that fails before any of it arrived is asked
  // again, or given up for the built-in help.
  void didFailNavigation(ui::WebView& webView, const foundation::Error& error) override;
  // Said in a line; the help page is then loaded again, or given up.
  void webContentProcessDidTerminate(ui::WebView& webView, const foundation::Error& why) override;

  // Dismisses the browser, animated.
  void browserDoneTapped(const std::shared_ptr<ui::Control>& sender);

  // Where the page's address comes from; VQRemoteConfiguration::helpBrowserUrl
  // unless replaced (tests serve their own page). Takes effect at the next
  // load of the view.
  using AddressSource = std::function<std::string()>;
  void setHelpAddressSource(AddressSource source) { addressSource_ = std::move(source); }
  // What shows the built-in help once the help page is given up; the camera
  // screen that presents the browser sets it. Without it the browser stays,
  // blank, after its line.
  void setShowBuiltInHelp(std::function<void()> show) { showBuiltInHelp_ = std::move(show); }
  // How long the page may take before it is asked again or given up
  // (kHelpPageCommitSeconds unless replaced). Takes effect at the next load.
  void setCommitSeconds(double seconds) { commitSeconds_ = seconds; }

  // ViewController: a browser on its way out no longer watches its page.
  void viewWillDisappear(bool animated) override;

 private:
  // The navigation bar's title.
  void setBarTitle(const std::string& text);
  // Asks for the help page and watches that some of it arrives in time.
  void loadHelpPage();
  // The help page did not come this time, for `why`: asked once more, or
  // given up for the built-in help.
  void helpPageDidNotCome(const std::string& why);

  AddressSource addressSource_;
  std::function<void()> showBuiltInHelp_;
  double commitSeconds_ = kHelpPageCommitSeconds;
  // The help page's request, its address as said in lines, and how many
  // times it has been asked for.
  ui::URLRequest request_;
  std::string address_;
  int loads_ = 0;
  // Whether part of the help page arrived since it was last asked for, and
  // whether the page is still watched (not given up, the browser not going).
  bool pageCommitted_ = false;
  bool watching_ = true;
  // Whether a page has loaded in this presentation: what fails after it is
  // a link's.
  bool pageShown_ = false;
  std::weak_ptr<ui::WebView> browser_;
  std::weak_ptr<ui::View> navBar_;
};

}  // namespace tessera
