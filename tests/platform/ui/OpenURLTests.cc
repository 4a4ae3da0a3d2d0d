// Application::openURL with the desktop's own opener (xdg-open), on a desktop
// where it finds no browser: run in a child, whose terminal output is what
// the user of the application would see.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/RunLoop.h"
#include "platform/ui/Application.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera::ui {
namespace {

constexpr const char* kStoreLink = "https://apps.store.tessera-camera.org/app/tessera";

TEST(OpenURLChild, DISABLED_OpenWithTheDesktop) {
  std::optional<bool> opened;
  Application::sharedApplication()->openURL(kStoreLink, foundation::Value::dictionary(),
                                            [&](bool success) { opened = success; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return opened.has_value(); }, test::kWaitDeadlineSeconds))
      << "the opener never answered";
  test::tellParent(*opened ? "opened" : "not opened");
}

// xdg-open finds no browser (the one named does not exist, and no desktop
// names a handler): the application hears "not opened", says so once with
// what the user can do, and none of xdg-open's own lines (one per browser it
// looked for, then its own verdict) reach the terminal.
//
// The child runs on no desktop, whatever desktop the test runs on: xdg-open
// picks a desktop's own opener (which ignores BROWSER and may well open a
// real browser) from any of the session variables below, from a desktop's
// name held on the session bus, or from the display's root window, and a
// handler from the desktop's data folders.
TEST(OpenURLTest, ALinkNoBrowserOpensIsSaidOnceWithoutTheOpenersLines) {
  const std::string nothing = test::homePath() + "/no-desktop";
  std::filesystem::create_directories(nothing);
  test::ChildRun child = test::ChildRun::test(
      "OpenURLChild.DISABLED_OpenWithTheDesktop",
      {"BROWSER=tessera-test-no-such-browser", "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=", "KDE_FULL_SESSION=",
       "KDE_SESSION_VERSION=", "GNOME_DESKTOP_SESSION_ID=", "MATE_DESKTOP_SESSION_ID=", "LXQT_SESSION_CONFIG=",
       "DESKTOP=", "DBUS_SESSION_BUS_ADDRESS=unix:path=" + nothing + "/no-bus", "XDG_RUNTIME_DIR=" + nothing,
       "DISPLAY=", "WAYLAND_DISPLAY=", "XDG_DATA_HOME=" + nothing, "XDG_DATA_DIRS=" + nothing,
       "XDG_CONFIG_HOME=" + nothing, "XDG_CONFIG_DIRS=" + nothing},
      {.leakCheck = false});
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.toldLines(), std::vector<std::string>{"not opened"});
  EXPECT_EQ(child.wait(), 0);
  std::vector<std::string> said, opener;
  for (const std::string& line : child.errorLines()) {
    if (line.find("Cannot open") != std::string::npos) said.push_back(line);
    if (line.find("not found") != std::string::npos || line.find("xdg-open:") != std::string::npos) {
      opener.push_back(line);
    }
  }
  ASSERT_EQ(said.size(), 1u) << child.errorOutput();
  EXPECT_NE(said[0].find(kStoreLink), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("no web browser was found"), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("BROWSER"), std::string::npos) << said[0];
  EXPECT_EQ(opener, std::vector<std::string>{}) << "xdg-open's own lines reached the terminal";
}

}  // namespace
}  // namespace tessera::ui
