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
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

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

test::ChildRun startChild(const std::string& name) {
  return test::ChildRun::test("SecondLaunchChild." + name,
                              {std::string(kFirstHomeVariable) + "=" + test::homePath(),
                               "TESSERA_SERVICES_BASE=http://127.0.0.1:1"},
                              {.leakCheck = false});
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
  const std::string left = test::homePath() + "/Documents/.Movie.m4v.Ab12Cd";
  writeFile(left, "a recording under way", true);
  bool done = false;
  cleanUpAfterEarlierRuns(foundation::Date::now(), [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_TRUE(fs::exists(left));
  ASSERT_EQ(system::holdHome().hold, system::HomeHold::kHeld);
  done = false;
  cleanUpAfterEarlierRuns(foundation::Date::now(), [&] { done = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return done; }, test::kWaitDeadlineSeconds));
  EXPECT_FALSE(fs::exists(left)) << "the home held, what an earlier run left goes";
}

}  // namespace
}  // namespace tessera
