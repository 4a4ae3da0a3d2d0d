// A second camera started on the home of one that runs: it names the other
// and ends, touching nothing of it; started while the first quits, it waits
// for it. Both are real processes: this test program started again on a
// DISABLED_ helper in the parent's home, and the camera's own main.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "app/AppDelegate.h"
#include "app/CameraMain.h"
#include "app/LaunchCleanup.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Date.h"
#include "platform/system/HomeLock.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "tests/common/ChildRun.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestDisplay.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

// Last: the X11 headers' macros (None, Success) would meet the names of the
// headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirstHomeVariable = "TESSERA_SECOND_LAUNCH_HOME";

// A camera that holds the home and runs on.
TEST(SecondLaunchChild, DISABLED_FirstCamera) {
  ASSERT_FALSE(test::enterParentHome(kFirstHomeVariable).empty());
  ASSERT_EQ(system::holdHome().hold, system::HomeHold::kHeld);
  test::tellParent("running");
  for (;;) ::pause();
}

// The camera's own main on the parent's home, as a user starts it.
TEST(SecondLaunchChild, DISABLED_SecondCamera) {
  ASSERT_FALSE(test::enterParentHome(kFirstHomeVariable).empty());
  char name[] = "tessera";
  char headless[] = "--headless";
  char* argv[] = {name, headless, nullptr};
  std::exit(cameraMain(2, argv));
}

// The camera's own main started from a desktop menu: a display, and no
// terminal anyone looks at.
TEST(SecondLaunchChild, DISABLED_SecondCameraFromTheDesktop) {
  ASSERT_FALSE(test::enterParentHome(kFirstHomeVariable).empty());
  char name[] = "tessera";
  char* argv[] = {name, nullptr};
  std::exit(cameraMain(1, argv));
}

// A camera whose quit was taken in and takes its time: a recording's save
// under way, say. It ends when the parent kills it.
TEST(SecondLaunchChild, DISABLED_CameraQuittingSlowly) {
  ASSERT_FALSE(test::enterParentHome(kFirstHomeVariable).empty());
  ASSERT_EQ(system::holdHome().hold, system::HomeHold::kHeld);
  ui::useOffscreenWindowSystem();
  launchApplicationInProcess();
  auto application = ui::Application::sharedApplication();
  application->addTerminationStep("a save under way", [](double) {
    test::tellParent("quitting");
    for (;;) ::pause();
  });
  application->terminate();
  application->finishTermination();
}

test::ChildRun startChild(const std::string& name, const std::vector<std::string>& more = {}) {
  std::vector<std::string> environment = {std::string(kFirstHomeVariable) + "=" + test::homePath(),
                                          "TESSERA_SERVICES_BASE=http://127.0.0.1:1"};
  environment.insert(environment.end(), more.begin(), more.end());
  return test::ChildRun::test("SecondLaunchChild." + name, environment, {.leakCheck = false});
}

// A window on the display's root with a name, and that name; 0 when none.
std::pair<::Window, std::string> namedTopLevelWindow(Display* x) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  std::pair<::Window, std::string> found{0, ""};
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0) return found;
  for (unsigned i = 0; i < count && found.first == 0; ++i) {
    // The name in whatever encoding it was set (SDL sets UTF-8).
    XTextProperty name{};
    if (XGetWMName(x, children[i], &name) && name.value) {
      if (name.nitems > 0) found = {children[i], std::string(reinterpret_cast<char*>(name.value), name.nitems)};
      XFree(name.value);
    }
  }
  if (children) XFree(children);
  return found;
}

void writeFile(const std::string& path, const std::string& contents, bool old) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << contents;
  // Older than any launch: what a clean-up takes for an earlier run's.
  if (old) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Every file in the home but the lock file, with what it holds.
std::map<std::string, std::string> homeFiles() {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(test::homePath())) {
    if (!entry.is_regular_file() || entry.path().filename() == "camera.lock") continue;
    std::ostringstream contents;
    contents << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    files[fs::relative(entry.path(), test::homePath()).string()] = contents.str();
  }
  return files;
}

TEST(SecondLaunchTest, ASecondCameraOnARunningOnesHomeNamesItAndEndsTouchingNothing) {
  // The first camera's state, as it stands while it runs: its databases
  // (with a journal), a recording being written, a movie being copied into
  // the library, pictures already there.
  const std::string home = test::homePath();
  const std::string support = home + "/Library/Application Support/Revavi";
  writeFile(support + "/RemoteConfig/RemoteConfig.sqlite3", "the first camera's remote settings", false);
  writeFile(support + "/RemoteConfig/RemoteConfig.sqlite3-journal", "its journal", false);
  writeFile(support + "/Measurement/revavi-app-measurement.sql", "the first camera's events", false);
  writeFile(home + "/Documents/.Movie.m4v.Ab12Cd", "a recording under way", true);
  writeFile(home + "/Documents/Movie.m4v", "the last movie", true);
  writeFile(home + "/Pictures/Tessera/.incoming-Xy12Zw.m4v", "a movie being saved", true);
  writeFile(home + "/Pictures/Tessera/Tessera_0001.jpg", "a photo", true);
  const auto before = homeFiles();

  test::ChildRun first = startChild("DISABLED_FirstCamera");
  ASSERT_TRUE(first.waitForLine("> running")) << first.errorOutput();
  test::ChildRun second = startChild("DISABLED_SecondCamera");
  EXPECT_EQ(second.wait(), system::kHomeInUseExitStatus) << second.errorOutput();
  const auto lines = second.errorLines();
  ASSERT_EQ(lines.size(), 1u) << second.errorOutput();
  EXPECT_NE(lines[0].find("Another camera (process " + std::to_string(first.pid()) + ") is running on the home " +
                          home),
            std::string::npos)
      << lines[0];
  EXPECT_EQ(homeFiles(), before) << "the second camera touched the first one's files";
}

// Started from a desktop menu, the second camera's line would reach no one:
// it is shown in a window, and the launch ends once the user closes it. The
// window fits the screen, however long the home's path: its text is laid
// out in lines to the screen's width, not one line wider than the screen.
TEST(SecondLaunchTest, ASecondCameraStartedFromTheDesktopShowsItsLineInAWindowThatFitsTheScreen) {
  test::ChildRun first = startChild("DISABLED_FirstCamera");
  ASSERT_TRUE(first.waitForLine("> running")) << first.errorOutput();
  for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{1920, 1080}}) {
    SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
    test::PrivateDisplay display(width, height);
    if (display.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    test::ChildRun second =
        startChild("DISABLED_SecondCameraFromTheDesktop", {"DISPLAY=" + display.name(), "SDL_VIDEODRIVER=x11"});
    Display* x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    std::pair<::Window, std::string> shown;
    const bool appeared = test::waitUntil([&] {
      shown = namedTopLevelWindow(x);
      return shown.first != 0;
    });
    if (!appeared) XCloseDisplay(x);
    ASSERT_TRUE(appeared) << "no window was shown; the camera said: " << second.errorOutput();
    EXPECT_NE(second.pid(), -1) << "the launch ended before the user closed its window";
    XWindowAttributes shape{};
    ASSERT_NE(XGetWindowAttributes(x, shown.first, &shape), 0);
    EXPECT_LE(shape.width, width);
    EXPECT_LE(shape.height, height);
    EXPECT_GE(shape.x, 0) << "the window starts left of the screen";
    EXPECT_LE(shape.x + shape.width, width) << "the window reaches past the screen's right edge";
    // Closed as a window manager's close button does.
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = shown.first;
    close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    XSendEvent(x, shown.first, False, NoEventMask, &close);
    XFlush(x);
    EXPECT_EQ(second.wait(), system::kHomeInUseExitStatus) << second.errorOutput();
    XCloseDisplay(x);
    const auto lines = second.errorLines();
    ASSERT_EQ(lines.size(), 1u) << second.errorOutput();
    EXPECT_NE(lines[0].find("Another camera (process " + std::to_string(first.pid()) + ") is running on the home"),
              std::string::npos)
        << lines[0];
  }
}

TEST(SecondLaunchTest, ALaunchWaitsForACameraThatIsQuittingAndThenHoldsTheHome) {
  test::ChildRun first = startChild("DISABLED_CameraQuittingSlowly");
  ASSERT_TRUE(first.waitForLine("> quitting")) << first.errorOutput();
  test::LogCapture log;
  std::future<system::HomeHoldResult> second = std::async(std::launch::async, [] { return system::holdHome(); });
  ASSERT_TRUE(log.waitForLine("Waiting for the camera that is quitting (process " + std::to_string(first.pid()) + ")"))
      << testing::PrintToString(log.lines());
  EXPECT_TRUE(first.kill());
  EXPECT_EQ(second.get().hold, system::HomeHold::kHeld);
}

// The clean-up removes only what an ended process left: a process that
// does not hold the home clears nothing.
TEST(SecondLaunchTest, TheCleanUpClearsNothingWithoutTheHome) {
  // What a killed camera's writer left, private as the writer makes it.
  const std::string left = test::homePath() + "/Documents/.Movie.m4v.Ab12Cd";
  writeFile(left, "a recording under way", true);
  fs::permissions(left, fs::perms::owner_read | fs::perms::owner_write);
  bool done = false;
  cleanUpAfterEarlierRuns(foundation::Date::now(), [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(fs::exists(left));
  ASSERT_EQ(system::holdHome().hold, system::HomeHold::kHeld);
  done = false;
  cleanUpAfterEarlierRuns(foundation::Date::now(), [&] { done = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return done; }, test::kWaitDeadlineSeconds));
  // Holding no movie, it is moved aside, never removed.
  EXPECT_FALSE(fs::exists(left)) << "the home held, what an earlier run left is taken up";
  EXPECT_TRUE(fs::exists(left + ".moved-aside-1"));
}

}  // namespace
}  // namespace tessera
