// The kill sweep the stores' crash tests stand on: a sweep that skipped the
// moment between an atomic write's temporary file and its rename, or counted
// a database write it had not made, would prove nothing about those stores.
// Its launches are forks of a launch server, so the server is held too.
#include "tests/common/KillSweep.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/foundation/FileManager.h"
#include "platform/foundation/OwnFiles.h"
#include "tests/common/TestHome.h"

namespace tessera::test {
namespace {

using foundation::FileManager;

constexpr const char* kHomeVariable = "KILL_SWEEP_TEST_HOME";
constexpr int kFiles = 3;
constexpr int kRows = 2;

std::string folderIn(const std::string& home) { return home + "/kill-files"; }

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What a launch killed at any step may have left: whole files f0..f(j-1)
// (a temporary file of the next beside them), then, once all are written, a
// copy of their folder holding whole files f0..f(c-1), then, once that is
// whole, rows 0..(k-1) of the database, each committed alone. Answers ""
// when the folder holds that, else what is wrong; *sawTemporary tells
// whether a temporary file was left (a kill between an atomic write's two
// steps), *sawPartialCopy whether a copy was cut between its entries.
std::string unsound(const std::string& folder, bool* sawTemporary, bool* sawPartialCopy) {
  if (!std::filesystem::exists(folder)) return "";
  int files = 0;
  for (int i = 0; i < kFiles; ++i) {
    std::filesystem::path path = folder + "/a/f" + std::to_string(i);
    if (!std::filesystem::exists(path)) break;
    if (readFile(path) != "content " + std::to_string(i)) return "f" + std::to_string(i) + " is not whole";
    ++files;
  }
  if (std::filesystem::exists(folder + "/a")) {
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/a")) {
      const std::string name = entry.path().filename().string();
      if (!foundation::atomicWriteTargetName(name).empty()) {
        *sawTemporary = true;
      } else if (name.size() != 2 || name[0] != 'f' || name[1] - '0' >= files) {
        return "f" + std::to_string(files) + " is missing, yet " + name + " is there";
      }
    }
  }
  int copies = 0;
  if (std::filesystem::exists(folder + "/b")) {
    if (files != kFiles) return "the folder was copied before every file was written";
    for (const auto& entry : std::filesystem::directory_iterator(folder + "/b")) {
      const std::string name = entry.path().filename().string();
      if (name.size() != 2 || name[0] != 'f' || readFile(entry.path()) != "content " + name.substr(1)) {
        return "the copy holds " + name + ", not a whole file of the folder";
      }
      copies = std::max(copies, name[1] - '0' + 1);
    }
    if (copies != static_cast<int>(std::distance(std::filesystem::directory_iterator(folder + "/b"), {}))) {
      return "the copy's files are not the first of the folder's";
    }
    if (copies < kFiles) *sawPartialCopy = true;
  }
  const std::string database = folder + "/rows.sqlite";
  if (!std::filesystem::exists(database)) return "";
  if (copies != kFiles) return "the database was made before the folder's copy was whole";
  sqlite3* db = nullptr;
  if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return "the database does not open";
  }
  std::string problem;
  sqlite3_stmt* select = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT n FROM row ORDER BY n", -1, &select, nullptr) == SQLITE_OK) {
    int expected = 0;
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
      if (sqlite3_column_int(select, 0) != expected++) problem = "the rows are not a prefix";
    }
    if (rc != SQLITE_DONE) problem = "reading the rows failed: " + std::string(sqlite3_errmsg(db));
  } else if (std::string(sqlite3_errmsg(db)).find("no such table") == std::string::npos) {
    problem = "the database does not read: " + std::string(sqlite3_errmsg(db));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return problem;
}

TEST(KillSweepTest, EveryStepLeavesWholeFilesAndCommittedRows) {
  const std::string folder = folderIn(homePath());
  bool sawTemporary = false;
  bool sawPartialCopy = false;
  bool sawPartialDatabase = false;
  KillSweep sweep;
  sweep.name = "files and rows";
  sweep.prepare = [&] { std::filesystem::remove_all(folder); };
  KilledLaunchServer launches("KillSweepChild.DISABLED_WriteFilesThenRows",
                              {std::string(kHomeVariable) + "=" + homePath()});
  sweep.killedLaunch = [&](int, const std::vector<std::string>& environment) {
    return launches.launch(environment);
  };
  sweep.check = [&](int) {
    EXPECT_EQ(unsound(folder, &sawTemporary, &sawPartialCopy), "");
    if (std::filesystem::exists(folder + "/rows.sqlite-journal")) sawPartialDatabase = true;
  };
  // 2 folders, 3 atomic writes of 2 steps, the copy's folder and its 3
  // files, then the database's own.
  sweep.minSteps = 2 + 2 * kFiles + 1 + kFiles + kRows;
  KillSweepFigures figures = runKillSweep(sweep);
  EXPECT_EQ(figures.runs, figures.steps + 1) << "every step swept, then the full run";
  EXPECT_TRUE(sawTemporary) << "no kill landed between a temporary file and its rename";
  EXPECT_TRUE(sawPartialCopy) << "no kill landed between a folder copy's entries";
  EXPECT_TRUE(sawPartialDatabase) << "no kill landed inside a database transaction";
}

// A sweep whose launch is never killed at the step it asked for says so.
TEST(KillSweepTest, ALaunchKilledAwayFromItsStepFails) {
  KillSweep sweep;
  sweep.name = "misfire";
  sweep.prepare = [] {};
  sweep.killedLaunch = [](int n, const std::vector<std::string>&) { return n < 2; };
  sweep.check = [](int) {};
  sweep.minSteps = 0;
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    runKillSweep(sweep);
  }
  ASSERT_EQ(results.size(), 1);
  EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("N=1, last step 0 (no step)"), std::string::npos)
      << results.GetTestPartResult(0).message();
}

// Shards each end at the first N that does not kill: a shard whose full run
// took fewer steps than another's stops short, and the check of the walks
// says which steps no shard walked. The launches here are stand-ins that
// write the step file as a counting child would.
TEST(KillSweepTest, TheShardsCheckFindsTheStepsNoShardWalked) {
  const char* ctestWalks = std::getenv("TESSERA_KILL_SWEEP_WALKS");
  const std::string previous = ctestWalks ? ctestWalks : "";
  const std::string walks = homePath() + "/walks";
  ASSERT_EQ(::setenv("TESSERA_KILL_SWEEP_WALKS", walks.c_str(), 1), 0);
  struct Case {
    const char* name;
    int runSteps[2];  // each shard's full run
    const char* missed;
  };
  const Case cases[] = {
      {"both runs of 7 steps", {7, 7}, nullptr},
      {"the first shard's run of 4 steps, the second's of 7", {4, 7}, "steps of the longest run that no shard walked: 5 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int shard = 0; shard < 2; ++shard) {
      KillSweep sweep;
      sweep.name = "stand-in";
      sweep.prepare = [] {};
      sweep.killedLaunch = [&](int n, const std::vector<std::string>& environment) {
        const int steps = std::min(n, c.runSteps[shard]);
        for (const std::string& entry : environment) {
          if (entry.starts_with("TESSERA_KILL_STEPS=")) {
            std::ofstream(entry.substr(entry.find('=') + 1)) << steps << " write stand-in\n";
          }
        }
        return n <= c.runSteps[shard];
      };
      sweep.check = [](int) {};
      sweep.stride = 2;
      sweep.first = shard + 1;
      runKillSweep(sweep);
    }
    testing::TestPartResultArray results;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      expectShardsWalkedEveryStep("stand-in", 2);
    }
    if (!c.missed) {
      EXPECT_EQ(results.size(), 0) << (results.size() ? results.GetTestPartResult(0).message() : "");
    } else {
      ASSERT_EQ(results.size(), 1);
      EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find(c.missed), std::string::npos)
          << results.GetTestPartResult(0).message();
    }
  }
  if (previous.empty()) {
    ::unsetenv("TESSERA_KILL_SWEEP_WALKS");
  } else {
    ::setenv("TESSERA_KILL_SWEEP_WALKS", previous.c_str(), 1);
  }
}

// Stand-in launches for a sweep that merges repeated entries: a folder made,
// its six entries removed, the folder removed, then an atomic write. Each
// writes the step file (and, for the full run, the step log) as a counting
// child would; a kill at `strayAt` lands in another folder than the full
// run's step there.
struct MergingStandIn {
  std::vector<KillLogStep> steps = {{"mkdir", "/h/d"},     {"remove", "/h/d/e0"}, {"remove", "/h/d/e1"},
                                    {"remove", "/h/d/e2"}, {"remove", "/h/d/e3"}, {"remove", "/h/d/e4"},
                                    {"remove", "/h/d/e5"}, {"remove", "/h/d"},    {"write", "/h/.x.tmp"},
                                    {"rename", "/h/x"}};
  int strayAt = 0;
  static constexpr uint64_t kSeed = 7;

  bool launch(int n, const std::vector<std::string>& environment) const {
    const int taken = n == 0 ? static_cast<int>(steps.size()) : n;
    auto line = [&](int i) {
      const KillLogStep& step = steps[i - 1];
      return std::to_string(i) + " " + step.kind + " " + (n != 0 && i == strayAt ? "/h/other/e" : step.path) + "\n";
    };
    for (const std::string& entry : environment) {
      const std::string path = entry.substr(entry.find('=') + 1);
      if (entry.starts_with("TESSERA_KILL_STEPS=")) std::ofstream(path) << line(taken);
      if (entry.starts_with("TESSERA_KILL_LOG=")) {
        std::ofstream log(path);
        for (int i = 1; i <= taken; ++i) log << line(i);
      }
    }
    return n != 0;
  }
  KillSweep sweep(const std::string& name, int stride, int first) const {
    KillSweep sweep;
    sweep.name = name;
    sweep.prepare = [] {};
    sweep.killedLaunch = [this](int n, const std::vector<std::string>& environment) { return launch(n, environment); };
    sweep.check = [](int) {};
    sweep.stride = stride;
    sweep.first = first;
    sweep.alike = {{"remove", nullptr, "a folder's entries"}};
    sweep.seed = kSeed;
    return sweep;
  }
};

// A run of repeated entries is killed at its first, second and last entry
// and at one between drawn from the seed, every other step at once, the
// full run first; shards together cover the merged steps; a launch killed
// at another step than the full run's there, launch after launch, fails the
// sweep; only the kinds and places declared alike merge.
TEST(KillSweepTest, RepeatedEntriesAreKilledAtTheirFirstSecondLastAndOneBetween) {
  MergingStandIn standIn;
  const int middle = middleEntry({2, 7, "remove", "/h/d"}, MergingStandIn::kSeed);
  ASSERT_GE(middle, 4);
  ASSERT_LE(middle, 6);
  EXPECT_EQ(runKillSweep(standIn.sweep("merging", 1, 1)).walked, (std::vector<int>{1, 2, 3, middle, 7, 8, 9, 10}));
  // Each entry between is drawn by some seed, a run of three has none.
  std::set<int> drawn;
  for (uint64_t seed = 1; seed <= 64; ++seed) drawn.insert(middleEntry({2, 7, "remove", "/h/d"}, seed));
  EXPECT_EQ(drawn, (std::set<int>{4, 5, 6}));
  EXPECT_EQ(middleEntry({2, 4, "remove", "/h/d"}, 1), 0);

  const char* ctestWalks = std::getenv("TESSERA_KILL_SWEEP_WALKS");
  const std::string previous = ctestWalks ? ctestWalks : "";
  ASSERT_EQ(::setenv("TESSERA_KILL_SWEEP_WALKS", (homePath() + "/walks").c_str(), 1), 0);
  EXPECT_EQ(runKillSweep(standIn.sweep("merging shards", 2, 1)).walked, (std::vector<int>{1, 3, 7, 9}));
  EXPECT_EQ(runKillSweep(standIn.sweep("merging shards", 2, 2)).walked, (std::vector<int>{2, middle, 8, 10}));
  expectShardsWalkedEveryStep("merging shards", 2);
  if (previous.empty()) {
    ::unsetenv("TESSERA_KILL_SWEEP_WALKS");
  } else {
    ::setenv("TESSERA_KILL_SWEEP_WALKS", previous.c_str(), 1);
  }

  standIn.strayAt = 3;
  testing::TestPartResultArray results;
  {
    testing::ScopedFakeTestPartResultReporter reporter(
        testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    runKillSweep(standIn.sweep("stray", 1, 1));
  }
  ASSERT_EQ(results.size(), 1);
  EXPECT_NE(std::string(results.GetTestPartResult(0).message()).find("N=3: the full run's step 3 was remove /h/d"),
            std::string::npos)
      << results.GetTestPartResult(0).message();

  // Entries of a place not declared alike are each a kill point.
  standIn.strayAt = 0;
  KillSweep undeclared = standIn.sweep("undeclared", 1, 1);
  undeclared.alike = {{"remove", [](std::string_view place) { return place == "/h/batch"; }, "a batch's files"}};
  EXPECT_EQ(runKillSweep(undeclared).walked, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// The review's probe: a launch removes a folder's entries e0..e5 one by one,
// and the next launch has a fault planted that shows only once e3 is gone
// while e4 or e5 still stands (a kill at the fourth or fifth removal). The
// sweep that kills at every step meets it twice; a merged sweep meets it at
// the middle entry it draws, for every seed that draws one of those two,
// and each of the three entries between is drawn by some seed.
TEST(KillSweepTest, AFaultAtAMiddleEntryFailsTheMergedSweep) {
  const std::string folder = folderIn(homePath()) + "/entries";
  KilledLaunchServer launches("KillSweepChild.DISABLED_RemoveSixEntries",
                              {std::string(kHomeVariable) + "=" + homePath()});
  auto sweepOf = [&](const std::string& name, uint64_t seed) {
    KillSweep sweep;
    sweep.name = name;
    sweep.prepare = [&] {
      std::filesystem::create_directories(folder);
      for (int i = 0; i < 6; ++i) std::ofstream(folder + "/e" + std::to_string(i)) << "entry " << i;
    };
    sweep.killedLaunch = [&](int, const std::vector<std::string>& environment) {
      return launches.launch(environment);
    };
    sweep.check = [&](int) {
      const auto stands = [&](int i) { return std::filesystem::exists(folder + "/e" + std::to_string(i)); };
      EXPECT_FALSE(!stands(3) && (stands(4) || stands(5))) << "the planted fault: e3 gone, e4 or e5 still there";
      std::filesystem::remove_all(folderIn(homePath()));
    };
    sweep.minSteps = 7;
    if (seed != 0) {
      sweep.alike = {{"remove", [](std::string_view place) { return place.ends_with("/entries"); }, "the entries"}};
      sweep.seed = seed;
    }
    return sweep;
  };
  auto plantedFaultsMet = [&](const KillSweep& sweep) {
    testing::TestPartResultArray results;
    {
      testing::ScopedFakeTestPartResultReporter reporter(
          testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
      runKillSweep(sweep);
    }
    int met = 0;
    for (int i = 0; i < results.size(); ++i) {
      const std::string message = results.GetTestPartResult(i).message();
      if (message.find("the planted fault") != std::string::npos) {
        ++met;
      } else {
        ADD_FAILURE() << sweep.name << ": " << message;
      }
    }
    return met;
  };
  EXPECT_EQ(plantedFaultsMet(sweepOf("every step", 0)), 2);
  // Steps 1-6 remove e0..e5: the entries between the second and the last
  // are steps 3-5, and the fault shows at 4 and 5.
  std::set<int> drawn;
  for (uint64_t seed = 1; drawn.size() < 3 && seed <= 64; ++seed) {
    const int middle = middleEntry({1, 6, "remove", folder}, seed);
    if (!drawn.insert(middle).second) continue;
    EXPECT_EQ(plantedFaultsMet(sweepOf("merged, seed " + std::to_string(seed), seed)), middle == 3 ? 0 : 1)
        << "the merged sweep killed at the middle entry " << middle;
  }
  EXPECT_EQ(drawn, (std::set<int>{3, 4, 5}));
}

// Each launch, forked from the server: folders, files, their copy, then rows.
void writeFilesThenRows(const std::string& folder) {
  installKillPoints({.counts = [folder](std::string_view path) { return path.starts_with(folder); }});
  auto files = FileManager::defaultManager();
  ASSERT_TRUE(files->createDirectory(folder + "/a", true));
  // An uncounted write: outside the folder the sweep watches.
  ASSERT_TRUE(files->writeFileAtomically(folder + "-elsewhere", std::string_view("x")));
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(files->writeFileAtomically(folder + "/a/f" + std::to_string(i), "content " + std::to_string(i)));
  }
  ASSERT_TRUE(files->copyItem(folder + "/a", folder + "/b"));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/rows.sqlite").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE row (n INTEGER PRIMARY KEY)", nullptr, nullptr, nullptr), SQLITE_OK);
  for (int i = 0; i < kRows; ++i) {
    const std::string insert = "INSERT INTO row VALUES (" + std::to_string(i) + ")";
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
}

TEST(KillSweepChild, DISABLED_RemoveSixEntries) {
  const std::string home = enterParentHome(kHomeVariable);
  ASSERT_FALSE(home.empty());
  serveKilledLaunches([&] {
    const std::string folder = folderIn(home) + "/entries";
    installKillPoints({.counts = [folder](std::string_view path) { return path.starts_with(folder); }});
    const foundation::OwnNames folders = foundation::OwnNames("the probe").named("entries");
    const foundation::OwnNames entries =
        foundation::OwnNames("the probe's entries").shaped("e", foundation::digitsPart(1), "");
    const foundation::Removal removal = foundation::removeOwnFolder(*FileManager::defaultManager(), folder, folders,
                                                                    entries);
    EXPECT_EQ(removal.result, foundation::RemovalResult::kRemoved) << removal.keptList();
  });
}

TEST(KillSweepChild, DISABLED_WriteFilesThenRows) {
  const std::string home = enterParentHome(kHomeVariable);
  ASSERT_FALSE(home.empty());
  serveKilledLaunches([&] { writeFilesThenRows(folderIn(home)); });
}

}  // namespace
}  // namespace tessera::test
