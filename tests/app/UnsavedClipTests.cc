// A clip reaches the photo library exactly once whatever cuts its life
// short: a kill at each durable step from the writer's first fragment to the
// removal of its kept name, a quit that ran out of time before the library
// took it, a full disk followed by a new recording, a disk where the clip
// could have no second name. The next launch finishes what was cut off.
//
// The cameras are this test program itself, started again to run one of the
// DISABLED_ helpers below in the parent's home folder.
#include "app/UnsavedClips.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/CameraWrapper.h"
#include "app/LaunchCleanup.h"
#include "imaging/pipeline/PXImageMovieWriter.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "platform/foundation/StatePlace.h"
#include "platform/media/AssetWriter.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/system/HomeLock.h"
#include "platform/system/Sandbox.h"
#include "tests/app/RecordedFrames.h"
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

// The writer's temporary synced so far: once for each fragment.
std::atomic<int> gTemporarySyncs{0};

// Records until the movie holds some pictures (and, with `fragments`, until
// that many fragments are on the disk), stops, and waits for the save's
// answer; whether it landed.
bool recordAndSave(CameraWrapper& camera, int fragments = 0) {
  const int syncsBefore = gTemporarySyncs.load();
  camera.startVideo();
  auto writer = camera.movieWriter();
  EXPECT_TRUE(dispatch::RunLoop::runUntil(
      [&] {
        return writer->writtenVideoFrames() >= 3 &&
               (fragments == 0 || gTemporarySyncs.load() - syncsBefore >= fragments);
      },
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

// One camera run (kCaseVariable says which), killed by the sweep at one of
// its clip's steps: every step in Documents (the writer's temporary, its
// fragments, the finish, the second name, the movie's name, the kept name's
// removal) and in the library (the copy, its name).
void recordAndSaveLaunch() {
  // The finish writes its scratch file in as many pieces as the clip has
  // samples, which differs from launch to launch: its first piece stands
  // for the rest (the scratch holds no movie until it takes the
  // temporary's name, and a launch removes it whatever it holds), so that
  // every launch takes the same steps.
  std::set<std::string> scratchWritten;
  const auto countsStep = [&](std::string_view kind, std::string_view path) {
    const std::string name = fs::path(path).filename().string();
    if (kind == "sync" && media::isAssetWriterTemporaryFileName(name)) ++gTemporarySyncs;
    const bool scratch = media::isAssetWriterTemporaryFileName(foundation::atomicWriteTargetName(name));
    return kind != "piece" || !scratch || scratchWritten.insert(std::string(path)).second;
  };
  test::installKillPoints({.counts = [](std::string_view path) {
                             return path.find("/Pictures/Tessera") != std::string_view::npos ||
                                    path.find("/Documents/") != std::string_view::npos;
                           },
                           .countsStep = countsStep,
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
  if (cut == "no second name, full") {
    // Neither a link nor a copy for the second name, and the library's copy
    // fails: "Movie.m4v" is the clip's only copy when this run ends.
    using Method = test::FaultyFileManager::Method;
    test::FaultyFileManagerScope files({{.method = Method::kCopyItem, .pathContains = "/Pictures/Tessera"},
                                        {.method = Method::kLinkItem, .posixError = EPERM},
                                        {.method = Method::kCopyItem, .pathContains = "/.Unsaved-"}});
    EXPECT_FALSE(recordAndSave(*camera));
    return;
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
  // A whole fragment while it records, and the rest of the clip in the
  // finish's.
  EXPECT_TRUE(recordAndSave(*camera, 1));
}

// The next launch's clean-up, to its end.
void cleanUpLaunch() {
  enterParentHome();
  ASSERT_EQ(system::holdHome().hold, system::HomeHold::kHeld);
  bool done = false;
  cleanUpAfterEarlierRuns(foundation::Date::now(), [&] { done = true; });
  ASSERT_TRUE(dispatch::RunLoop::runUntil([&] { return done; }, test::kWaitDeadlineSeconds));
}

TEST(UnsavedClipChild, DISABLED_RecordAndSave) { recordAndSaveLaunch(); }

TEST(UnsavedClipChild, DISABLED_Launch) { cleanUpLaunch(); }

// The sweep's launches, each forked from one started program: a camera's
// run, or (kCaseVariable "launch") the next launch.
TEST(UnsavedClipChild, DISABLED_Launches) {
  test::serveKilledLaunches([] {
    const char* how = std::getenv(kCaseVariable);
    if (how && std::string(how) == "launch") return cleanUpLaunch();
    recordAndSaveLaunch();
  });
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

// The most pictures of the recording the files it left hold for certain:
// the writer's temporary (its complete fragments), the kept clip, the movie,
// the library's staged copy and its assets.
int framesOnDisk(const std::string& documents, const std::string& library) {
  int most = 0;
  for (const std::string& folder : {documents, library}) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
      const std::string name = entry.path().filename().string();
      const bool clip = name == "Movie.m4v" || isUnsavedClipName(name) ||
                        media::isAssetWriterTemporaryFileName(name) || name.rfind(".incoming-", 0) == 0 ||
                        name.rfind("Tessera_", 0) == 0;
      if (clip) most = std::max(most, test::recordedFramesIn(entry.path().string()));
    }
  }
  return most;
}

// The sweep in two shards, each its own test, so that CTest runs them side by
// side: each kills at every other step of the clip's life.
class ClipLifeKillSweepTest : public UnsavedClipTest, public testing::WithParamInterface<int> {};
constexpr int kClipLifeShards = 2;
constexpr const char* kClipLifeSweepName = "the life of a clip";

TEST_P(ClipLifeKillSweepTest, AKillAtEachStepOfTheClipsLifeLeavesItInTheLibraryOnceWithEveryWholeFragment) {
  test::KillSweep sweep;
  sweep.name = kClipLifeSweepName;
  sweep.stride = kClipLifeShards;
  sweep.first = GetParam() + 1;
  // the temporary, its fragments, the finish, the second name, the rename,
  // the library's copy and its name, the second name's removal
  sweep.minSteps = 8;
  sweep.prepare = [&] { putAside(); };
  test::KilledLaunchServer launches("UnsavedClipChild.DISABLED_Launches",
                                    {std::string(kHomeVariable) + "=" + test::homePath()});
  sweep.killedLaunch = [&](int, const std::vector<std::string>& environment) {
    return launches.launch(environment);
  };
  sweep.check = [&](int n) {
    const std::string context = "killed at step " + std::to_string(n);
    // What the kill left holds for certain: every frame of it must reach
    // the library. Before the first whole fragment nothing is certain: the
    // clip may be lost (at most its first second).
    const int frames = framesOnDisk(documents, library);
    EXPECT_FALSE(launches.launch({std::string(kCaseVariable) + "=launch"})) << context << ": the next launch";
    std::vector<std::string> clips;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(library, ignored)) {
      const std::string name = entry.path().filename().string();
      EXPECT_NE(name[0], '.') << context << ": left in the library: " << name;
      if (name[0] != '.') clips.push_back(entry.path().string());
    }
    if (frames > 0 || !clips.empty()) {
      ASSERT_EQ(clips.size(), 1u) << context << ": " << frames << " frames were on the disk; the library holds "
                                  << testing::PrintToString(clips);
      const auto facts = test::probeMovie(clips[0]);
      const auto* video = facts.opened ? facts.stream(AVMEDIA_TYPE_VIDEO) : nullptr;
      ASSERT_NE(video, nullptr) << context << ": the library's clip is no movie";
      EXPECT_GE(static_cast<int>(video->ptsSeconds.size()), frames) << context << ": frames lost";
    }
    for (const auto& entry : fs::directory_iterator(documents, ignored)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(isUnsavedClipName(name)) << context << ": still kept apart: " << name;
      EXPECT_FALSE(media::isAssetWriterTemporaryFileName(name)) << context << ": still unfinished: " << name;
      // Nothing hidden is left (a finish's scratch file included), but a
      // temporary that held no whole fragment, moved aside.
      if (name[0] == '.') {
        EXPECT_TRUE(foundation::parseMovedAsidePath(name) && frames == 0) << context << ": left: " << name;
      }
    }
  };
  const test::KillSweepFigures figures = test::runKillSweep(sweep);
  EXPECT_GE(figures.runs, 4);
}

INSTANTIATE_TEST_SUITE_P(Shards, ClipLifeKillSweepTest, testing::Range(0, kClipLifeShards));

// Each launch stops its recording once two fragments are on the disk, so
// each full run takes the same steps, and the shards together walk each.
TEST(ClipLifeKillSweepTest, TheShardsWalkedEveryStepOfTheLongestRun) {
  test::expectShardsWalkedEveryStep(kClipLifeSweepName, kClipLifeShards);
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
    EXPECT_EQ(camera.errorOutput().find("The last recording is not known to be in the photo library: it is kept in ") ==
                  std::string::npos,
              full == "full")
        << "the clip with a second name is not set aside again\n" << camera.errorOutput();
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
  {
    SCOPED_TRACE("no second name and a full disk: the movie is the clip's only copy");
    putAside();
    test::ChildRun camera = run("DISABLED_RecordAndSave", {std::string(kCaseVariable) + "=no second name, full"});
    ASSERT_EQ(camera.wait(3 * test::kWaitDeadline), 0) << camera.errorOutput();
    const std::string clip = contentOf(documents + "/Movie.m4v");
    test::ChildRun next = run("DISABLED_Launch");
    EXPECT_EQ(next.wait(), 0) << next.errorOutput();
    EXPECT_NE(next.errorOutput().find("s of the last recording, which an earlier run left only in " + documents +
                                      "/Movie.m4v: "),
              std::string::npos)
        << next.errorOutput();
    expectTheLibraryHoldsEachOnce({clip}, "after the launch");
    // The launch after finds it there, and says nothing of it.
    test::ChildRun after = run("DISABLED_Launch");
    EXPECT_EQ(after.wait(), 0) << after.errorOutput();
    EXPECT_EQ(after.errorOutput().find("Saved "), std::string::npos) << after.errorOutput();
    expectTheLibraryHoldsEachOnce({clip}, "the launch after");
  }
}

// Exactly the kept names the camera makes: ".Unsaved-", an upper-case UUID,
// ".m4v".
TEST(UnsavedClipNameTest, OnlyTheShapeTheCameraMakesIsAKeptClip) {
  const std::string id = "B0FEB07B-3E61-4A7D-BABF-C44A9E719464";
  const struct {
    std::string name;
    bool kept;
  } cases[] = {
      {".Unsaved-" + id + ".m4v", true},
      {fs::path(newKeptPathFor("/home/Documents/Movie.m4v")).filename().string(), true},
      {".Unsaved-notes.m4v", false},
      {".Unsaved-" + id + ".mov", false},
      {".Unsaved-" + id + ".m4v.moved-aside-1", false},
      {".Unsaved-" + id + "0.m4v", false},
      {".Unsaved-" + id.substr(1) + ".m4v", false},
      {".Unsaved-b0feb07b-3e61-4a7d-babf-c44a9e719464.m4v", false},
      {".Unsaved-B0FEB07B_3E61-4A7D-BABF-C44A9E719464.m4v", false},
      {"Unsaved-" + id + ".m4v", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUnsavedClipName(c.name), c.kept) << c.name;
}

}  // namespace
}  // namespace tessera
