// A camera killed with SIGKILL while recording, and again while saving the
// movie into the library, leaves hidden files behind; the next launch
// finishes the killed recording from its complete fragments and the staged
// movie into the library, says so, and keeps whatever else it finds there.
//
// The killed processes are this test program itself, started again to run
// one of the DISABLED_ helpers below in the parent's home folder.
#include "app/LaunchCleanup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/CameraWrapper.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Sandbox.h"
#include "tests/app/RecordedFrames.h"
#include "tests/common/Bytes.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"
#include "tests/platform/media/MovieProbe.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCleanupChildHomeVariable = "TESSERA_LAUNCH_CHILD_HOME";

// Moves the helper into the parent's home: its own fresh one is dropped.
void enterParentHome() {
  const std::string home = test::enterParentHome(kCleanupChildHomeVariable);
  ASSERT_FALSE(home.empty());
  dispatch::RunLoop::markMainThread();
  photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Authorized);
}

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

// Starts a recording and returns once its movie holds a picture: then the
// recording has its unfinished file, and a stop has a movie to save. A
// loaded machine may take long to get there; the parent's deadline for the
// helper's line bounds the wait, not one of the helper's own.
std::shared_ptr<CameraWrapper> recordAPicture() {
  auto camera = CameraWrapper::create();
  camera->startVideo();
  auto writer = camera->movieWriter();
  dispatch::RunLoop::runUntil([&] { return writer->writtenVideoFrames() > 0; }, dispatch::kForever);
  return camera;
}

// Records until a few fragments of the movie are on the disk.
TEST(LaunchCleanupChild, DISABLED_RecordUntilKilled) {
  enterParentHome();
  auto camera = recordAPicture();
  auto writer = camera->movieWriter();
  dispatch::RunLoop::runUntil([&] { return writer->recordedDuration().seconds() >= 2.5; }, dispatch::kForever);
  say("recording");
  ::pause();
}

// The real file manager, except that it stops for good when the library
// gives a staged file its name: the process is killed there, mid-save.
class StallingFileManager : public foundation::FileManager {
 public:
  bool moveItem(const std::string& from, const std::string& to, foundation::Error* error) override {
    if (fs::path(from).filename().string().rfind(".incoming-", 0) == 0) {
      say("staged");
      ::pause();
    }
    return foundation::FileManager::moveItem(from, to, error);
  }
};

TEST(LaunchCleanupChild, DISABLED_SaveUntilKilled) {
  enterParentHome();
  auto camera = recordAPicture();
  foundation::FileManager::setDefaultManagerForTesting(std::make_shared<StallingFileManager>());
  camera->stopVideoWithCompletionBlock([](auto, auto) { say("saved without stopping"); });
  dispatch::RunLoop::runUntil([] { return false; }, test::kWaitDeadlineSeconds);
}

TEST(LaunchCleanupChild, DISABLED_Launch) {
  enterParentHome();
  ASSERT_EQ(system::holdHome().hold, system::HomeHold::kHeld);
  bool done = false;
  cleanUpAfterEarlierRuns(foundation::Date::now(), [&] { done = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return done; }, test::kWaitDeadlineSeconds));
}

std::set<std::string> entries(const std::string& folder) {
  std::set<std::string> names;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(folder, ignored)) names.insert(entry.path().filename().string());
  return names;
}

std::set<std::string> hidden(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& name : entries(folder)) {
    if (name[0] == '.') names.insert(name);
  }
  return names;
}

class KilledRunTest : public testing::Test {
 protected:
  // Runs the helper in a new process of this program (ending the one
  // before); its standard output is readable through waitForLine().
  void spawnHelper(const std::string& name) {
    child_.reset();
    child_.emplace(test::ChildRun::test("LaunchCleanupChild." + name,
                                        {std::string(kCleanupChildHomeVariable) + "=" + test::homePath()},
                                        {.leakCheck = false}));
    ASSERT_TRUE(child_->started());
  }

  // Reads the helper's output until a line equal to `line` (true) or its end.
  bool waitForLine(const std::string& line) { return child_->waitForLine(line); }

  void killHelper() { EXPECT_TRUE(child_->kill()); }

  int waitForHelper() { return child_->wait(3 * test::kWaitDeadline); }

  std::optional<test::ChildRun> child_;
};

// The number of times `text` is in `output`.
size_t countOf(const std::string& output, const std::string& text) {
  size_t count = 0;
  for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++count;
  return count;
}

TEST_F(KilledRunTest, TheNextLaunchFinishesAKilledRecordingAndTheStagedMovieAndKeepsWhatIsNotOurs) {
  const std::string documents = system::documentsDirectory();
  const std::string library = photos::PhotoLibrary::libraryDirectory();

  spawnHelper("DISABLED_RecordUntilKilled");
  ASSERT_TRUE(waitForLine("recording")) << "the first camera never recorded";
  killHelper();
  const auto recordingLeft = hidden(documents);
  ASSERT_EQ(recordingLeft.size(), 1u) << "the recording's unfinished file";
  const std::string killed = *recordingLeft.begin();
  EXPECT_EQ(killed.rfind(".Movie.m4v.", 0), 0u);
  const int framesKept = test::recordedFramesIn(documents + "/" + killed);
  EXPECT_GT(framesKept, 0) << "the killed recording held no complete fragment";

  spawnHelper("DISABLED_SaveUntilKilled");
  ASSERT_TRUE(waitForLine("staged")) << "the second camera never staged its movie";
  killHelper();
  const auto saveLeft = hidden(library);
  ASSERT_EQ(saveLeft.size(), 1u) << "the staged movie";
  EXPECT_EQ(saveLeft.begin()->rfind(".incoming-", 0), 0u);
  ASSERT_TRUE(fs::exists(documents + "/Movie.m4v")) << "the second recording was complete";

  // What is not a movie under the writer's and the kept clips' names, and
  // names only near them, which are not ours.
  struct Planted {
    std::string name;
    bool ours;  // moved aside as holding no movie; otherwise kept as it is
    mode_t mode = 0600;
  };
  const Planted planted[] = {
      {".Movie.m4v.Zz09aB", true},
      {".Unsaved-B0FEB07B-3E61-4A7D-BABF-C44A9E719464.m4v", true, 0644},
      {".Movie.m4v.backup", false, 0644},          // the owner's, as the writer never makes it
      {".Unsaved-notes.m4v", false, 0644},
      {".Unsaved-b0feb07b-3e61-4a7d-babf-c44a9e719464.m4v", false, 0644},  // the camera's ids are upper-case
  };
  const auto earlier = foundation::Date::now().addingTimeInterval(-60);
  for (const Planted& file : planted) {
    const std::string path = documents + "/" + file.name;
    std::ofstream(path, std::ios::binary) << "the bytes of " << file.name;
    ASSERT_EQ(::chmod(path.c_str(), file.mode), 0);
    foundation::FileManager::defaultManager()->setModificationDate(path, earlier);
  }

  spawnHelper("DISABLED_Launch");
  ASSERT_EQ(waitForHelper(), 0) << "the launch failed";
  const std::string told = child_->errorOutput();
  // One line for the killed recording, with its length and where it is now;
  // the second camera's clip was finished from its staged file, and its
  // kept name, found in the library, says nothing.
  EXPECT_EQ(countOf(told, "Saved "), 1u) << told;
  const size_t saved = told.find("Saved ");
  ASSERT_NE(saved, std::string::npos) << told;
  const std::string line = told.substr(saved, told.find('\n', saved) - saved);
  EXPECT_NE(line.find(" s of the recording an earlier run left: " + library + "/Tessera_000"), std::string::npos)
      << line;
  EXPECT_EQ(countOf(told, "Finished a save cut short by an earlier run: "), 1u) << told;
  for (const Planted& file : planted) {
    EXPECT_EQ(countOf(told, documents + "/" + file.name + ", which an earlier run left, holds no movie"),
              file.ours ? 1u : 0u)
        << file.name << "\n" << told;
  }

  // Two clips, whole: the killed one with every frame of its complete
  // fragments.
  EXPECT_EQ(hidden(library), std::set<std::string>{});
  ASSERT_EQ(entries(library), (std::set<std::string>{"Tessera_0001.m4v", "Tessera_0002.m4v"}));
  int mostFrames = 0;
  for (const std::string& name : entries(library)) {
    const std::string clip = library + "/" + name;
    const auto facts = test::probeMovie(clip);
    ASSERT_TRUE(facts.opened) << clip;
    ASSERT_NE(facts.stream(AVMEDIA_TYPE_VIDEO), nullptr) << clip;
    mostFrames = std::max(mostFrames, static_cast<int>(facts.stream(AVMEDIA_TYPE_VIDEO)->ptsSeconds.size()));
    struct stat info {};
    ASSERT_EQ(::stat(clip.c_str(), &info), 0);
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask) << "the library's file mode";
  }
  EXPECT_GE(mostFrames, framesKept) << "the killed recording's complete fragments";
  std::set<std::string> left;
  for (const Planted& file : planted) {
    left.insert(file.ours ? file.name + ".moved-aside-1" : file.name);
    if (!file.ours) EXPECT_EQ(test::fileText(documents + "/" + file.name), "the bytes of " + file.name);
  }
  EXPECT_EQ(hidden(documents), left);
}

// The owner's files named like the temporaries of the camera's writes are
// kept byte for byte: a name off the exact shape of a name written there,
// a temporary of the exact shape that holds something else (not a PNG where
// the screenshot is written, not a binary property list where the
// preferences are), one with a second name. What a killed write left is
// removed, each removal in a line with its path and size, and each file
// kept for its content is said.
TEST_F(KilledRunTest, TheOwnersFilesNamedLikeTemporariesAreKeptAndEachRemovalIsNamed) {
  const std::string documents = system::documentsDirectory();
  const std::string preferences = system::preferencesDirectory();
  const std::string library = photos::PhotoLibrary::libraryDirectory();
  const std::string notes = "the owner's notes, not to be lost";
  const std::vector<std::string> owners = {
      documents + "/..Movie.m4v.abc.tmp-xyzxyz",
      documents + "/.Screenshot.png.tmp-abcdef",
      documents + "/.notes.txt.tmp-Ab12Cd",
      preferences + "/.org.tessera.camera.plist.tmp-ABCDEF",
      library + "/..incoming-x.jpg.tmp-abcdef",
  };
  for (const std::string& path : owners) test::plantFile(path, notes);
  test::plantFile(documents + "/notes.txt", notes);
  const std::string linked = preferences + "/.org.tessera.camera.plist.tmp-Hh22Ll";
  fs::create_hard_link(documents + "/notes.txt", linked);
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "cut short";
  const std::string plist = "bplist00cut short";
  const std::string screenshotLeft = documents + "/.Screenshot.png.tmp-Zz98Yx";
  const std::string preferencesLeft = preferences + "/.org.tessera.camera.plist.tmp-Qq11Rr";
  test::plantFile(screenshotLeft, png);
  test::plantFile(preferencesLeft, plist);

  spawnHelper("DISABLED_Launch");
  ASSERT_EQ(waitForHelper(), 0) << "the launch failed";
  const std::string said = child_->errorOutput();
  for (const std::string& path : owners) EXPECT_EQ(test::fileText(path), notes) << path;
  EXPECT_EQ(test::fileText(linked), notes);
  EXPECT_EQ(fs::hard_link_count(documents + "/notes.txt"), 2u);
  EXPECT_FALSE(fs::exists(screenshotLeft));
  EXPECT_FALSE(fs::exists(preferencesLeft));
  for (const auto& [path, size] : {std::pair{screenshotLeft, png.size()}, std::pair{preferencesLeft, plist.size()}}) {
    EXPECT_NE(said.find("Removed an unfinished file left by an earlier run: " + path + " (" + std::to_string(size) +
                        " bytes)"),
              std::string::npos)
        << said;
  }
  for (const std::string& kept : {documents + "/.Screenshot.png.tmp-abcdef", linked,
                                  preferences + "/.org.tessera.camera.plist.tmp-ABCDEF"}) {
    EXPECT_NE(said.find("Kept " + kept + ", named like an unfinished file"), std::string::npos) << said;
  }
  EXPECT_EQ(said.find("Removed 1"), std::string::npos) << "a count names no file: " << said;
}

}  // namespace
}  // namespace tessera
