// The help browser: the page address it builds, the navigation policy, and
// the real web view under a display (Xvfb when none is set) against a help
// page served on 127.0.0.1.
#include "app/HelpBrowserViewController.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Date.h"
#include "platform/system/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/Backend.h"
#include "tests/common/LogCapture.h"
#include "tests/common/RefusingPort.h"
#include "tests/common/TestDisplay.h"
#include "tests/common/TestHttpServer.h"
#include "tests/common/Wait.h"
#include "tests/common/WebEngine.h"
#include "tests/common/WindowInput.h"

// Last: the X11 headers' macros (None, Success) would meet the names of the
// headers above.
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "tests/common/WindowManager.h"

namespace tessera {
namespace {

using foundation::Url;
using ui::NavigationActionPolicy;

TEST(HelpPageUrlTest, KeepsTheQueryAndAddsVersionAndTime) {
  struct Case {
    const char* address;
    std::optional<std::string> version;
    const char* expected;
  };
  const Case cases[] = {
      {"https://help.example/mobile/help/Tovalin.html?lang=de", "1.2.0",
       "https://help.example/mobile/help/Tovalin.html?lang=de&version=1.2.0&time=1700000000.250000"},
      {"https://help.example/mobile/help/Tovalin.html", "2.1",
       "https://help.example/mobile/help/Tovalin.html?version=2.1&time=1700000000.250000"},
      // Items already named like ours stay, in their order, before ours.
      {"https://help.example/p?time=1&a=b&version=0", "3.0",
       "https://help.example/p?time=1&a=b&version=0&version=3.0&time=1700000000.250000"},
      // No version in the bundle: the item is there, without a value.
      {"https://help.example/p", std::nullopt, "https://help.example/p?version&time=1700000000.250000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    std::optional<Url> url = helpPageUrl(c.address, c.version, 1700000000.25);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->absoluteString(), c.expected);
  }
  EXPECT_FALSE(helpPageUrl("http://[broken", "1.0", 1.0).has_value());
}

TEST(HelpNavigationPolicyTest, StoreHostsGoOutEverythingElseStays) {
  struct Case {
    const char* url;
    bool store;
  };
  // Only web links of the store's own hosts reach the desktop's opener,
  // which would act on any scheme.
  const Case cases[] = {
      {"https://store.tessera-camera.org/app/tessera/id42", true},
      {"http://store.tessera-camera.org/app/tessera", true},
      {"https://apps.store.tessera-camera.org/app/x", true},         // a host under the store's
      {"HTTPS://store.tessera-camera.org/app", true},                // schemes ignore case
      {"http://store.tessera-camera.org.mirror.net/x", false},       // merely contains the domain
      {"https://mystore.tessera-camera.org/x", false},               // ends in it, not under it
      {"https://store.tessera-camera.org@elsewhere.example/x", false},  // the host is elsewhere
      {"file://store.tessera-camera.org/etc/passwd", false},          // other schemes stay
      {"ftp://store.tessera-camera.org/app", false},
      {"javascript://store.tessera-camera.org/%0Aalert(1)", false},
      {"https://help.example/store.tessera-camera.org", false},       // in the path only
      {"https://VendorStore.Example/app", false},                     // compared as written
      {"http://127.0.0.1:8080/help.html", false},
      {"mailto:help@store.tessera-camera.org", false},                // no host
  };
  std::vector<std::string> opened;
  ui::Application::setURLHandler([&](const std::string& url) {
    opened.push_back(url);
    return true;
  });
  auto controller = HelpBrowserViewController::create();
  auto web = ui::WebView::create();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    opened.clear();
    ui::NavigationAction action;
    action.request.url = Url::fromString(c.url);
    ASSERT_TRUE(action.request.url.has_value());
    EXPECT_EQ(isVendorStoreUrl(action.request.url), c.store);
    std::optional<NavigationActionPolicy> decided;
    controller->decidePolicyForNavigationAction(*web, action, [&](NavigationActionPolicy p) { decided = p; });
    EXPECT_EQ(decided, c.store ? NavigationActionPolicy::Cancel : NavigationActionPolicy::Allow);
    EXPECT_EQ(opened, c.store ? std::vector<std::string>{c.url} : std::vector<std::string>{});
  }
  std::optional<NavigationActionPolicy> decided;
  controller->decidePolicyForNavigationAction(*web, ui::NavigationAction{},
                                              [&](NavigationActionPolicy p) { decided = p; });
  EXPECT_EQ(decided, NavigationActionPolicy::Allow);  // no URL at all
  ui::Application::setURLHandler(nullptr);
}

// The bar's title, as the user reads it.
std::string barTitle(HelpBrowserViewController& controller) {
  for (const auto& item : controller.navBar()->subviews()) {
    if (auto label = std::dynamic_pointer_cast<ui::Label>(item)) return label->text();
  }
  return "";
}

// A store link the desktop could not open (no browser) is said in the bar,
// until the next link.
TEST(HelpNavigationPolicyTest, AStoreLinkNotOpenedIsSaidInTheBarUntilTheNextLink) {
  ui::Application::setURLHandler([](const std::string&) { return false; });
  auto controller = HelpBrowserViewController::create();
  controller->setHelpAddressSource([] { return std::string("http://127.0.0.1:1/help.html"); });
  ASSERT_NE(controller->view(), nullptr);
  auto web = controller->browser();
  ASSERT_NE(web, nullptr);
  const auto follow = [&](const std::string& url) {
    ui::NavigationAction action;
    action.request.url = Url::fromString(url);
    controller->decidePolicyForNavigationAction(*web, action, [](NavigationActionPolicy) {});
    dispatch::RunLoop::runUntil([] { return false; }, 0);  // the opener's answer
  };
  EXPECT_EQ(barTitle(*controller), "Help");
  follow("https://store.tessera-camera.org/app/tessera");
  EXPECT_EQ(barTitle(*controller), kLinkNotOpenedTitle);
  follow("http://127.0.0.1:1/more.html");
  EXPECT_EQ(barTitle(*controller), "Help");
  ui::Application::setURLHandler(nullptr);
}

// The help page on a local server, and the camera screen's stand-in that
// presents the browser.
class HelpBrowserTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::ensureDisplay()) << "no display and Xvfb could not be started";
    server_.server().Get("/mobile/help/Tovalin.html", [this](const httplib::Request& request, httplib::Response& response) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(request.target);
      }
      response.set_content(
          "<html><head><title>Tessera help</title></head><body>"
          "<a id='store' href='http://apps.store.tessera-camera.org/app/tessera'>Rate us</a>"
          "<a id='more' href='/mobile/help/more.html'>More</a></body></html>",
          "text/html");
    });
    server_.server().Get("/mobile/help/more.html", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html><head><title>More help</title></head><body>more</body></html>", "text/html");
    });
    // Takes the request and answers only as the test ends.
    server_.server().Get("/mobile/help/silent.html", [this](const httplib::Request&, httplib::Response& response) {
      ++silentRequests_;
      silentMayAnswer_.wait();
      response.set_content("<html><head><title>Late</title></head></html>", "text/html");
    });
    // One request per connection: the web view keeps connections open, and
    // the server would otherwise wait for them to time out when it stops
    // (also for the spare ones it opens and never uses). The read timeout is
    // what a spare connection costs the stop; it is long enough that a web
    // view starved of the processor on a loaded machine still gets its
    // request in after connecting.
    server_.server().set_keep_alive_max_count(1);
    server_.server().set_read_timeout(5, 0);
    server_.start();
    ui::Application::setURLHandler([this](const std::string& url) {
      std::lock_guard<std::mutex> lock(mutex_);
      opened_.push_back(url);
      return true;
    });
    window_ = ui::Window::create();
    camera_ = std::make_shared<ui::ViewController>();
    window_->setRootViewController(camera_);
    window_->makeKeyAndVisible();
  }
  // The server stops first: its handlers write to the members below, and a
  // web view's late or spare connection may still reach one while the test
  // ends.
  void TearDown() override {
    silentMayAnswer_.set();
    server_.stop();
    ui::Application::setURLHandler(nullptr);
  }

  std::string helpAddress(const std::string& query) const {
    return server_.baseUrl() + "/mobile/help/Tovalin.html" + query;
  }

  // The help browser presented over the camera screen, its view as large as
  // the screen's, as the camera screen presents it.
  std::shared_ptr<HelpBrowserViewController> presentHelpFillingTheScreen() {
    auto browser = HelpBrowserViewController::create();
    browser->setHelpAddressSource([this] { return helpAddress(""); });
    browser->view()->setFrame(camera_->view()->frame());
    camera_->presentViewController(browser, true, nullptr);
    return browser;
  }

  static bool waitFor(const std::function<bool()>& done, double seconds = test::kWaitDeadlineSeconds) {
    return dispatch::RunLoop::runUntil(done, seconds) || done();
  }

  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<std::string> opened() {
    std::lock_guard<std::mutex> lock(mutex_);
    return opened_;
  }

  // Before the server: its threads may wait on these until it stops.
  test::Signal silentMayAnswer_;
  std::atomic<int> silentRequests_{0};
  test::TestHttpServer server_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::string> opened_;
  std::shared_ptr<ui::Window> window_;
  std::shared_ptr<ui::ViewController> camera_;
};

// Runs `script` in the page and waits for it to finish.
void run(ui::WebView& web, const std::string& script) {
  bool finished = false;
  web.evaluateJavaScript(script, [&](const std::string&, const foundation::Error*) { finished = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return finished; }, test::kWaitDeadlineSeconds));
}

TEST_F(HelpBrowserTest, LoadsThePageAndSendsStoreLinksToTheDesktop) {
  auto browser = HelpBrowserViewController::create();
  browser->setHelpAddressSource([this] { return helpAddress("?lang=de"); });
  const double before = foundation::Date::now().timeIntervalSince1970();
  camera_->presentViewController(browser, true, nullptr);
  auto web = browser->browser();
  ASSERT_NE(web, nullptr);
  ASSERT_TRUE(web->hasNativeView());
  ASSERT_NE(browser->navBar(), nullptr);
  ASSERT_TRUE(waitFor([&] { return web->title() == "Tessera help" && !web->isLoading(); }));

  // lang=de stays first, then the bundle's version and the time, path unchanged.
  ASSERT_EQ(requests().size(), 1u);
  const std::string prefix = "/mobile/help/Tovalin.html?lang=de&version=" +
                             system::Bundle::main()->shortVersionString() + "&time=";
  const std::string target = requests().front();
  ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
  const std::string time = target.substr(prefix.size());
  ASSERT_EQ(time.size() - time.find('.'), 7u) << time;  // six decimals
  EXPECT_GE(std::stod(time), before - 1.0);
  EXPECT_LE(std::stod(time), foundation::Date::now().timeIntervalSince1970() + 1.0);

  // A store link goes to the desktop; the page stays.
  run(*web, "document.getElementById('store').click()");
  ASSERT_TRUE(waitFor([&] { return !opened().empty(); }));
  EXPECT_EQ(opened(), std::vector<std::string>{"http://apps.store.tessera-camera.org/app/tessera"});
  // The link was decided (cancelled) as it was handed to the desktop, so
  // nothing of it can load inside any more.
  EXPECT_EQ(web->title(), "Tessera help");

  // Any other link loads inside.
  run(*web, "document.getElementById('more').click()");
  ASSERT_TRUE(waitFor([&] { return web->title() == "More help"; }));
  ASSERT_TRUE(web->url().has_value());
  EXPECT_EQ(web->url()->path(), "/mobile/help/more.html");
  EXPECT_EQ(opened().size(), 1u);

  // Done dismisses the browser.
  window_->layoutIfNeeded();
  auto bar = browser->navBar();
  ui::Rect doneFrame = bar->subviews().back()->frame();
  ui::Point tap = bar->convertPointToView(
      ui::Point{doneFrame.origin.x + doneFrame.size.width / 2, doneFrame.origin.y + doneFrame.size.height / 2},
      nullptr);
  ASSERT_TRUE(waitFor([&] { return camera_->presentedViewController() == browser && browser->view()->frame().origin.y == 0; }));
  window_->injectTouch(1, ui::TouchPhase::Began, tap);
  window_->injectTouch(1, ui::TouchPhase::Ended, tap);
  EXPECT_TRUE(waitFor([&] { return camera_->presentedViewController() == nullptr; }));
}

// Threads of this process now.
size_t threadCount() {
  std::error_code error;
  size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return count;
}

// Each opening's browser, web view and page go when it is closed, whether
// done was pressed once the page showed or at once, while the page loads and
// the browser still slides up: the web engine starts its threads with the
// first page and keeps them, but no opening adds to them.
TEST_F(HelpBrowserTest, ClosedBrowsersLeaveNothingBehind) {
  constexpr int kOpenings = 5;
  // WebKit's own worker threads come and go a few at a time.
  constexpr size_t kThreadSlack = 4;
  std::vector<std::weak_ptr<ui::ViewController>> closed;
  std::vector<std::weak_ptr<ui::WebView>> closedPages;
  size_t threadsAfterFirst = 0;
  for (int i = 0; i < kOpenings; ++i) {
    SCOPED_TRACE(i);
    auto browser = HelpBrowserViewController::create();
    browser->setHelpAddressSource([this] { return helpAddress(""); });
    camera_->presentViewController(browser, true, nullptr);
    std::shared_ptr<ui::WebView> web = browser->browser();
    ASSERT_NE(web, nullptr);
    ASSERT_TRUE(web->hasNativeView());
    const bool atOnce = i % 2 == 1;
    if (!atOnce) {
      ASSERT_TRUE(waitFor([&] { return web->title() == "Tessera help" && !web->isLoading(); }));
    }
    closed.push_back(browser);
    closedPages.push_back(web);
    web.reset();
    browser->browserDoneTapped(nullptr);
    ASSERT_TRUE(waitFor([&] { return camera_->presentedViewController() == nullptr; }))
        << "the browser never closed";
    browser.reset();
    // The page's last events let go of the browser and its web view.
    ASSERT_TRUE(waitFor([&] { return closed.back().expired() && closedPages.back().expired(); }))
        << "the closed browser is still held";
    if (i == 0) threadsAfterFirst = threadCount();
  }
  for (size_t i = 0; i < closed.size(); ++i) {
    EXPECT_TRUE(closed[i].expired()) << "the browser of opening " << i << " is still held";
    EXPECT_TRUE(closedPages[i].expired()) << "the web view of opening " << i << " is still held";
  }
  EXPECT_LE(threadCount(), threadsAfterFirst + kThreadSlack)
      << "the threads grew from " << threadsAfterFirst << " after the first opening";
}

TEST_F(HelpBrowserTest, FirstLoadGoesThroughThePolicy) {
  // A help address on the store's domain is never loaded inside: the first
  // load is decided like any link.
  auto browser = HelpBrowserViewController::create();
  browser->setHelpAddressSource([] { return std::string("http://apps.store.tessera-camera.org/help"); });
  browser->view();
  auto web = browser->browser();
  ASSERT_TRUE(web->hasNativeView());
  ASSERT_TRUE(waitFor([&] { return !opened().empty(); }));
  ASSERT_EQ(opened().size(), 1u);
  EXPECT_EQ(opened().front().rfind("http://apps.store.tessera-camera.org/help?version=", 0), 0u) << opened().front();
  // Decided (cancelled) as it was handed to the desktop: nothing loads.
  EXPECT_FALSE(web->isLoading());
  EXPECT_FALSE(web->url().has_value() && web->url()->host() == "apps.store.tessera-camera.org");
}

// A link of the help page that cannot be opened, for whatever reason, is
// said: one line naming its address and why, and the bar's word, as for a
// store link the desktop did not open. A link that asks for a window of its
// own loads in the page's view.
TEST_F(HelpBrowserTest, ALinkThatCannotBeOpenedIsSaidInALineAndTheBar) {
  const test::RefusingPort refusing;
  auto browser = presentHelpFillingTheScreen();
  auto web = browser->browser();
  ASSERT_NE(web, nullptr);
  ASSERT_TRUE(web->hasNativeView());
  ASSERT_TRUE(waitFor([&] { return web->title() == "Tessera help" && !web->isLoading(); }));
  test::LogCapture log;
  // Follows a link made in the page as it stands, as a click on it would.
  const auto follow = [&](const std::string& address, bool newWindow) {
    run(*web, "var a = document.createElement('a'); a.href = '" + address + "';" +
                  (newWindow ? " a.target = '_blank';" : "") + " document.body.appendChild(a); a.click();");
  };

  follow(server_.baseUrl() + "/mobile/help/more.html", true);
  ASSERT_TRUE(waitFor([&] { return web->title() == "More help"; })) << "a link for a new window did not load";
  EXPECT_EQ(barTitle(*browser), "Help");

  struct Case {
    std::string address;
    bool newWindow;
    const char* why;
  };
  const std::string refused = refusing.baseUrl();
  const Case cases[] = {
      {refused + "/away.html", false, "nothing listens"},
      {refused + "/blank.html", true, "nothing listens, for a new window"},
      {"http://help.tessera-camera.invalid/page.html", false, "the host is not found (no network)"},
      {"mailto:help@tessera-camera.invalid", false, "an address the web view cannot show"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    follow(c.address, c.newWindow);
    ASSERT_TRUE(waitFor([&] { return log.contains("Cannot open " + c.address); })) << "nothing said of " << c.address;
    const std::vector<std::string> said = log.linesContaining("Cannot open");
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(said);
    EXPECT_GT(said[0].size(), std::string("Cannot open " + c.address + ": ").size()) << "no reason: " << said[0];
    EXPECT_TRUE(waitFor([&] { return barTitle(*browser) == kLinkNotOpenedTitle; })) << barTitle(*browser);
    log.clear();
  }
}

// A step of a wait for a page, which turns the GTK loop itself (the clock
// may stand still).
void pumpPage() {
  test::turnEngineLoop();
  test::pauseBetweenChecks();
}

bool waitForPage(const std::function<bool()>& condition) {
  return test::waitUntil(condition, test::kWaitDeadline, pumpPage);
}

// A help page that does not come is asked for once more, then given up:
// one line names its address and what happened, and the built-in help takes
// its place. Whether it fails at once, is never answered until its request's
// timeout, or nothing of it arrives within the browser's bound. The clock
// moves only when the test moves it.
TEST_F(HelpBrowserTest, AHelpPageThatDoesNotComeIsAskedOnceMoreThenGivesWayToTheBuiltInHelp) {
  const test::TurningAwayPort refusing;
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::current()->wallTime()));
  struct Case {
    const char* what;
    std::string address;
    // The browser's bound, and how far the clock moves once the server has
    // each request (none: the ask fails by itself).
    double commitSeconds;
    std::optional<double> wait;
    // The asks its server has had.
    std::function<int()> asks;
    // The end of the line ("": any reason).
    std::string why;
  };
  const std::string silent = server_.baseUrl() + "/mobile/help/silent.html";
  const std::function<int()> silentAsks = [this] { return silentRequests_.load(); };
  const Case cases[] = {
      {"refused at once", refusing.baseUrl() + "/mobile/help/Tovalin.html", kHelpPageCommitSeconds, std::nullopt,
       [&] { return refusing.asks(); }, ""},
      {"never answered: the request's timeout passes first", silent, kHelpPageCommitSeconds, kHelpPageCommitSeconds,
       silentAsks, ": The request timed out."},
      {"never answered: the browser's bound passes first", silent, 10.0, 10.0, silentAsks,
       ": nothing of it arrived within 10 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    auto browser = HelpBrowserViewController::create();
    browser->setHelpAddressSource([&] { return c.address; });
    browser->setCommitSeconds(c.commitSeconds);
    int builtIn = 0;
    browser->setShowBuiltInHelp([&] { ++builtIn; });
    ASSERT_NE(browser->view(), nullptr);
    ASSERT_TRUE(browser->browser()->hasNativeView());
    const int before = c.asks();
    if (c.wait) {
      for (int asked = 1; asked <= 2; ++asked) {
        ASSERT_TRUE(waitForPage([&] { return c.asks() == before + asked; }))
            << "request " << asked << " never reached the server; it has " << c.asks() - before;
        EXPECT_EQ(builtIn, 0);
        clock.advance(*c.wait);
      }
    }
    ASSERT_TRUE(waitForPage([&] { return builtIn > 0; })) << "the built-in help never took the page's place";
    pumpPage();
    EXPECT_EQ(builtIn, 1);
    EXPECT_EQ(c.asks() - before, 2) << "asked once, then once more";
    const std::vector<std::string> said = log.linesContaining("Help page not shown");
    ASSERT_EQ(said.size(), 1u) << testing::PrintToString(log.lines());
    const std::string address = c.address + "?version=";
    EXPECT_NE(said[0].find(address), std::string::npos) << said[0];
    if (!c.why.empty()) {
      EXPECT_TRUE(said[0].ends_with(c.why)) << said[0];
    } else {
      EXPECT_GT(said[0].size() - said[0].find(address), address.size() + 40) << "no reason: " << said[0];
    }
  }
}

// The end of the page's process is said in a line, and the page asked for
// again; when that one's process ends too, the built-in help takes the
// page's place.
TEST_F(HelpBrowserTest, APageWhoseProcessEndsIsLoadedOnceMoreThenGivesWayToTheBuiltInHelp) {
  // Held still, so that the browser's bound never passes however long the
  // page takes on a busy machine.
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::current()->wallTime()));
  test::LogCapture log;
  auto browser = HelpBrowserViewController::create();
  browser->setHelpAddressSource([this] { return helpAddress(""); });
  int builtIn = 0;
  browser->setShowBuiltInHelp([&] { ++builtIn; });
  ASSERT_NE(browser->view(), nullptr);
  auto web = browser->browser();
  ASSERT_TRUE(web->hasNativeView());
  for (size_t shown = 1; shown <= 2; ++shown) {
    SCOPED_TRACE(shown);
    ASSERT_TRUE(waitForPage([&] { return requests().size() == shown && web->title() == "Tessera help" && !web->isLoading(); }))
        << "the page never showed; the server had " << requests().size() << " requests";
    EXPECT_EQ(builtIn, 0);
    WebKitWebView* engine = test::onlyEngineView();
    ASSERT_NE(engine, nullptr);
    webkit_web_view_terminate_web_process(engine);
    ASSERT_TRUE(waitForPage([&] { return log.linesContaining("Help page's process ended").size() == shown; }));
  }
  ASSERT_TRUE(waitForPage([&] { return builtIn > 0; })) << "the built-in help never took the page's place";
  pumpPage();
  EXPECT_EQ(builtIn, 1);
  EXPECT_EQ(requests().size(), 2u);
  for (const std::string& line : log.linesContaining("Help page")) {
    EXPECT_NE(line.find(helpAddress("?version=")), std::string::npos) << line;
  }
  EXPECT_EQ(log.linesContaining("Help page not shown").size(), 1u) << testing::PrintToString(log.lines());
}

// The GTK window of the one shown web page, or null.
GtkWidget* shownPageWidget() {
  GtkWidget* found = nullptr;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    GtkWidget* widget = GTK_WIDGET(item->data);
    if (gtk_widget_get_visible(widget) && gtk_widget_get_window(widget) != nullptr) found = widget;
  }
  g_list_free(toplevels);
  return found;
}

// The desktop window of the one shown web page, as the X server has it.
struct DesktopRect {
  int x = 0, y = 0, width = 0, height = 0;
};
std::optional<DesktopRect> pageWindow() {
  GtkWidget* widget = shownPageWidget();
  if (widget == nullptr) return std::nullopt;
  GdkWindow* window = gtk_widget_get_window(widget);
  DesktopRect rect;
  gdk_window_get_origin(window, &rect.x, &rect.y);
  rect.width = gdk_window_get_width(window);
  rect.height = gdk_window_get_height(window);
  return rect;
}

// The one window shown, an X11 window, and what SDL tells of it.
void shownX11Window(SDL_Window** native, SDL_SysWMinfo* info) {
  *native = test::onlyWindow();
  ASSERT_NE(*native, nullptr);
  SDL_VERSION(&info->version);
  ASSERT_EQ(SDL_GetWindowWMInfo(*native, info), SDL_TRUE);
  ASSERT_EQ(info->subsystem, SDL_SYSWM_X11);
}

// A step of a wait in a child on a display: the window system's events and
// the main queue's work are served.
void pumpWindowSystem() {
  ui::internal::Backend::shared().pumpEvents();
  dispatch::RunLoop::runUntil([] { return false; }, 0);
  test::pauseBetweenChecks();
}

// Waits until the presented help page is loaded, at the top of the screen,
// in its own window.
bool helpPageShown(HelpBrowserViewController& browser) {
  const auto web = browser.browser();
  return web && test::waitUntil(
                    [&] {
                      return browser.view()->frame().origin.y == 0 && web->title() == "Tessera help" &&
                             !web->isLoading() && pageWindow();
                    },
                    test::kWaitDeadline, pumpWindowSystem);
}

std::string describe(const DesktopRect& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

// Run in a child on an 800 x 700 display without a window manager, where
// the window opens centred (at 203,0): another program moves it to the
// corner, then widens it to the whole display, and the help opens. The
// page's window must cover the web view's place where the window draws it.
TEST_F(HelpBrowserTest, DISABLED_PageFollowsTheWindowMovedThenResized) {
  SDL_Window* native = nullptr;
  SDL_SysWMinfo info;
  ASSERT_NO_FATAL_FAILURE(shownX11Window(&native, &info));
  ASSERT_TRUE(ui::WebView::nativeViewsAvailable());
  // As xdotool would: from another connection, a move, then a resize.
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* outside = gdk_x11_window_foreign_new_for_display(display, info.info.x11.window);
  ASSERT_NE(outside, nullptr);
  gdk_window_move(outside, 0, 0);
  gdk_display_flush(display);
  ASSERT_TRUE(test::waitUntil(
      [&] {
        int x = -1, y = -1;
        gdk_window_get_origin(outside, &x, &y);
        return x == 0 && y == 0;
      },
      test::kWaitDeadline, pumpWindowSystem));
  gdk_window_resize(outside, 800, 700);
  gdk_display_flush(display);
  ASSERT_TRUE(test::waitUntil(
      [&] {
        int width = 0, height = 0;
        SDL_GetWindowSize(native, &width, &height);
        return width == 800 && height == 700;
      },
      test::kWaitDeadline, pumpWindowSystem));
  g_object_unref(outside);

  auto browser = presentHelpFillingTheScreen();
  auto web = browser->browser();
  ASSERT_NE(web, nullptr);
  ASSERT_TRUE(web->hasNativeView());
  ASSERT_TRUE(test::waitUntil([&] { return browser->view()->frame().origin.y == 0; }, test::kWaitDeadline,
                              pumpWindowSystem));

  // Where the window draws the web view: its points at the largest scale
  // that fits 800 x 700, centred, from the window's corner at 0,0.
  const ui::Size points = window_->bounds().size;
  const double scale = std::min(800 / points.width, 700 / points.height);
  const double barX = std::floor((800 - points.width * scale) / 2);
  const auto placeOnDesktop = [&] {
    window_->layoutIfNeeded();
    const ui::Rect place = web->convertRectToView(web->bounds(), nullptr);
    return DesktopRect{static_cast<int>(std::lround(barX + place.origin.x * scale)),
                       static_cast<int>(std::lround(place.origin.y * scale)),
                       static_cast<int>(std::lround(place.size.width * scale)),
                       static_cast<int>(std::lround(place.size.height * scale))};
  };
  const auto near = [](const DesktopRect& a, const DesktopRect& b) {
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && std::abs(a.width - b.width) <= 1 &&
           std::abs(a.height - b.height) <= 1;
  };
  std::optional<DesktopRect> page;
  DesktopRect expected;
  const bool placed = test::waitUntil(
      [&] {
        page = pageWindow();
        expected = placeOnDesktop();
        return page && expected.width > 0 && near(*page, expected);
      },
      test::kWaitDeadline, pumpWindowSystem);
  EXPECT_TRUE(placed) << "the page's window is at " << (page ? describe(*page) : "nowhere") << ", its place at "
                      << describe(expected);
}

// Whether the desktop window `page` belongs to `owner` (transient for it)
// and is not marked to stay above every program, as the X server has it.
void expectOwnedAndNotAbove(Window page, Window owner) {
  Display* x = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  Window transientFor = 0;
  ASSERT_NE(XGetTransientForHint(x, page, &transientFor), 0) << "the page's window belongs to no window";
  EXPECT_EQ(transientFor, owner) << "the page's window belongs to another window";
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom above = XInternAtom(x, "_NET_WM_STATE_ABOVE", False);
  if (XGetWindowProperty(x, page, XInternAtom(x, "_NET_WM_STATE", False), 0, 64, False, XA_ATOM, &type, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    const Atom* states = reinterpret_cast<const Atom*>(data);
    EXPECT_EQ(std::count(states, states + count, above), 0) << "the page's window stays above every program";
    XFree(data);
  }
}

// Run in a child on an 800 x 700 display, with a window manager or without:
// with the help open, another program makes the window 800 x 700, which
// reaches past the screen's edge wherever the window is (a manager puts it
// under its title bar). The page's window must cover the part of the web
// view's place that is on the screen, under the bar, measured from where the
// X server has the window after the manager moved it; and it must belong to
// the camera's window.
TEST_F(HelpBrowserTest, DISABLED_PageStaysUnderTheBarPastTheScreensEdge) {
  ASSERT_TRUE(ui::WebView::nativeViewsAvailable());
  SDL_Window* native = nullptr;
  SDL_SysWMinfo info;
  ASSERT_NO_FATAL_FAILURE(shownX11Window(&native, &info));

  auto browser = presentHelpFillingTheScreen();
  auto web = browser->browser();
  ASSERT_NE(web, nullptr);
  ASSERT_TRUE(web->hasNativeView());
  ASSERT_TRUE(test::waitUntil([&] { return browser->view()->frame().origin.y == 0 && pageWindow(); },
                              test::kWaitDeadline, pumpWindowSystem));

  // As xdotool's windowsize does it, from another connection: the size
  // asked as the user's, then the resize.
  GdkDisplay* display = gdk_display_get_default();
  {
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XSizeHints* hints = XAllocSizeHints();
    long supplied = 0;
    XGetWMNormalHints(other, info.info.x11.window, hints, &supplied);
    hints->flags |= USSize;
    hints->width = 800;
    hints->height = 700;
    XSetWMNormalHints(other, info.info.x11.window, hints);
    XFree(hints);
    XResizeWindow(other, info.info.x11.window, 800, 700);
    XCloseDisplay(other);
  }

  // Where the window draws the web view, from the window's corner as the X
  // server has it now, cut to the screen.
  const auto placeOnScreen = [&] {
    Display* x = gdk_x11_display_get_xdisplay(display);
    int left = 0, top = 0;
    Window child = 0;
    XTranslateCoordinates(x, info.info.x11.window, DefaultRootWindow(x), 0, 0, &left, &top, &child);
    int width = 0, height = 0;
    SDL_GL_GetDrawableSize(native, &width, &height);
    window_->layoutIfNeeded();
    const ui::Size points = window_->bounds().size;
    const double scale = std::min(width / points.width, height / points.height);
    const double barX = left + std::floor((width - points.width * scale) / 2);
    const double barY = top + std::floor((height - points.height * scale) / 2);
    const ui::Rect place = web->convertRectToView(web->bounds(), nullptr);
    const int x0 = static_cast<int>(std::lround(barX + place.origin.x * scale));
    const int y0 = static_cast<int>(std::lround(barY + place.origin.y * scale));
    const int x1 = x0 + static_cast<int>(std::lround(place.size.width * scale));
    const int y1 = y0 + static_cast<int>(std::lround(place.size.height * scale));
    const int cx0 = std::clamp(x0, 0, 799), cy0 = std::clamp(y0, 0, 699);
    return DesktopRect{cx0, cy0, std::clamp(x1, cx0 + 1, 800) - cx0, std::clamp(y1, cy0 + 1, 700) - cy0};
  };
  const auto near = [](const DesktopRect& a, const DesktopRect& b) {
    return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && std::abs(a.width - b.width) <= 1 &&
           std::abs(a.height - b.height) <= 1;
  };
  std::optional<DesktopRect> page;
  DesktopRect expected;
  // The manager may move a window a moment after it was placed: the page
  // must stay in its place over a run of checks.
  int checksInPlace = 0;
  const bool placed = test::waitUntil(
      [&] {
        int width = 0, height = 0;
        SDL_GetWindowSize(native, &width, &height);
        page = pageWindow();
        expected = placeOnScreen();
        const bool inPlace = width == 800 && height == 700 && page && near(*page, expected);
        checksInPlace = inPlace ? checksInPlace + 1 : 0;
        return checksInPlace >= 20;
      },
      test::kWaitDeadline, pumpWindowSystem);
  EXPECT_TRUE(placed) << "the page's window is at " << (page ? describe(*page) : "nowhere") << ", its place at "
                      << describe(expected);

  GtkWidget* pageWidget = shownPageWidget();
  ASSERT_NE(pageWidget, nullptr);
  expectOwnedAndNotAbove(gdk_x11_window_get_xid(gtk_widget_get_window(pageWidget)), info.info.x11.window);
}

// Another program's connection to the display.
struct OtherProgram {
  Display* display = XOpenDisplay(nullptr);
  OtherProgram() = default;
  ~OtherProgram() {
    if (display != nullptr) XCloseDisplay(display);
  }
  OtherProgram(const OtherProgram&) = delete;
  OtherProgram& operator=(const OtherProgram&) = delete;
};

// The shown page as it lies on the screen, captured from the root window.
struct Picture {
  DesktopRect rect;
  std::vector<uint32_t> pixels;  // 0xRRGGBB, rows top first
};
Picture capture(Display* x, const DesktopRect& rect) {
  Picture picture{rect, {}};
  XImage* image = XGetImage(x, DefaultRootWindow(x), rect.x, rect.y, static_cast<unsigned>(rect.width),
                            static_cast<unsigned>(rect.height), AllPlanes, ZPixmap);
  if (image == nullptr) return picture;
  picture.pixels.reserve(static_cast<size_t>(rect.width) * rect.height);
  for (int row = 0; row < rect.height; ++row) {
    for (int column = 0; column < rect.width; ++column) {
      picture.pixels.push_back(static_cast<uint32_t>(XGetPixel(image, column, row) & 0xffffff));
    }
  }
  XDestroyImage(image);
  return picture;
}

// The plain background a GTK window shows where nothing was drawn over it.
constexpr uint32_t kBareWindowGrey = 0xf6f5f4;

// Where `after` is not `before` (a channel off by more than a rounding), as
// a bounding box on the screen, and how many of those pixels are the bare
// window's grey.
struct Difference {
  int count = 0;
  int grey = 0;
  DesktopRect box;
};
Difference differenceBetween(const Picture& before, const Picture& after) {
  constexpr int kChannelTolerance = 8;
  Difference difference;
  if (after.pixels.size() != before.pixels.size()) {
    difference.count = static_cast<int>(before.pixels.size());
    difference.box = before.rect;
    return difference;
  }
  int left = before.rect.width, top = before.rect.height, right = -1, bottom = -1;
  for (int row = 0; row < before.rect.height; ++row) {
    for (int column = 0; column < before.rect.width; ++column) {
      const size_t at = static_cast<size_t>(row) * before.rect.width + column;
      const uint32_t a = before.pixels[at], b = after.pixels[at];
      bool same = true;
      for (const int shift : {0, 8, 16}) {
        same = same && std::abs(static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff)) <=
                           kChannelTolerance;
      }
      if (same) continue;
      ++difference.count;
      if (b == kBareWindowGrey) ++difference.grey;
      left = std::min(left, column);
      top = std::min(top, row);
      right = std::max(right, column);
      bottom = std::max(bottom, row);
    }
  }
  if (difference.count > 0) {
    difference.box = DesktopRect{before.rect.x + left, before.rect.y + top, right - left + 1, bottom - top + 1};
  }
  return difference;
}

// How many pixels of `picture` are `colour`.
int pixelsOf(const Picture& picture, uint32_t colour) {
  return static_cast<int>(std::count(picture.pixels.begin(), picture.pixels.end(), colour));
}

// Where the window `window` lies on the screen, by the X server.
DesktopRect placeOf(Display* other, ::Window window) {
  ::Window root = 0, child = 0;
  int x = 0, y = 0;
  unsigned width = 0, height = 0, border = 0, depth = 0;
  XGetGeometry(other, window, &root, &x, &y, &width, &height, &border, &depth);
  XTranslateCoordinates(other, window, DefaultRootWindow(other), 0, 0, &x, &y, &child);
  return DesktopRect{x, y, static_cast<int>(width), static_cast<int>(height)};
}

// Waits until the one shown page's window is on the screen, by the X server
// (mapped, and where GTK has it: a window can show a moment after GTK placed
// it, under load), and shows a settled picture there: no bare grey, the same
// over a run of checks and, unless the page is `blank`, something drawn on
// its white. Returns whether it did; the last picture seen, with where it
// lies, in `picture`.
bool waitForSettledPicture(Display* other, bool blank, Picture* picture) {
  int checksSettled = 0;
  return test::waitUntil(
      [&] {
        const std::optional<DesktopRect> page = pageWindow();
        GtkWidget* widget = shownPageWidget();
        if (!page || widget == nullptr) return false;
        const ::Window xid = gdk_x11_window_get_xid(gtk_widget_get_window(widget));
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(other, xid, &attributes) == 0 || attributes.map_state != IsViewable) return false;
        const DesktopRect onServer = placeOf(other, xid);
        if (onServer.x != page->x || onServer.y != page->y || onServer.width != page->width ||
            onServer.height != page->height) {
          checksSettled = 0;
          return false;
        }
        Picture now = capture(other, *page);
        const bool drawn = !now.pixels.empty() && pixelsOf(now, kBareWindowGrey) == 0 &&
                           (blank || pixelsOf(now, 0xffffff) < static_cast<int>(now.pixels.size()));
        const bool same = drawn && now.pixels == picture->pixels && now.rect.x == picture->rect.x &&
                          now.rect.y == picture->rect.y && now.rect.width == picture->rect.width &&
                          now.rect.height == picture->rect.height;
        checksSettled = same ? checksSettled + 1 : 0;
        *picture = std::move(now);
        return checksSettled >= 10;
      },
      test::kWaitDeadline, pumpWindowSystem);
}

// Waits, running `step` between checks, until the screen under the page
// shows `before` again (off by no more than a thousandth of `area`), and
// fails the test with what still differs when it does not.
void expectPageAsBefore(Display* other, const Picture& before, int area, const std::function<void()>& step,
                        const std::string& after) {
  Difference difference;
  const bool repainted = test::waitUntil(
      [&] {
        difference = differenceBetween(before, capture(other, before.rect));
        return difference.count <= area / 1000;
      },
      test::kWaitDeadline, step);
  EXPECT_TRUE(repainted) << "after " << after << ", " << difference.count << " pixels in "
                         << describe(difference.box) << " still differ from the page as it was, "
                         << difference.grey << " of them the bare window's flat grey (246,245,244)";
}

// The colour of the other program's windows over the page.
constexpr uint32_t kCoverColour = 0x00c000;

// Another program's window at `rect` in the covers' colour, mapped above the
// others: where the program asks for it, as a user's geometry, for the
// manager to place and frame, or, not `managed`, a menu's kind of window
// (override-redirect, which no manager touches).
::Window openWindow(Display* other, const DesktopRect& rect, bool managed) {
  const ::Window window =
      XCreateSimpleWindow(other, DefaultRootWindow(other), rect.x, rect.y, static_cast<unsigned>(rect.width),
                          static_cast<unsigned>(rect.height), 0, 0, kCoverColour);
  if (managed) {
    XSizeHints* hints = XAllocSizeHints();
    hints->flags = USPosition | USSize;
    hints->x = rect.x;
    hints->y = rect.y;
    hints->width = rect.width;
    hints->height = rect.height;
    XSetWMNormalHints(other, window, hints);
    XFree(hints);
  } else {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    XChangeWindowAttributes(other, window, CWOverrideRedirect, &attributes);
  }
  XMapRaised(other, window);
  XSync(other, False);
  return window;
}

// Another program's window, a quarter of the page wide, stepped from left of
// the page to past its right in steps of 60 pixels, as a user's drag or
// xdotool moves one: each step waits until the window shows at its new
// place, running `step` between checks. The window goes at the end. Returns
// the area of the window.
int stepAWindowAcross(Display* other, const DesktopRect& page, const std::function<void()>& step) {
  constexpr int kStep = 60;
  const int width = std::max(page.width / 4, 1), height = std::max(page.height / 6, 1);
  const int top = page.y + page.height / 3;
  int left = std::max(page.x - width / 2, 0);
  const ::Window window = openWindow(other, DesktopRect{left, top, width, height}, true);
  // Shown somewhere other than `previousLeft`: its middle in its colour.
  DesktopRect place;
  const auto shownAnew = [&](int previousLeft) {
    place = placeOf(other, window);
    const Picture middle = capture(other, DesktopRect{place.x + place.width / 2, place.y + place.height / 2, 1, 1});
    return place.x != previousLeft && middle.pixels.size() == 1 && middle.pixels[0] == kCoverColour;
  };
  EXPECT_TRUE(test::waitUntil([&] { return shownAnew(-page.width); }, test::kWaitDeadline, step))
      << "the window opened at " << left << "," << top << " never showed";
  for (left += kStep; left < page.x + page.width; left += kStep) {
    const int previousLeft = place.x;
    XMoveWindow(other, window, left, top);
    XSync(other, False);
    EXPECT_TRUE(test::waitUntil([&] { return shownAnew(previousLeft); }, test::kWaitDeadline, step))
        << "the window moved to " << left << "," << top << " never showed there (it is at " << describe(place)
        << ")";
  }
  XDestroyWindow(other, window);
  XSync(other, False);
  return width * height;
}

// The page's processes (WebKit's web processes, children of this one), held
// stopped while this lives: a machine too busy to give them a turn.
class HeldPageProcesses {
 public:
  HeldPageProcesses() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const size_t nameEnd = line.rfind(')');
      if (nameEnd == std::string::npos) continue;
      char state = 0;
      pid_t parent = 0;
      if (std::sscanf(line.c_str() + nameEnd + 1, " %c %d", &state, &parent) != 2 || parent != ::getpid()) continue;
      std::ifstream commandLine(entry.path() / "cmdline");
      std::string program;
      std::getline(commandLine, program, '\0');
      if (program.find("WebKitWebProcess") == std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (::kill(pid, SIGSTOP) == 0) held_.push_back(pid);
    }
  }
  ~HeldPageProcesses() {
    for (const pid_t pid : held_) ::kill(pid, SIGCONT);
  }
  HeldPageProcesses(const HeldPageProcesses&) = delete;
  HeldPageProcesses& operator=(const HeldPageProcesses&) = delete;

  size_t count() const { return held_.size(); }

 private:
  std::vector<pid_t> held_;
};

// Run in a child on an 800 x 700 display, with a window manager or without,
// once on the help page and once on a page that never loads (its server
// takes the connection and never answers):
// - another program's window opens over the page's upper left part (over
//   the help page's links), stays until it is seen there, and goes; both a
//   window the manager places and frames and a menu's kind of window
//   (override-redirect, which no manager touches);
// - another program's window is stepped across the page while the camera
//   is too busy to draw (nothing here turns the window system meanwhile):
//   what each step uncovers shows the page at once all the same;
// - the same while the page's process is held, the camera drawing again
//   (WebKit, which lets go of its copy of a page some seconds after it last
//   changed, then has nothing to draw until that process answers).
// After each, the page must show its picture as it was before, with no bare
// grey window.
TEST_F(HelpBrowserTest, DISABLED_PageRepaintsWhatAWindowUncovered) {
  ASSERT_TRUE(ui::WebView::nativeViewsAvailable());
  const test::SilentPort silent;
  ASSERT_NE(silent.port(), 0) << "no port to leave unanswered";
  // The other windows and the captures are another program's.
  const OtherProgram connection;
  Display* other = connection.display;
  ASSERT_NE(other, nullptr);
  for (const bool loads : {true, false}) {
    SCOPED_TRACE(loads ? "the help page" : "a page that never loads");
    std::shared_ptr<HelpBrowserViewController> browser;
    std::shared_ptr<ui::WebView> blank;
    if (loads) {
      browser = presentHelpFillingTheScreen();
      auto web = browser->browser();
      ASSERT_NE(web, nullptr);
      ASSERT_TRUE(web->hasNativeView());
      ASSERT_TRUE(helpPageShown(*browser)) << "the help page never showed";
    } else {
      blank = ui::WebView::create(camera_->view()->bounds());
      camera_->view()->addSubview(blank);
      ui::URLRequest never;
      never.url = Url::fromString("http://127.0.0.1:" + std::to_string(silent.port()) + "/help");
      never.timeoutInterval = 0;  // none
      blank->loadRequest(never);
      ASSERT_TRUE(test::waitUntil([&] { return blank->isLoading() && pageWindow(); }, test::kWaitDeadline,
                                  pumpWindowSystem))
          << "the page's window never showed";
    }
    Picture before;
    ASSERT_TRUE(waitForSettledPicture(other, !loads, &before))
        << "the page at " << describe(before.rect) << " never showed a settled picture";
    const DesktopRect page = before.rect;

    const DesktopRect cover{page.x + page.width / 8, page.y, page.width / 2, page.height / 3};
    for (const bool managed : {true, false}) {
      SCOPED_TRACE(managed ? "a window the manager places" : "an override-redirect window");
      const ::Window window = openWindow(other, cover, managed);
      // Over the page for a while: most of its area seen there.
      const int coverArea = cover.width * cover.height;
      ASSERT_TRUE(test::waitUntil([&] { return pixelsOf(capture(other, page), kCoverColour) >= coverArea / 2; },
                                  test::kWaitDeadline, pumpWindowSystem))
          << "the window at " << describe(cover) << " never showed over the page at " << describe(page);
      XDestroyWindow(other, window);
      XSync(other, False);
      expectPageAsBefore(other, before, coverArea, pumpWindowSystem, "the window at " + describe(cover) + " went");
    }

    {
      SCOPED_TRACE("the camera too busy to draw");
      const int area = stepAWindowAcross(other, page, test::pauseBetweenChecks);
      expectPageAsBefore(other, before, area, test::pauseBetweenChecks, "a window stepped across the page");
    }
    {
      SCOPED_TRACE("the page's process held");
      const HeldPageProcesses held;
      ASSERT_GT(held.count(), 0u) << "no page process found to hold";
      const int area = stepAWindowAcross(other, page, pumpWindowSystem);
      expectPageAsBefore(other, before, area, pumpWindowSystem, "a window stepped across the page");
    }
    if (browser) browser->browserDoneTapped(nullptr);
    if (blank) blank->removeFromSuperview();
    ASSERT_TRUE(test::waitUntil([] { return shownPageWidget() == nullptr; }, test::kWaitDeadline, pumpWindowSystem))
        << "the page stayed on the screen";
  }
}

// The index among the root's children, bottom first, of the one that is or
// holds `window` (its manager's frame, when it has one); -1 when not found.
int stackingIndex(Display* x, ::Window window) {
  const ::Window rootWindow = DefaultRootWindow(x);
  ::Window topLevel = window;
  for (;;) {
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, topLevel, &root, &parent, &children, &count) == 0) return -1;
    if (children != nullptr) XFree(children);
    if (parent == rootWindow) break;
    topLevel = parent;
  }
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(x, rootWindow, &root, &parent, &children, &count) == 0) return -1;
  int index = -1;
  for (unsigned int i = 0; i < count; ++i) {
    if (children[i] == topLevel) index = static_cast<int>(i);
  }
  if (children != nullptr) XFree(children);
  return index;
}

// Run in a child on an 800 x 700 display, with a window manager or without:
// with the help page shown, the camera's window is raised, by another
// program and by the camera itself. The page must end above it, as the X
// server stacks them, and stay there; as soon as it is above, before the
// camera turns the window system again, it must show its picture as before.
TEST_F(HelpBrowserTest, DISABLED_PageStaysAboveTheCameraRaised) {
  ASSERT_TRUE(ui::WebView::nativeViewsAvailable());
  SDL_Window* native = nullptr;
  SDL_SysWMinfo info;
  ASSERT_NO_FATAL_FAILURE(shownX11Window(&native, &info));
  auto browser = presentHelpFillingTheScreen();
  auto web = browser->browser();
  ASSERT_NE(web, nullptr);
  ASSERT_TRUE(helpPageShown(*browser)) << "the help page never showed";
  const ::Window page = gdk_x11_window_get_xid(gtk_widget_get_window(shownPageWidget()));
  const ::Window camera = info.info.x11.window;

  const OtherProgram connection;
  Display* other = connection.display;
  ASSERT_NE(other, nullptr);
  Picture before;
  ASSERT_TRUE(waitForSettledPicture(other, false, &before))
      << "the page at " << describe(before.rect) << " never showed a settled picture";
  const DesktopRect place = before.rect;
  for (const bool byItself : {false, true}) {
    SCOPED_TRACE(byItself ? "raised by the camera" : "raised by another program");
    if (byItself) {
      SDL_RaiseWindow(native);
      XSync(info.info.x11.display, False);
    } else {
      XRaiseWindow(other, camera);
      XSync(other, False);
    }
    int pageAt = -1, cameraAt = -1;
    const auto pageAbove = [&] {
      pageAt = stackingIndex(other, page);
      cameraAt = stackingIndex(other, camera);
      return pageAt >= 0 && cameraAt >= 0 && pageAt > cameraAt;
    };
    ASSERT_TRUE(test::waitUntil(pageAbove, test::kWaitDeadline, pumpWindowSystem))
        << "the camera's window (stacked " << cameraAt << " from the bottom) stays above its help page (" << pageAt
        << ")";
    expectPageAsBefore(other, before, place.width * place.height, test::pauseBetweenChecks,
                       "the page was put back above the camera");
    int checksAbove = 0;
    const bool above = test::waitUntil(
        [&] {
          checksAbove = pageAbove() ? checksAbove + 1 : 0;
          return checksAbove >= 20;
        },
        test::kWaitDeadline, pumpWindowSystem);
    EXPECT_TRUE(above) << "the camera's window (stacked " << cameraAt << " from the bottom) stays above its help page ("
                       << pageAt << ")";
  }
}

// A display of the size where the window opens centred beside the bars it
// leaves, in a child (the window system opens one display per process).
TEST(HelpBrowserOnDisplayTest, PageFollowsTheWindowMovedThenResized) {
  test::PrivateDisplay display(800, 700);
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  std::string output;
  const int status = test::runTestInChild("HelpBrowserTest.DISABLED_PageFollowsTheWindowMovedThenResized",
                                          {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11"}, &output);
  EXPECT_EQ(status, 0) << output;
}

// Runs the child test `childTest` on an 800 x 700 display without a window
// manager, then on one with a manager.
void runWithAndWithoutAManager(const std::string& childTest) {
  for (const bool manager : {false, true}) {
    SCOPED_TRACE(manager ? "with a window manager" : "without a window manager");
    std::string output;
    const int status = test::runTestOnPrivateDisplay(childTest, 800, 700, manager, &output);
    EXPECT_EQ(status, 0) << output;
  }
}

TEST(HelpBrowserOnDisplayTest, PageStaysUnderTheBarPastTheScreensEdgeWithAndWithoutAManager) {
  runWithAndWithoutAManager("HelpBrowserTest.DISABLED_PageStaysUnderTheBarPastTheScreensEdge");
}

TEST(HelpBrowserOnDisplayTest, PageRepaintsWhatAWindowUncoveredWithAndWithoutAManager) {
  runWithAndWithoutAManager("HelpBrowserTest.DISABLED_PageRepaintsWhatAWindowUncovered");
}

TEST(HelpBrowserOnDisplayTest, PageStaysAboveTheCameraRaisedWithAndWithoutAManager) {
  runWithAndWithoutAManager("HelpBrowserTest.DISABLED_PageStaysAboveTheCameraRaised");
}

}  // namespace
}  // namespace tessera
