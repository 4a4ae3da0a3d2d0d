// A window opened on a private display of a given size, with a window
// manager and without: the whole window, the manager's title bar and
// borders included, lies on the screen, and is as large as the screen lets
// it be. A quit takes the window and the page over it off the screen before
// the rest of the quit runs. Measured from where the X server has them, in
// a child per display (the window system opens one display per process, see
// TestDisplay.h).
#include <SDL2/SDL.h>
#include <SDL2/SDL_syswm.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "platform/ui/ApplicationNotifications.h"
#include "platform/ui/Button.h"
#include "platform/ui/Device.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "platform/ui/internal/Backend.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestDisplay.h"
#include "tests/common/Wait.h"
#include "tests/common/WindowInput.h"

// Last: the X11 headers' macros (None, Success) would meet the names of the
// headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "tests/common/WindowManager.h"

namespace tessera::ui {
namespace {

// Where the X server has a window: its client area on the root window, and
// the frame the manager says it drew around it.
struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool framed = false;  // the manager has told its frame
  long left = 0, right = 0, top = 0, bottom = 0;

  int frameLeft() const { return x - static_cast<int>(left); }
  int frameTop() const { return y - static_cast<int>(top); }
  int frameRight() const { return x + width + static_cast<int>(right); }
  int frameBottom() const { return y + height + static_cast<int>(bottom); }
};

std::string describe(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + " at " + std::to_string(g.x) + "," +
         std::to_string(g.y) + ", frame " +
         (g.framed ? std::to_string(g.left) + "," + std::to_string(g.right) + "," + std::to_string(g.top) + "," +
                         std::to_string(g.bottom)
                   : std::string("none")) +
         ", whole window " + std::to_string(g.frameLeft()) + ".." + std::to_string(g.frameRight()) + " x " +
         std::to_string(g.frameTop()) + ".." + std::to_string(g.frameBottom());
}

Geometry measure(::Display* x, ::Window window) {
  Geometry g;
  XWindowAttributes attributes;
  if (XGetWindowAttributes(x, window, &attributes) == 0) return g;
  g.width = attributes.width;
  g.height = attributes.height;
  ::Window child = 0;
  XTranslateCoordinates(x, window, DefaultRootWindow(x), 0, 0, &g.x, &g.y, &child);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(x, window, XInternAtom(x, "_NET_FRAME_EXTENTS", False), 0, 4, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data != nullptr && count == 4) {
    const auto* sides = reinterpret_cast<const long*>(data);
    g.framed = true;
    g.left = sides[0];
    g.right = sides[1];
    g.top = sides[2];
    g.bottom = sides[3];
  }
  if (data != nullptr) XFree(data);
  return g;
}

// The X window of the process's one SDL window; 0 when there is none on X11.
::Window onlyX11Window() {
  SDL_Window* native = test::onlyWindow();
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  if (native == nullptr || SDL_GetWindowWMInfo(native, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11) {
    return 0;
  }
  return info.info.x11.window;
}

TEST(WindowOnDisplayChild, DISABLED_OpensWithItsFrameOnTheScreen) {
  auto window = Window::create();
  window->setRootViewController(std::make_shared<ViewController>());
  window->makeKeyAndVisible();
  const ::Window xWindow = onlyX11Window();
  ASSERT_NE(xWindow, 0u) << "no window on the X server";

  ::Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const int screenWidth = DisplayWidth(x, DefaultScreen(x));
  const int screenHeight = DisplayHeight(x, DefaultScreen(x));
  const bool managed = test::WindowManager::running(DisplayString(x));
  const auto pump = [] {
    internal::Backend::shared().pumpEvents();
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    test::pauseBetweenChecks();
  };
  // On the screen, as large as it allows (its height or its width filled),
  // and framed when a manager runs; a manager may still move the window a
  // moment after it was placed, so it must stay so over a run of checks.
  Geometry g;
  int checksInPlace = 0;
  const bool placed = test::waitUntil(
      [&] {
        g = measure(x, xWindow);
        const bool onScreen = g.frameLeft() >= 0 && g.frameTop() >= 0 && g.frameRight() <= screenWidth &&
                              g.frameBottom() <= screenHeight;
        const bool filled = g.frameBottom() - g.frameTop() >= screenHeight - 1 ||
                            g.frameRight() - g.frameLeft() >= screenWidth - 1;
        const bool inPlace = g.width > 0 && g.framed == managed && onScreen && filled;
        checksInPlace = inPlace ? checksInPlace + 1 : 0;
        return checksInPlace >= 20;
      },
      test::kWaitDeadline, pump);
  EXPECT_TRUE(placed) << "on a " << screenWidth << "x" << screenHeight << " screen "
                      << (managed ? "with" : "without") << " a window manager the window is " << describe(g);
  test::tellParent(describe(g));
  XCloseDisplay(x);
}

// A manager that says it runs (its check window on the root window) and
// never tells a window's frame: a new window waits for the frame once, and
// its resizes do not wait again. A frame told later is taken in at the next
// resize, read without a wait.
TEST(WindowOnDisplayChild, DISABLED_ResizesUnderAManagerThatTellsNoFrameDoNotWait) {
  ::Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  const ::Window root = DefaultRootWindow(x);
  ::Window check = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
  const Atom checkAtom = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
  for (const ::Window on : {root, check}) {
    XChangeProperty(x, on, checkAtom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&check), 1);
  }
  XSync(x, False);
  const int screenHeight = DisplayHeight(x, DefaultScreen(x));

  const int before = internal::desktopFrameWaits();
  auto window = Window::create();
  window->setRootViewController(std::make_shared<ViewController>());
  window->makeKeyAndVisible();
  const ::Window xWindow = onlyX11Window();
  ASSERT_NE(xWindow, 0u) << "no window on the X server";
  EXPECT_EQ(internal::desktopFrameWaits(), before + 1) << "the new window did not wait for its frame";
  // Each turn of the device sizes the window again.
  const std::shared_ptr<Device> device = Device::currentDevice();
  for (const DeviceOrientation turned :
       {DeviceOrientation::LandscapeLeft, DeviceOrientation::Portrait, DeviceOrientation::LandscapeRight}) {
    device->setOrientation(turned);
  }
  EXPECT_EQ(internal::desktopFrameWaits(), before + 1) << "a resize waited for the frame again";

  constexpr long kTitleBar = 40;
  long sides[4] = {0, 0, kTitleBar, 0};  // left, right, top, bottom
  XChangeProperty(x, xWindow, XInternAtom(x, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(sides), 4);
  XSync(x, False);
  device->setOrientation(DeviceOrientation::Portrait);
  EXPECT_EQ(internal::desktopFrameWaits(), before + 1) << "the resize waited for the frame";
  // The screen is wider than the window's aspect: the height is what the
  // title bar leaves.
  const auto pump = [] {
    internal::Backend::shared().pumpEvents();
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    test::pauseBetweenChecks();
  };
  Geometry g;
  EXPECT_TRUE(test::waitUntil(
      [&] {
        g = measure(x, xWindow);
        return g.height == screenHeight - kTitleBar;
      },
      test::kWaitDeadline, pump))
      << "on a " << screenHeight << " pixels high screen under a " << kTitleBar
      << " pixel title bar the window is " << describe(g);
  XDestroyWindow(x, check);
  XCloseDisplay(x);
}

// The window the desktop's manager has made active (its word on the root
// window), 0 when it names none.
::Window activeWindow(::Display* x) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window active = 0;
  if (XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                         XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
      data != nullptr && count == 1) {
    active = *reinterpret_cast<const ::Window*>(data);
  }
  if (data != nullptr) XFree(data);
  return active;
}

// Asks the manager to make `window` the active one, as a click on it or a
// task bar would.
void activate(::Display* x, ::Window window) {
  XEvent message{};
  message.xclient.type = ClientMessage;
  message.xclient.window = window;
  message.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  message.xclient.format = 32;
  message.xclient.data.l[0] = 2;  // asked by the user's tools
  message.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &message);
  XFlush(x);
}

// With another window active (a terminal, another camera), the first click
// on the window acts: on a button it runs the button's action, on the view
// a tap is recognized; and the window becomes the active one. The clicks are
// the X server's own (XTest), met by a window manager that activates a
// window on the click, as on a desktop.
TEST(WindowOnDisplayChild, DISABLED_TheFirstClickOnAnInactiveWindowActs) {
  auto controller = std::make_shared<ViewController>();
  auto window = Window::create();
  window->setRootViewController(controller);
  const Size points = window->bounds().size;
  // The button fills the top half, the bottom half takes taps.
  auto button = Button::create(Rect{Point{0, 0}, Size{points.width, points.height / 2}});
  controller->view()->addSubview(button);
  int pressed = 0, tapped = 0;
  button->addTarget(nullptr, [&](const std::shared_ptr<Control>&) { ++pressed; }, kControlEventTouchUpInside);
  auto tap = std::make_shared<TapGestureRecognizer>();
  tap->addTarget(nullptr, [&](const std::shared_ptr<GestureRecognizer>& r) {
    if (r->state() == GestureRecognizerState::Recognized) ++tapped;
  });
  controller->view()->addGestureRecognizer(tap);
  window->makeKeyAndVisible();
  const ::Window xWindow = onlyX11Window();
  ASSERT_NE(xWindow, 0u) << "no window on the X server";

  ::Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  ASSERT_TRUE(XTestQueryExtension(x, &eventBase, &errorBase, &major, &minor)) << "the X server has no XTEST";
  ASSERT_TRUE(test::WindowManager::running(DisplayString(x))) << "the test needs a window manager";
  const auto pump = [] {
    internal::Backend::shared().pumpEvents();
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    test::pauseBetweenChecks();
  };
  // The other window, in the top left corner, clear of the camera's window
  // (centred on the wide screen).
  ::Window other = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 120, 120, 0, 0, 0);
  XSizeHints hints{};
  hints.flags = USPosition | USSize;
  hints.width = hints.height = 120;
  XSetWMNormalHints(x, other, &hints);
  XMapWindow(x, other);
  XFlush(x);

  // Where a point of the window lies on the screen: drawn at the largest
  // scale that fits the window, centred.
  const auto onScreen = [&](Point p) {
    XWindowAttributes attributes;
    XGetWindowAttributes(x, xWindow, &attributes);
    const double scale = std::min(attributes.width / points.width, attributes.height / points.height);
    const int inX = static_cast<int>((attributes.width - points.width * scale) / 2 + p.x * scale);
    const int inY = static_cast<int>((attributes.height - points.height * scale) / 2 + p.y * scale);
    int rootX = 0, rootY = 0;
    ::Window child = 0;
    XTranslateCoordinates(x, xWindow, DefaultRootWindow(x), inX, inY, &rootX, &rootY, &child);
    return std::make_pair(rootX, rootY);
  };
  struct Click {
    const char* what;
    Point at;
    int* count;
  };
  for (const Click& click : {Click{"the button", Point{points.width / 2, points.height / 4}, &pressed},
                             Click{"a tap on the view", Point{points.width / 2, points.height * 3 / 4}, &tapped}}) {
    SCOPED_TRACE(click.what);
    activate(x, other);
    ASSERT_TRUE(test::waitUntil([&] { return activeWindow(x) == other; }, test::kWaitDeadline, pump))
        << "the other window never became the active one";
    const int before = *click.count;
    const auto [rootX, rootY] = onScreen(click.at);
    XTestFakeMotionEvent(x, DefaultScreen(x), rootX, rootY, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);
    EXPECT_TRUE(test::waitUntil([&] { return activeWindow(x) == xWindow; }, test::kWaitDeadline, pump))
        << "the click did not make the window the active one";
    EXPECT_TRUE(test::waitUntil([&] { return *click.count == before + 1; }, test::kWaitDeadline, pump))
        << "the first click on the inactive window did not act (clicked at " << rootX << "," << rootY << ")";
  }
  XDestroyWindow(x, other);
  XCloseDisplay(x);
}

constexpr const char* kQuitByVariable = "TESSERA_QUIT_BY";

// The process's windows the X server shows (viewable), found by the process
// id their owners set on them (SDL and GTK both do), at any depth: under a
// manager they sit in its frames.
std::vector<::Window> shownWindowsOfThisProcess(::Display* x) {
  const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False);
  std::vector<::Window> shown;
  std::function<void(::Window)> visit = [&](::Window parent) {
    ::Window root = 0, up = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(x, parent, &root, &up, &children, &count) == 0) return;
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      const bool ours = XGetWindowProperty(x, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                           &after, &data) == Success &&
                        data != nullptr && items == 1 && *reinterpret_cast<const long*>(data) == ::getpid();
      if (data != nullptr) XFree(data);
      if (ours && XGetWindowAttributes(x, children[i], &attributes) != 0 && attributes.map_state == IsViewable) {
        shown.push_back(children[i]);
      }
      visit(children[i]);
    }
    if (children != nullptr) XFree(children);
  };
  visit(DefaultRootWindow(x));
  return shown;
}

// The application's window with a page over it is quit by the window's
// close request (as a manager sends it) or SIGTERM. The will-terminate
// step, which runs before the services' and the recording's ends, holds
// the quit until neither window is shown any more.
TEST(WindowOnDisplayChild, DISABLED_AQuitHidesTheWindowsBeforeItsSteps) {
  const std::string how = std::getenv(kQuitByVariable) ? std::getenv(kQuitByVariable) : "";
  dispatch::RunLoop::markMainThread();
  auto application = Application::sharedApplication();
  application->launch(nullptr);
  ASSERT_TRUE(WebView::nativeViewsAvailable());
  auto controller = std::make_shared<ViewController>();
  auto page = WebView::create(Rect{Point{20, 60}, Size{200, 240}});
  controller->view()->addSubview(page);
  auto window = Window::create();
  window->setRootViewController(controller);
  window->makeKeyAndVisible();
  const ::Window xWindow = onlyX11Window();
  ASSERT_NE(xWindow, 0u) << "no window on the X server";

  ::Display* x = XOpenDisplay(nullptr);
  ASSERT_NE(x, nullptr);
  // A window destroyed while the tree is walked is no fault here.
  XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
  ASSERT_TRUE(test::waitUntil([&] { return shownWindowsOfThisProcess(x).size() == 2; }, test::kWaitDeadline, [] {
    internal::Backend::shared().pumpEvents();
    dispatch::RunLoop::runUntil([] { return false; }, 0);
    test::pauseBetweenChecks();
  })) << "the window and its page were never both shown";

  bool held = false;
  std::vector<::Window> stillShown;
  foundation::NotificationObserverToken hold = foundation::NotificationCenter::defaultCenter()->addObserver(
      kApplicationWillTerminateNotification, nullptr, nullptr, [&](const foundation::Notification&) {
        held = true;
        test::waitUntil([&] {
          stillShown = shownWindowsOfThisProcess(x);
          return stillShown.empty();
        });
      });
  if (how == "signal") {
    ::kill(::getpid(), SIGTERM);
  } else {
    test::sendCloseRequest(x, xWindow);
  }
  application->run();
  EXPECT_TRUE(held) << "the quit never reached its will-terminate step";
  EXPECT_EQ(stillShown.size(), 0u) << "windows still on the screen when the quit's steps began";
  foundation::NotificationCenter::defaultCenter()->removeObserver(hold);
  XCloseDisplay(x);
}

TEST(WindowOnDisplayTest, AQuitTakesTheWindowAndItsPageOffTheScreenFirst) {
  struct Case {
    const char* how;
    bool manager;
  };
  for (const Case& c : {Case{"window", false}, Case{"window", true}, Case{"signal", false}}) {
    SCOPED_TRACE(std::string(c.how == std::string("signal") ? "SIGTERM" : "the window's close request") +
                 (c.manager ? " with a window manager" : " without a window manager"));
    std::string output;
    const int status =
        test::runTestOnPrivateDisplay("WindowOnDisplayChild.DISABLED_AQuitHidesTheWindowsBeforeItsSteps", 800, 700,
                                      c.manager, &output, {std::string(kQuitByVariable) + "=" + c.how});
    EXPECT_EQ(status, 0) << output;
  }
}

TEST(WindowOnDisplayTest, TheWholeWindowFrameIncludedLiesOnTheScreen) {
  struct Case {
    int width, height;
    bool manager;
  };
  for (const Case& c : {Case{1920, 1080, true}, Case{800, 700, true}, Case{1920, 1080, false}, Case{800, 700, false}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                 (c.manager ? " with a window manager" : " without a window manager"));
    std::string output;
    const int status = test::runTestOnPrivateDisplay("WindowOnDisplayChild.DISABLED_OpensWithItsFrameOnTheScreen",
                                                     c.width, c.height, c.manager, &output);
    EXPECT_EQ(status, 0) << output;
  }
}

TEST(WindowOnDisplayTest, TheFirstClickOnAnInactiveWindowActs) {
  std::string output;
  const int status = test::runTestOnPrivateDisplay("WindowOnDisplayChild.DISABLED_TheFirstClickOnAnInactiveWindowActs",
                                                   1280, 720, /*withManager=*/true, &output);
  EXPECT_EQ(status, 0) << output;
}

TEST(WindowOnDisplayTest, ResizesUnderAManagerThatTellsNoFrameDoNotWaitForIt) {
  test::PrivateDisplay display(800, 700);
  ASSERT_FALSE(display.name().empty()) << "Xvfb could not be started";
  std::string output;
  const int status = test::runTestInChild("WindowOnDisplayChild.DISABLED_ResizesUnderAManagerThatTellsNoFrameDoNotWait",
                                          {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11"}, &output);
  EXPECT_EQ(status, 0) << output;
}

}  // namespace
}  // namespace tessera::ui
