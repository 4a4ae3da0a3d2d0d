// A finished clip reaches the photo library exactly once whatever cuts its
// save short: a kill at each durable step of the save, a quit that ran out
// of time before the library took it, a full disk followed by a new
// recording. The next launch finishes what was cut off.
//
// The cameras are this test program itself, started again to run one of the
// DISABLED_ helpers below in the parent's home folder.
#include "app/UnsavedClips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/CameraWrapper.h"
#include "app/LaunchCleanup.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Sandbox.h"
#include "tests/common/ChildRun.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/KillSweep.h"
#include "tests/common/TestHome.h"
#include "tests/common/Wait.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHomeVariable = "TESSERA_UNSAVED_CLIP_HOME";
constexpr const char* kCaseVariable = "TESSERA_UNSAVED_CLIP_CASE";

void say(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(STDOUT_FILENO, text.data(), text.size());
}

void enterParentHome() {
  ASSERT_FALSE(test::enterParentHome(kHomeVariable).empty());
  dispatch::RunLoop::markMainThread();
  photos::PhotoLibrary::setAuthorizationStatus(photos::AuthorizationStatus::Authorized);
}

// Records until the movie holds some pictures, stops, and waits for the
// save's answer; whether it landed.
bool recordAndSave(CameraWrapper& camera) {
  camera.startVideo();
  auto writer = camera.movieWriter();
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return writer->writtenVideoFrames() >= 3; },
                                          test::kWaitDeadlineSeconds))
      << "the recording took no pictures";
  bool answered = false, saved = false;
  camera.stopVideoWithCompletionBlock([&](const std::optional<foundation::Url>& url, const auto&) {
    answered = true;
    saved = url.has_value();
  });
  EXPECT_TRUE(dispatch::RunLoop::runUntil([&] { return answered; }, test::kWaitDeadlineSeconds))
      << "the save never answered";
  return saved;
}

// One camera run, killed by the sweep at one of its save's steps. Only the
// save's steps count: the clip kept apart and the library's files.
TEST(UnsavedClipChild, DISABLED_RecordAndSave) {
  test::installKillPoints({.counts = [](std::string_view path) {
                             return path.find("/Pictures/Tessera") != std::string_view::npos ||
                                    path.find("/.Unsaved-") != std::string_view::npos;
                           },
                           .sqlite = false});
  enterParentHome();
  auto camera = CameraWrapper::create();
  const char* how = std::getenv(kCaseVariable);
  const std::string cut = how ? how : "";
  if (cut == "quit") {
    // The quit's time ran out before the library began to take the movie.
    camera->startVideo();
    auto writer = camera->movieWriter();
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return writer->writtenVideoFrames() >= 3; },
                                            test::kWaitDeadlineSeconds));
    bool answered = false;
    camera->stopVideoWithCompletionBlock([&](const auto&, const auto&) { answered = true; });
    camera->abandonLibrarySave();
    ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return answered; }, test::kWaitDeadlineSeconds));
    std::_Exit(1);  // as the quit's bound ends the process
  }
  if (cut == "full" || cut == "full, no second name") {
    // The disk is full as the library copies the movie: a part of it stays
    // behind. The next recording then replaces the movie in Documents.
    // Without a second name (a file system without links, no room for a
    // copy) the movie is set aside first.
    {
      using Method = test::FaultyFileManager::Method;
      test::FaultyFileManagerScope files({{.method = Method::kCopyItem,
                                           .pathContains = "/Pictures/Tessera",
                                           .partialCopy = std::string("part of a movie")}});
      if (cut != "full") {
        files->addFault({.method = Method::kLinkItem, .posixError = EPERM});
        files->addFault({.method = Method::kCopyItem, .pathContains = "/.Unsaved-"});
      }
      EXPECT_FALSE(recordAndSave(*camera));
    }
    EXPECT_TRUE(recordAndSave(*camera));
    say("two recordings");
    return;
  }
  EXPECT_TRUE(recordAndSave(*camera));
}

TEST(UnsavedClipChild, DISABLED_Launch) {
  enterParentHome();
  ASSERT_EQ(system::holdHome().hold, system::HomeHold::kHeld);
  bool done = false;
  cleanUpAfterEarlierRuns(foundation::Date::now(), [&] { done = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return done; }, test::kWaitDeadlineSeconds));
}

std::string contentOf(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class UnsavedClipTest : public testing::Test {
 protected:
  std::string documents = system::documentsDirectory();
  std::string library = photos::PhotoLibrary::libraryDirectory();

  test::ChildRun run(const std::string& helper, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> all = environment;
    all.push_back(std::string(kHomeVariable) + "=" + test::homePath());
    return test::ChildRun::test("UnsavedClipChild." + helper, all, {.leakCheck = false});
  }

  // What the runs left is put aside (never removed), so each starts anew.
  void putAside() {
    static int round = 0;
    const fs::path aside = fs::path(test::homePath()) / "aside" / std::to_string(++round);
    fs::create_directories(aside);
    for (const std::string& folder : {documents, library}) {
      if (fs::exists(folder)) fs::rename(folder, aside / fs::path(folder).filename());
    }
    fs::create_directories(documents);
  }

  // Each clip's bytes are in the library exactly once, and nothing else is:
  // no second copy, no hidden part, no clip still kept apart.
  void expectTheLibraryHoldsEachOnce(const std::vector<std::string>& clips, const std::string& context) {
    std::vector<std::string> saved;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(library, ignored)) {
      const std::string name = entry.path().filename().string();
      EXPECT_NE(name[0], '.') << context << ": left in the library: " << name;
      if (name[0] != '.') saved.push_back(contentOf(entry.path()));
    }
    EXPECT_EQ(saved.size(), clips.size()) << context << ": movies in the library";
    for (size_t i = 0; i < clips.size(); ++i) {
      EXPECT_EQ(std::count(saved.begin(), saved.end(), clips[i]), 1) << context << ": clip " << i;
    }
    for (const auto& entry : fs::directory_iterator(documents, ignored)) {
      EXPECT_FALSE(isUnsavedClipName(entry.path().filename().string()))
          << context << ": still kept apart: " << entry.path();
    }
  }

  void launch(const std::string& context) {
    test::ChildRun next = run("DISABLED_Launch");
    EXPECT_EQ(next.wait(), 0) << context << ": the next launch failed\n" << next.errorOutput();
  }
};

TEST_F(UnsavedClipTest, AKillAtEachStepOfTheSaveLeavesTheClipInTheLibraryOnceAfterTheNextLaunch) {
  std::string killedAt;
  test::KillSweep sweep;
  sweep.name = "the save of a clip";
  sweep.minSteps = 4;  // kept apart, copied (written, named), placed, forgotten
  sweep.prepare = [&] { putAside(); };
  sweep.killedLaunch = [&](int, const std::vector<std::string>& environment) {
    test::ChildRun child = run("DISABLED_RecordAndSave", environment);
    child.wait(3 * test::kWaitDeadline);
    EXPECT_TRUE(child.outcome().signal == SIGKILL || child.outcome().exitStatus == 0) << child.errorOutput();
    return child.outcome().signal == SIGKILL;
  };
  sweep.check = [&](int n) {
    const std::string context = "killed at step " + std::to_string(n);
    const std::string movie = documents + "/Movie.m4v";
    ASSERT_TRUE(fs::exists(movie)) << context << ": the recording was not finished";
    const std::string clip = contentOf(movie);
    launch(context);
    expectTheLibraryHoldsEachOnce({clip}, context);
  };
  const test::KillSweepFigures figures = test::runKillSweep(sweep);
  EXPECT_GE(figures.runs, 4);
}

TEST_F(UnsavedClipTest, ASaveCutByTheQuitOrAFullDiskIsFinishedByTheNextLaunch) {
  {
    SCOPED_TRACE("the quit's time ran out");
    putAside();
    test::ChildRun camera = run("DISABLED_RecordAndSave", {std::string(kCaseVariable) + "=quit"});
    ASSERT_EQ(camera.wait(3 * test::kWaitDeadline), 1) << camera.errorOutput();
    const std::string clip = contentOf(documents + "/Movie.m4v");
    launch("after the quit");
    expectTheLibraryHoldsEachOnce({clip}, "after the quit");
    // A launch more changes nothing.
    launch("the launch after");
    expectTheLibraryHoldsEachOnce({clip}, "the launch after");
  }
  for (const std::string full : {"full", "full, no second name"}) {
    SCOPED_TRACE("a full disk, then a new recording: " + full);
    putAside();
    test::ChildRun camera = run("DISABLED_RecordAndSave", {std::string(kCaseVariable) + "=" + full});
    ASSERT_TRUE(camera.waitForLine("two recordings")) << camera.errorOutput();
    ASSERT_EQ(camera.wait(3 * test::kWaitDeadline), 0) << camera.errorOutput();
    EXPECT_NE(camera.errorOutput().find("The last recording is not in the photo library: it is kept in "),
              std::string::npos)
        << camera.errorOutput();
    // The first clip is no longer in Documents/Movie.m4v: it is what the
    // kept name holds.
    std::vector<std::string> clips;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(documents, ignored)) {
      if (isUnsavedClipName(entry.path().filename().string())) clips.push_back(contentOf(entry.path()));
    }
    ASSERT_EQ(clips.size(), 1u) << "the first clip is kept apart";
    clips.push_back(contentOf(documents + "/Movie.m4v"));
    ASSERT_NE(clips[0], clips[1]);
    launch("after the full disk");
    expectTheLibraryHoldsEachOnce(clips, "after the full disk");
  }
}

}  // namespace
}  // namespace tessera
