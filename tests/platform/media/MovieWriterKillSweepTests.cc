// The movie writer killed at each of its durable steps, from the reservation
// of its temporary through every fragment and the finish to the movie's
// name: after every kill one file holds the movie recorded up to the last
// whole fragment (never two, which a next launch would save twice), and a
// kept temporary is made whole by finishInterruptedMovie.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/foundation/FileManager.h"
#include "platform/media/AssetWriter.h"
#include "platform/media/MovieRepair.h"
#include "tests/common/ChildRun.h"
#include "tests/common/KillSweep.h"
#include "tests/common/TestHome.h"
#include "tests/platform/media/TestMovies.h"

namespace tessera::media {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSweepHomeVariable = "MOVIE_WRITER_SWEEP_HOME";
// 2.5 s at 30 frames a second with sound: two whole fragments of a second
// and the rest in the last.
constexpr test::TestMovie kSweptMovie{.frames = 75, .audio = true};
constexpr int kSweptFragmentFrames = 30;

std::string sweptFolderIn(const std::string& home) { return home + "/sweep"; }

TEST(MovieWriterKillChild, DISABLED_Record) {
  const std::string home = test::enterParentHome(kSweepHomeVariable);
  ASSERT_FALSE(home.empty());
  const std::string folder = sweptFolderIn(home);
  test::serveKilledLaunches([&] {
    test::installKillPoints(
        {.counts = [folder](std::string_view path) { return path.starts_with(folder); }, .sqlite = false});
    std::string failure;
    EXPECT_TRUE(test::writeTestMovie(folder + "/Movie.m4v", kSweptMovie, &failure)) << failure;
  });
}

TEST(MovieWriterKillSweepTest, AKillAtEachStepLeavesOneFileHoldingTheMovieUpToItsLastWholeFragment) {
  const std::string folder = sweptFolderIn(test::homePath());
  int held = 0;  // frames the previous kill left
  int sawTemporaryMovie = 0;
  test::KillSweep sweep;
  sweep.name = "the movie writer";
  sweep.prepare = [&] {
    fs::remove_all(folder);
    fs::create_directories(folder);
  };
  test::KilledLaunchServer launches("MovieWriterKillChild.DISABLED_Record",
                                    {std::string(kSweepHomeVariable) + "=" + test::homePath()});
  sweep.killedLaunch = [&](int, const std::vector<std::string>& environment) {
    return launches.launch(environment);
  };
  sweep.check = [&](int n) {
    const std::string context = "killed at step " + std::to_string(n);
    std::vector<std::string> movies;
    int frames = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      const MovieCheck check = checkMovieFile(entry.path().string());
      if (!check.isMovie) {
        // A scratch file cut short, or a temporary with no whole fragment.
        EXPECT_TRUE(!foundation::atomicWriteTargetName(name).empty() ||
                    isAssetWriterTemporaryFileName(name, "Movie.m4v"))
            << context << ": " << name << " " << check.why;
        continue;
      }
      // A scratch file whole but not yet named is the fragmented file's
      // copy, which still holds the movie itself.
      if (!foundation::atomicWriteTargetName(name).empty()) continue;
      movies.push_back(name);
      frames = check.videoFrames;
      if (name != "Movie.m4v") {
        ++sawTemporaryMovie;
        foundation::FileManager plain;
        const std::string repaired = folder + "-repaired.m4v";
        const MovieRepair repair = finishInterruptedMovie(plain, entry.path().string(), repaired);
        EXPECT_TRUE(repair.holdsMovie) << context << ": " << repair.why;
        EXPECT_EQ(checkMovieFile(repaired).videoFrames, frames) << context;
        fs::remove(repaired);
      }
    }
    ASSERT_LE(movies.size(), 1u) << context << ": two files hold the movie";
    EXPECT_GE(frames, held) << context << ": a later kill kept less";
    EXPECT_EQ(frames % kSweptFragmentFrames == 0 || frames == kSweptMovie.frames, true) << context << ": " << frames;
    held = frames;
  };
  const test::KillSweepFigures figures = test::runKillSweep(sweep);
  // The reservation, three fragments (a piece and a sync each, the header
  // with the first), the finish's copy (made, a piece, synced) and the two
  // names.
  EXPECT_GE(figures.steps, 1 + 3 * 2 + 3 + 2);
  EXPECT_EQ(held, kSweptMovie.frames) << "the full run left the whole movie";
  EXPECT_GE(sawTemporaryMovie, 3) << "no kill landed between two fragments";
}

}  // namespace
}  // namespace tessera::media
