// One camera per home, between real processes: the holder is this test
// program started again on a DISABLED_ helper in the parent's home.
#include "platform/system/HomeLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/foundation/StatePlace.h"
#include "tests/common/ChildRun.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"

namespace tessera::system {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHolderHomeVariable = "TESSERA_HOME_LOCK_HOLDER_HOME";
constexpr const char* kHolderQuitsVariable = "TESSERA_HOME_LOCK_HOLDER_QUITS";

// Holds the parent's home until it is killed, as a running camera, or as
// one whose quit was taken in when the parent asks for it.
TEST(HomeLockHolder, DISABLED_HoldUntilKilled) {
  ASSERT_FALSE(test::enterParentHome(kHolderHomeVariable).empty());
  ASSERT_EQ(holdHome().hold, HomeHold::kHeld);
  if (std::getenv(kHolderQuitsVariable)) markHomeQuitting();
  test::tellParent("held");
  for (;;) ::pause();
}

test::ChildRun startHolder(bool quitting) {
  std::vector<std::string> environment = {std::string(kHolderHomeVariable) + "=" + test::homePath()};
  if (quitting) environment.push_back(std::string(kHolderQuitsVariable) + "=1");
  test::ChildRun child = test::ChildRun::test("HomeLockHolder.DISABLED_HoldUntilKilled", environment,
                                              {.leakCheck = false});
  EXPECT_TRUE(child.waitForLine("> held")) << child.errorOutput();
  return child;
}

TEST(HomeLockTest, ARunningCameraTurnsTheSecondAwayWithItsProcessAndTheHome) {
  test::ChildRun first = startHolder(/*quitting=*/false);
  const pid_t pid = first.pid();
  test::LogCapture log;
  const HomeHoldResult second = holdHome();
  EXPECT_EQ(second.hold, HomeHold::kHeldByAnother);
  EXPECT_EQ(second.otherProcess, pid);
  EXPECT_FALSE(homeIsHeld());
  ASSERT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_NE(log.lines()[0].find("process " + std::to_string(pid) + ") is running on the home " + test::homePath()),
            std::string::npos)
      << log.lines()[0];
  // However the holder ends, the kernel lets go of its lock.
  EXPECT_TRUE(first.kill());
  EXPECT_EQ(holdHome().hold, HomeHold::kHeld);
  EXPECT_TRUE(homeIsHeld());
  EXPECT_EQ(holdHome().hold, HomeHold::kHeld) << "holding the home again is no second holder";
}

TEST(HomeLockTest, ASecondLaunchWaitsForACameraThatIsQuittingThenTakesTheHome) {
  test::ChildRun first = startHolder(/*quitting=*/true);
  const pid_t pid = first.pid();
  test::LogCapture log;
  std::future<HomeHoldResult> second = std::async(std::launch::async, [] { return holdHome(); });
  ASSERT_TRUE(log.waitForLine("Waiting for the camera that is quitting (process " + std::to_string(pid) + ")"));
  EXPECT_NE(log.lines()[0].find("it holds the home " + test::homePath()), std::string::npos) << log.lines()[0];
  EXPECT_TRUE(first.kill());
  EXPECT_EQ(second.get().hold, HomeHold::kHeld);
  EXPECT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
}

TEST(HomeLockTest, AQuitThatDoesNotEndWithinTheWaitTurnsTheSecondAway) {
  test::ChildRun first = startHolder(/*quitting=*/true);
  test::LogCapture log;
  const HomeHoldResult second = holdHome(/*quitWaitSeconds=*/0.1);
  EXPECT_EQ(second.hold, HomeHold::kHeldByAnother);
  EXPECT_EQ(second.otherProcess, first.pid());
  EXPECT_TRUE(log.contains("is still quitting after a wait of 0 s, and holds the home " + test::homePath()))
      << testing::PrintToString(log.lines());
}

// What stands where the lock file belongs and is no file is cleared like
// every state place: kept when it may hold data, removed when it holds none.
TEST(HomeLockTest, AnUnusableLockFilePlaceIsClearedAndTheHomeHeld) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    bool kept;
  };
  const Case cases[] = {
      {"a folder with a file in it",
       [](const std::string& p) {
         fs::create_directory(p);
         std::ofstream(p + "/note") << "mine";
       },
       true},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
      {"a link", [](const std::string& p) { fs::create_symlink(test::homePath() + "/elsewhere", p); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetHome();
    const std::string path = homeLockPath();
    c.make(path);
    test::LogCapture log;
    EXPECT_EQ(holdHome().hold, HomeHold::kHeld);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
    EXPECT_EQ(fs::exists(foundation::movedAsidePath(path, 1) + "/note"), c.kept);
    EXPECT_EQ(log.linesContaining("The home's lock file " + path).size(), 1u) << testing::PrintToString(log.lines());
  }
}

}  // namespace
}  // namespace tessera::system
