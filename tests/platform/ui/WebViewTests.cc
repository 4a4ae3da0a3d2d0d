// The real web view (WebKitGTK on a display; Xvfb when none is set) against
// pages served on 127.0.0.1: the delegate decides the first load, a page
// slower than the request's timeout is stopped and reported as timed out, and
// each load is reported once, as finished only when its page loaded.
#include "platform/ui/WebView.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/Clock.h"
#include "platform/base/Environment.h"
#include "platform/dispatch/RunLoop.h"
#include "tests/common/TestDisplay.h"
#include "tests/common/TestHttpServer.h"
#include "tests/common/Wait.h"
#include "tests/common/WebEngine.h"

#include <webkit2/webkit2.h>

namespace tessera::ui {
namespace {

class RecordingNavigationDelegate : public NavigationDelegate {
 public:
  NavigationActionPolicy answer = NavigationActionPolicy::Allow;
  // When set, decisions are kept in `held` instead of answered.
  bool hold = false;
  DecisionHandler held;
  std::vector<std::string> asked;
  int committed = 0;
  int finished = 0;
  std::optional<foundation::Error> failure;
  std::vector<foundation::Error> terminations;

  void decidePolicyForNavigationAction(WebView&, const NavigationAction& action,
                                       DecisionHandler decisionHandler) override {
    asked.push_back(action.request.url ? action.request.url->absoluteString() : "");
    if (hold) {
      held = std::move(decisionHandler);
    } else {
      decisionHandler(answer);
    }
  }
  void didCommitNavigation(WebView&) override { ++committed; }
  void didFinishNavigation(WebView&) override { ++finished; }
  void didFailNavigation(WebView&, const foundation::Error& error) override { failure = error; }
  void webContentProcessDidTerminate(WebView&, const foundation::Error& why) override { terminations.push_back(why); }
};

// Waits for `condition`, turning the GTK loop itself (the clock may stand
// still).
bool pumpUntil(const std::function<bool()>& condition) {
  return test::waitUntil(condition, test::kWaitDeadline, [] {
    test::turnEngineLoop();
    test::pauseBetweenChecks();
  });
}

class WebViewTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::ensureDisplay()) << "no display and Xvfb could not be started";
    server_.server().set_keep_alive_max_count(1);
    server_.server().set_read_timeout(0, 300000);
    server_.server().Get("/page", [this](const httplib::Request&, httplib::Response& response) {
      ++pageRequests_;
      response.set_content("<html><head><title>Page</title></head><body>page</body></html>", "text/html");
    });
    // Slower than any timeout: it answers only once the test lets it.
    server_.server().Get("/slow", [this](const httplib::Request&, httplib::Response& response) {
      ++slowRequests_;
      slowMayAnswer_.wait();
      response.set_content("<html><head><title>Slow</title></head></html>", "text/html");
    });
    server_.start();
    web_ = WebView::create(Rect{Point{}, Size{320, 400}});
    ASSERT_TRUE(web_->hasNativeView());
    delegate_ = std::make_shared<RecordingNavigationDelegate>();
    web_->setNavigationDelegate(delegate_);
  }

  URLRequest request(const std::string& path, double timeout = 20.0) {
    URLRequest r;
    r.url = foundation::Url::fromString(server_.baseUrl() + path);
    r.timeoutInterval = timeout;
    return r;
  }

  // Shows /page, starts /slow and, once the server has it, stops it (or
  // not) and loads /page again: two pages finish, the slow one never.
  void slowLoadGivesWay(bool stop) {
    web_->loadRequest(request("/page"));
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate_->finished == 1 && web_->title() == "Page"; },
                                            test::kWaitDeadlineSeconds))
        << "the first page never showed";
    web_->loadRequest(request("/slow"));
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return slowRequests_ == 1; }, test::kWaitDeadlineSeconds))
        << "the slow page was never asked for";
    if (stop) {
      web_->stopLoading();
      EXPECT_FALSE(web_->isLoading());
      EXPECT_EQ(web_->title(), "Page");
      ASSERT_TRUE(web_->url().has_value());
      EXPECT_EQ(web_->url()->path(), "/page");
    }
    slowMayAnswer_.set();
    web_->loadRequest(request("/page"));
    ASSERT_TRUE(dispatch::RunLoop::runUntil(
        [&] { return pageRequests_ == 2 && delegate_->finished >= 2 && !web_->isLoading(); },
        test::kWaitDeadlineSeconds))
        << "the page after the slow one never finished";
    // The page's own script sees the page the view reports.
    std::string shown;
    web_->evaluateJavaScript("document.title + ' ' + location.pathname",
                             [&](const std::string& result, const foundation::Error*) { shown = result; });
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !shown.empty(); }, test::kWaitDeadlineSeconds));
    EXPECT_EQ(shown, "Page /page");
    EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return web_->title() == "Page"; }, test::kWaitDeadlineSeconds))
        << "the page's title never came; it is \"" << web_->title() << "\"";
    EXPECT_EQ(delegate_->finished, 2);
    EXPECT_FALSE(delegate_->failure.has_value());
  }

  void TearDown() override { slowMayAnswer_.set(); }

  // Before the server: its threads may wait on these until it stops.
  test::Signal slowMayAnswer_;
  std::atomic<int> pageRequests_{0};
  std::atomic<int> slowRequests_{0};
  test::TestHttpServer server_;
  std::shared_ptr<WebView> web_;
  std::shared_ptr<RecordingNavigationDelegate> delegate_;
};

// Without a session bus the accessibility bridge stays off: it would have
// one started by forking this threaded process, a child that can hang and
// hold the page's window with it.
TEST_F(WebViewTest, WithNoSessionBusTheAccessibilityBridgeStaysOff) {
  if (base::nonEmptyEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS") ||
      base::nonEmptyEnvironmentVariable("XDG_RUNTIME_DIR")) {
    GTEST_SKIP() << "a session bus may be reachable here";
  }
  ASSERT_TRUE(WebView::nativeViewsAvailable());
  EXPECT_EQ(base::environmentVariable(kNoAccessibilityBridgeVariable), std::optional<std::string>("1"));
}

// And it is off before any page opens, as the program loads: set when the
// first page opened, it moved the environment under the threads reading it
// then (the camera's drawing), which crashed. This suite opens no page.
TEST(WebViewEnvironmentTest, WithNoSessionBusTheBridgeIsOffBeforeAnyPageOpens) {
  if (base::nonEmptyEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS") ||
      base::nonEmptyEnvironmentVariable("XDG_RUNTIME_DIR")) {
    GTEST_SKIP() << "a session bus may be reachable here";
  }
  EXPECT_EQ(base::environmentVariable(kNoAccessibilityBridgeVariable), std::optional<std::string>("1"))
      << "the variable is still to be set when the first page opens, while other threads may read the environment";
}

TEST_F(WebViewTest, TheDelegateDecidesTheFirstLoad) {
  delegate_->answer = NavigationActionPolicy::Cancel;
  web_->loadRequest(request("/page"));
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return !delegate_->asked.empty(); }, test::kWaitDeadlineSeconds))
      << "the delegate was never asked";
  EXPECT_EQ(delegate_->asked, std::vector<std::string>{server_.baseUrl() + "/page"});
  EXPECT_EQ(web_->title(), "");
  EXPECT_EQ(delegate_->finished, 0);

  // The allowed load that follows reaches the server after the cancelled one
  // would have: the server then has had one request only.
  delegate_->answer = NavigationActionPolicy::Allow;
  web_->loadRequest(request("/page"));
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate_->finished == 1; }, test::kWaitDeadlineSeconds))
      << "the allowed load never finished";
  // WebKit may tell of the title after the load has finished.
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return web_->title() == "Page"; }, test::kWaitDeadlineSeconds))
      << "the page's title never came; it is \"" << web_->title() << "\"";
  EXPECT_EQ(pageRequests_, 1) << "the cancelled load went to the server";
  EXPECT_EQ(delegate_->finished, 1);
  EXPECT_FALSE(delegate_->failure.has_value());  // a cancelled load is no failure
  EXPECT_EQ(delegate_->asked.size(), 2u);
}

TEST_F(WebViewTest, APageSlowerThanTheTimeoutIsStoppedAndReported) {
  web_->loadRequest(request("/slow", 0.3));
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate_->failure.has_value(); }, test::kWaitDeadlineSeconds))
      << "the timed-out load was never reported";
  EXPECT_EQ(delegate_->failure->code(), kWebViewErrorTimedOut);
  EXPECT_FALSE(web_->isLoading());
  EXPECT_EQ(delegate_->finished, 0);

  // Only now may the slow page come; a page loaded after it shows instead,
  // and the stopped load never finishes.
  slowMayAnswer_.set();
  web_->loadRequest(request("/page"));
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate_->finished >= 1 && web_->title() == "Page"; },
                                          test::kWaitDeadlineSeconds))
      << "the page after the timed-out one never showed; the title is \"" << web_->title() << "\"";
  EXPECT_EQ(delegate_->finished, 1);
  EXPECT_EQ(delegate_->failure->code(), kWebViewErrorTimedOut);
}

// WebKit ends a load it cancelled (a stop, a newer load) as it ends a loaded
// page: neither is told as finished, and what the view shows stays the last
// page's.
TEST_F(WebViewTest, AStoppedLoadIsNeverReportedFinished) { slowLoadGivesWay(true); }
TEST_F(WebViewTest, AReplacedLoadIsNeverReportedFinished) { slowLoadGivesWay(false); }

// A page that cannot load is reported failed, and only failed.
TEST_F(WebViewTest, AFailedLoadIsNeverReportedFinished) {
  // A port bound here and never listened on refuses connections (a
  // well-known low port would be refused by the engine's own port policy).
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(socket, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(socket, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length), 0);
  URLRequest refused;
  refused.url = foundation::Url::fromString("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/page");
  web_->loadRequest(refused);
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate_->failure.has_value(); }, test::kWaitDeadlineSeconds))
      << "the refused load was never reported";
  EXPECT_EQ(delegate_->failure->code(), kWebViewErrorLoadFailed);
  web_->loadRequest(request("/page"));
  ASSERT_TRUE(dispatch::RunLoop::runUntil(
      [&] { return pageRequests_ == 1 && delegate_->finished >= 1 && !web_->isLoading(); },
      test::kWaitDeadlineSeconds))
      << "the page after the failed one never finished: " << pageRequests_ << " requests, " << delegate_->finished
      << " finished";
  // WebKit may tell of the title after the load has finished.
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return web_->title() == "Page"; }, test::kWaitDeadlineSeconds))
      << "the page's title never came";
  EXPECT_EQ(delegate_->finished, 1);
  ::close(socket);
}

// WebKit puts a load to the delegate only once its page process runs, which
// on a busy machine can be long after the load was stopped (its timeout) and
// a newer one asked: the stopped load must not start then over the newer one.
TEST_F(WebViewTest, ALoadStoppedBeforeWebKitAskedForItNeverStarts) {
  web_->loadRequest(request("/slow"));
  web_->stopLoading();
  slowMayAnswer_.set();
  web_->loadRequest(request("/page"));
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate_->finished >= 1 && web_->title() == "Page"; },
                                          test::kWaitDeadlineSeconds))
      << "the page after the stopped one never showed; the title is \"" << web_->title() << "\"";
  EXPECT_EQ(delegate_->asked, std::vector<std::string>{server_.baseUrl() + "/page"});
  EXPECT_EQ(slowRequests_, 0) << "the stopped load went to the server";
  EXPECT_EQ(delegate_->finished, 1);

  // Asked again after a stop (a retry), the same address still loads.
  web_->loadRequest(request("/page"));
  web_->stopLoading();
  web_->loadRequest(request("/page"));
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return delegate_->finished >= 2; }, test::kWaitDeadlineSeconds))
      << "the retried page never showed";
}

// On a busy machine the web engine can take a load long after it was asked
// (its processes start first): the time before does not count against the
// request's timeout, only the time after. Here the delegate holds its answer
// while the clock passes the timeout.
TEST_F(WebViewTest, ATimeoutCountsFromWhenTheEngineTakesTheLoad) {
  base::ManualClockScope clock(std::make_shared<base::ManualClock>(base::Clock::current()->wallTime()));
  delegate_->hold = true;
  web_->loadRequest(request("/page", 5.0));
  ASSERT_TRUE(pumpUntil([&] { return static_cast<bool>(delegate_->held); })) << "the delegate was never asked";
  clock.advance(10.0);
  test::turnEngineLoop();
  ASSERT_FALSE(delegate_->failure.has_value()) << "stopped before the engine took it: " << delegate_->failure->localizedDescription();
  delegate_->held(NavigationActionPolicy::Allow);
  ASSERT_TRUE(pumpUntil([&] { return delegate_->finished == 1 && web_->title() == "Page"; }))
      << "the page never showed; the title is \"" << web_->title() << "\"";
  EXPECT_FALSE(delegate_->failure.has_value());

  // Once taken, its timeout counts: a page slower than it is stopped.
  delegate_->hold = false;
  web_->loadRequest(request("/slow", 5.0));
  ASSERT_TRUE(pumpUntil([&] { return slowRequests_ == 1; })) << "the slow page was never asked for";
  EXPECT_FALSE(delegate_->failure.has_value());
  clock.advance(5.0);
  ASSERT_TRUE(pumpUntil([&] { return delegate_->failure.has_value(); })) << "the slow page was never stopped";
  EXPECT_EQ(delegate_->failure->code(), kWebViewErrorTimedOut);
  EXPECT_EQ(delegate_->finished, 1);
}

// The end of the page's process is told once, with the address it showed;
// the next load starts another and shows its page.
TEST_F(WebViewTest, TheEndOfThePagesProcessIsToldAndTheNextLoadShowsThePage) {
  web_->loadRequest(request("/page"));
  ASSERT_TRUE(pumpUntil([&] { return delegate_->finished == 1 && !web_->isLoading(); }))
      << "the page never showed";
  EXPECT_EQ(delegate_->committed, 1);
  WebKitWebView* engine = test::onlyEngineView();
  ASSERT_NE(engine, nullptr);
  webkit_web_view_terminate_web_process(engine);
  ASSERT_TRUE(pumpUntil([&] { return !delegate_->terminations.empty(); })) << "the end was never told";
  test::turnEngineLoop();
  ASSERT_EQ(delegate_->terminations.size(), 1u);
  const foundation::Error& why = delegate_->terminations.front();
  EXPECT_EQ(why.domain(), kWebViewErrorDomain);
  EXPECT_EQ(why.code(), kWebViewErrorWebProcessTerminated);
  EXPECT_FALSE(why.localizedDescription().empty());
  const foundation::Value& address = why.userInfo()[kWebViewErrorFailingUrlKey];
  EXPECT_EQ(address.isString() ? address.asString() : "", server_.baseUrl() + "/page");
  EXPECT_FALSE(web_->isLoading());
  EXPECT_FALSE(delegate_->failure.has_value());

  web_->loadRequest(request("/page"));
  ASSERT_TRUE(pumpUntil([&] { return delegate_->finished == 2 && web_->title() == "Page"; }))
      << "the page never showed again";
  EXPECT_EQ(pageRequests_, 2);
  EXPECT_EQ(delegate_->committed, 2);
  EXPECT_EQ(delegate_->terminations.size(), 1u);
}

}  // namespace
}  // namespace tessera::ui
