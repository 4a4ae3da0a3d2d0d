// One camera per home, between real processes: the holder is this test
// program started again on a DISABLED_ helper in the parent's home.
#include "platform/system/HomeLock.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "platform/foundation/FileManager.h"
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
  // What the launch's clean-up asks before it clears anything.
  ASSERT_TRUE(homeIsHeld());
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

// The immutable flag on a path for the scope (the owner's chattr +i), taken
// off again so the home can be removed. Needs CAP_LINUX_IMMUTABLE and a file
// system with inode flags: made() says whether it was set.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) {
    made_ = foundation::FileManager::defaultManager()->setImmutable(path_, true);
  }
  ~Immutable() {
    if (made_) foundation::FileManager::defaultManager()->setImmutable(path_, false);
  }
  bool made() const { return made_; }

 private:
  std::string path_;
  bool made_ = false;
};

std::string contentOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

// Whatever stands at the lock file, a camera holds the home and a second
// is turned away: the lock is on the home itself. What is at the lock
// file and is not a camera's record is the owner's, and stays whole.
TEST(HomeLockTest, TheHomeIsHeldAgainstASecondCameraWhateverStandsAtTheLockFile) {
  struct Case {
    const char* name;
    // Makes what stands at the lock file; returns false when the machine
    // cannot (no inode flags for this process).
    bool (*make)(const std::string& path, std::unique_ptr<Immutable>& flag);
    // What the holder's line about the lock file says after its path, and
    // the second launch's line.
    std::vector<const char*> holderSays;
    const char* secondSays;
    // What must be found afterwards, relative to the home, with its content.
    std::vector<std::pair<const char*, std::string>> kept;
  };
  const std::string notes(100000, 'n');
  const Case cases[] = {
      {"the owner's file of 100000 bytes, linked as their notes too",
       [](const std::string& p, std::unique_ptr<Immutable>&) {
         std::ofstream(p) << std::string(100000, 'n');
         fs::create_hard_link(p, fs::path(p).parent_path() / "my-notes.txt");
         return true;
       },
       {"is a file of 100000 bytes that holds no camera's record: moved aside to", "; it is made anew."},
       "is running on the home",
       {{"my-notes.txt", notes}, {"camera.lock.moved-aside-1", notes}}},
      {"an empty file the owner also keeps under another name",
       [](const std::string& p, std::unique_ptr<Immutable>&) {
         std::ofstream(p).flush();
         fs::create_hard_link(p, fs::path(p).parent_path() / "my-notes.txt");
         return true;
       },
       {"is a file of 0 bytes that holds no camera's record: moved aside to", "; it is made anew."},
       "is running on the home",
       {{"my-notes.txt", ""}, {"camera.lock.moved-aside-1", ""}}},
      {"an immutable empty file",
       [](const std::string& p, std::unique_ptr<Immutable>& flag) {
         std::ofstream(p).flush();
         flag = std::make_unique<Immutable>(p);
         return flag->made();
       },
       {"cannot be written (Operation not permitted); the home is held all the same"},
       "Another process holds the home",
       {}},
      {"an immutable folder with the owner's file in it",
       [](const std::string& p, std::unique_ptr<Immutable>& flag) {
         fs::create_directory(p);
         std::ofstream(p + "/note") << "mine";
         flag = std::make_unique<Immutable>(p);
         return flag->made();
       },
       {"is a folder: left in place, it could not be moved aside (",
        "Operation not permitted); the home is held all the same"},
       "Another process holds the home",
       {{"camera.lock/note", "mine"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::resetHome();
    const std::string path = homeLockPath();
    std::unique_ptr<Immutable> flag;
    // The cases that need inode flags come last.
    if (!c.make(path, flag)) GTEST_SKIP() << "the file system or the process cannot set inode flags";
    test::ChildRun first = startHolder(/*quitting=*/false);
    const auto holderLines = first.errorLines();
    EXPECT_EQ(holderLines.size(), 1u) << first.errorOutput();
    if (!holderLines.empty()) {
      EXPECT_EQ(holderLines[0].rfind("The home's lock file " + path + " " + c.holderSays[0], 0), 0u) << holderLines[0];
      for (const char* says : c.holderSays) EXPECT_NE(holderLines[0].find(says), std::string::npos) << holderLines[0];
    }
    {
      test::LogCapture log;
      EXPECT_EQ(holdHome().hold, HomeHold::kHeldByAnother);
      EXPECT_FALSE(homeIsHeld());
      ASSERT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
      EXPECT_NE(log.lines()[0].find(c.secondSays), std::string::npos) << log.lines()[0];
    }
    EXPECT_TRUE(first.kill());
    flag.reset();
    for (const auto& [name, content] : c.kept) {
      EXPECT_TRUE(fs::exists(test::homePath() + "/" + name)) << name;
      const std::string found = contentOf(test::homePath() + "/" + name);
      EXPECT_TRUE(found == content) << name << " holds " << found.size() << " bytes, not its " << content.size();
    }
  }
}

int lockRefused(int, int) {
  errno = ENOLCK;
  return -1;
}

// A file system that gives no lock at all: the camera starts unguarded,
// and says so in one line that the launch can show, naming what follows.
TEST(HomeLockTest, AHomeWithoutLocksIsSaidInOneLineAndNotTakenForHeld) {
  const HomeLockCall previous = setHomeLockCallForTesting(lockRefused);
  test::LogCapture log;
  const HomeHoldResult hold = holdHome();
  setHomeLockCallForTesting(previous);
  EXPECT_EQ(hold.hold, HomeHold::kNotHeld);
  EXPECT_FALSE(homeIsHeld()) << "the launch's clean-up must not take another camera's files for left over";
  ASSERT_EQ(log.lines().size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_EQ(log.lines()[0], hold.message);
  EXPECT_NE(hold.message.find("The home " + test::homePath() + " cannot be locked (No locks available): a second "
                              "camera started on this home is not kept out"),
            std::string::npos)
      << hold.message;
}

}  // namespace
}  // namespace tessera::system
