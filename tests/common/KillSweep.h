// KillSweep: kills a child process at every durable step it takes, one
// launch per step, and checks after each what the next launches make of what
// it left. Where KillPoints.h draws a few points at random, the sweep walks
// every one: N = 1, 2, ... until a launch takes all its steps and finishes;
// or, merging repeated entries (KillSweep::alike), the full run first and
// then each of its steps but those inside a run of one kind in one place
// the store treats alike, where the first, the second, the last and one
// drawn between stand for the rest.
//
// A durable step is a file or folder created, a file written (an atomic
// write is two steps: the temporary file written and synced, then its
// rename), renamed, linked, copied (a folder: made, then its entries one by one),
// removed (a folder's entries one by one, then the folder), its date set; a
// file written in pieces (FileManager::createFile: its creation, each piece,
// each sync; a recording's fragment is one piece and one sync); and in SQLite, through a counting VFS registered as
// the process's default over the real one: xWrite, xTruncate, xSync and
// xDelete (a commit is its writes and syncs). Each step is counted once it
// is done; at step N the child sends itself SIGKILL (no handler, no flush),
// so the disk holds exactly what the first N steps left.
//
// The child calls installKillPoints() first thing, before the product code
// takes the default file manager or opens a database. The parent's test:
//
//   test::KillSweep sweep;
//   sweep.name = "hand-over";
//   sweep.prepare = [&] { restoreHome(snapshot); };
//   sweep.killedLaunch = [&](int n, const std::vector<std::string>& environment) {
//     test::ChildRun child = test::ChildRun::test("Suite.DISABLED_Child", environment, {.leakCheck = false});
//     return child.outcome().signal == SIGKILL;
//   };
//   sweep.check = [&](int n) { relaunch(); EXPECT_EQ(server.reports(), 1u); };
//   test::KillSweepFigures figures = test::runKillSweep(sweep);
//
// Environment between the two: TESSERA_KILL_AT (the step to die at; unset or
// 0 counts only) and TESSERA_KILL_STEPS (a file the child replaces whole,
// by a rename, after every counted step: "<n> <kind> <path>" of the last
// step, "0" before the first; readKillSteps reads it, also while the child
// runs), and for a full run whose steps the parent plans from,
// TESSERA_KILL_LOG (a file the child appends "<n> <kind> <path>" of every
// step to; readKillLog reads it).
//
// A sweep too long for one test runs in shards, each a test of its own that
// CTest runs beside the others: the same stride, a different first N. Each
// ends at the first N that does not kill, so a shard whose full run took
// fewer steps than another's may stop short of steps the other's run had.
// Each shard therefore records the steps it walked and its full run's count
// in the folder TESSERA_KILL_SWEEP_WALKS names (CTest sets it for every
// test), and a test of its own, run after them (CTest's fixture: a suite
// "Shards/X" sets it up for a suite "X"), checks that together they walked
// every step of the longest run (a step merged as a repeated entry counts
// once the kills at its run's first, second and last entry, and at one
// entry between, were walked):
//
//   INSTANTIATE_TEST_SUITE_P(Shards, MySweepTest, testing::Range(0, kShards));  // stride kShards, first k + 1
//   TEST(MySweepTest, TheShardsWalkedEveryStep) { test::expectShardsWalkedEveryStep("my sweep", kShards); }
//
// Thread-safety: the child's counting is safe from any thread (steps are
// counted one at a time); runKillSweep runs on the test's main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/common/ChildRun.h"

namespace tessera::test {

// ---- child side ----

struct KillPointOptions {
  // Which paths count (nullptr: every path). Steps of other paths run
  // uncounted.
  std::function<bool(std::string_view path)> counts;
  // Which of those steps count, by kind and path (nullptr: all): where a
  // step repeats a number of times that differs from launch to launch (a
  // file's pieces), so that the steps' numbers stay the same. Called for
  // one step at a time, in the order they are counted.
  std::function<bool(std::string_view kind, std::string_view path)> countsStep;
  // Also install the counting SQLite VFS (before any database opens).
  bool sqlite = true;
};

// Reads TESSERA_KILL_AT and TESSERA_KILL_STEPS and wraps
// FileManager::defaultManager() in a counting manager (and, with
// options.sqlite, SQLite's default VFS in a counting one). Call once, first.
void installKillPoints(KillPointOptions options = {});

// Counts one step by hand, for a step made outside the file manager and
// SQLite. Does nothing before installKillPoints() or for a path not counted.
void countDurableStep(std::string_view kind, std::string_view path);

// ---- parent side ----

// The kinds of step whose place is the folder holding the entry (a folder's
// entries made, moved in, copied or removed one at a time); every other
// kind's place is its own path (a database file's page writes).
inline const std::vector<std::string> kFolderEntryStepKinds = {"mkdir", "move", "copy", "remove"};

// Steps a store takes alike, one entry after another, in one kind of place:
// a batch's event files moved into its folder, a delivered batch's files
// removed, a database file's pages written between its syncs. A sweep
// declares, per place, only such runs: the entries must be one state
// repeated (the next launch treats any of them as it treats the others), not
// a report's differently named records.
struct AlikeSteps {
  std::string kind;
  // Whether the place (the folder of an entry's step, the file of a page's)
  // is one where the store treats these entries alike.
  std::function<bool(std::string_view place)> place;
  // For the walk's printout: "a batch's event files".
  std::string what;
};

// A database file's pages written between two of its syncs (the rollback
// journal's before it is synced, the file's own once the journal is): a
// kill at any of them leaves the same state to the next open, the last
// commit's, which SQLite's recovery restores whichever pages reached the
// file.
inline const AlikeSteps kDatabasePagesAlike = {"sqlite-write", nullptr, "a database file's pages between its syncs"};

struct KillSweep {
  // For the figures line and the failure messages.
  std::string name;
  // Lays the home as it was before the killed launch (runs before each N).
  std::function<void()> prepare;
  // Runs the child with the sweep's environment entries (TESSERA_KILL_AT=n,
  // TESSERA_KILL_STEPS=...) until it is killed or finishes; answers whether
  // SIGKILL ended it (false: it finished with no kill, ending the sweep).
  std::function<bool(int n, const std::vector<std::string>& environment)> killedLaunch;
  // After each N: the relaunch(es) and the expectations.
  std::function<void(int n)> check;
  // A full run of fewer steps than this fails the sweep (it proves nothing).
  int minSteps = 1;
  // A launch still killed past this step fails the sweep.
  int maxSteps = 5000;
  // Test every stride-th N (1: every one); the full run is always checked.
  int stride = 1;
  // The first N tested (0: stride). Shards of one sweep, each a test of its
  // own that CTest can run beside the others, take the same stride and each
  // a different first N, so together they walk every step.
  int first = 0;
  // The runs of steps whose repeats merge (empty: none, every step is a
  // kill point). A run of three or more consecutive steps of one declared
  // kind in one declared place leaves states that differ only in how many
  // of its entries are done. The sweep then runs the full launch first, its
  // steps logged, and kills at every step but those inside such a run,
  // where it kills at the first, the second and the last entry, and at one
  // entry between (a run of four or more), drawn per run from `seed`; a
  // shard takes every stride-th of these points (its first-th first). Each
  // killed launch must die at the step of the same kind in the same place
  // as the full run's (a launch that died at another is checked, and the
  // step tried again, up to three launches), and the walk prints the steps
  // it merged and the seed.
  std::vector<AlikeSteps> alike;
  // Draws the middle entry of each merged run (0: TESSERA_KILL_SWEEP_SEED
  // when set, else a fresh one). The walk prints it, so that a failure at a
  // middle entry is walked again by setting TESSERA_KILL_SWEEP_SEED to it.
  uint64_t seed = 0;
};

struct KillSweepFigures {
  int steps = 0;            // steps the full run took
  int runs = 0;             // killed launches and the full one
  std::vector<int> walked;  // the N of each killed launch
};

// The child's step file as the parent reads it: steps counted (-1: no file)
// and the last step's "<kind> <path>".
struct KillStepFile {
  int steps = -1;
  std::string last;
};
KillStepFile readKillSteps(const std::string& path);

// A run's steps as the child logs them (TESSERA_KILL_LOG, set for the full
// run of a sweep that merges repeated entries), and its runs of repeated
// entries: steps first..last (1-based) of one kind in one place (the
// folder of an entry's step, the file of a page's) that `alike` declares.
struct KillLogStep {
  std::string kind;
  std::string path;
};
std::vector<KillLogStep> readKillLog(const std::string& path);
struct RepeatedSteps {
  int first = 0;
  int last = 0;
  std::string kind;
  // The folder of an entry's step, the file of a page's.
  std::string place;
};
std::vector<RepeatedSteps> repeatedSteps(const std::vector<KillLogStep>& steps, const std::vector<AlikeSteps>& alike);
// The entry between a run's second and last that the sweep kills at, drawn
// from the seed and the run's first step (so shards whose full runs are
// alike draw alike); 0 for a run of three, which has none.
int middleEntry(const RepeatedSteps& run, uint64_t seed);

// ---- a launch server: the program started once, a fresh launch forked
// from it per N ----
//
// Starting a sanitized test program costs more than most launches do (its
// libraries loaded and relocated, the sanitizer's memory laid out), and a
// sweep starts one per step. A launch server pays that once: a child test
// program that, for each launch the parent asks for, forks a copy of itself
// (single-threaded then, so the copy starts as a fresh process would, with
// no product state) that sets the launch's environment entries, runs the
// launch and exits; SIGKILL at the step ends only the copy.
//
//   TEST(Child, DISABLED_Launches) { test::serveKilledLaunches([] { installKillPoints(); ...; }); }
//   test::KilledLaunchServer server("Child.DISABLED_Launches", {"MY_HOME=" + test::homePath()});
//   sweep.killedLaunch = [&](int, const std::vector<std::string>& environment) {
//     return server.launch(environment, &told);
//   };

// In the child test: serves launches until the parent closes its requests.
// A launch is one call of `launch` in a fork; a failed expectation in it
// makes the fork exit with status 1.
void serveKilledLaunches(const std::function<void()>& launch);

class KilledLaunchServer {
 public:
  // Starts this program on the child test named (which calls
  // serveKilledLaunches), with the environment entries and options (a
  // server whose launches end by their own faults runs without the
  // sanitizer's signals).
  KilledLaunchServer(const std::string& testName, const std::vector<std::string>& environment,
                     ChildOptions options = {.leakCheck = false});
  ~KilledLaunchServer();
  KilledLaunchServer(const KilledLaunchServer&) = delete;
  KilledLaunchServer& operator=(const KilledLaunchServer&) = delete;

  // Runs one launch with these environment entries and waits for its end;
  // the lines it told (tellParent) go to *told, in order. Answers whether
  // SIGKILL ended it; a launch that exits with a status other than 0, or a
  // server that is gone, fails the test.
  bool launch(const std::vector<std::string>& environment, std::vector<std::string>* told = nullptr);

  // The same in two halves, for a parent that works with the launch while
  // it runs: start() asks for it and returns at once; ended() waits for its
  // end and answers how it ended ("exit <status>" or "signal <number>"), or
  // "" when the server is gone (which fails the test).
  bool start(const std::vector<std::string>& environment);
  std::string ended(std::vector<std::string>* told = nullptr);
  // What the last launch printed besides its told lines, and the server's
  // standard error so far.
  const std::string& output() const { return output_; }
  std::string errorOutput() const;

 private:
  std::string folder_;
  int requests_ = -1;
  std::unique_ptr<ChildRun> child_;
  std::string output_;
};

// For N = stride, 2 stride, ... until a launch runs with no kill: prepare,
// killedLaunch, check (merging repeated entries: the full run, then the
// shard's kill points). Prints "kill sweep <name>: <steps> steps, <runs>
// runs", and each N whose check failed with the last step's "<kind> <path>"
// (the expectations' messages carry the same). A shard (stride > 1) records
// its walk under TESSERA_KILL_SWEEP_WALKS when that is set.
KillSweepFigures runKillSweep(const KillSweep& sweep);

// After the shards of the sweep `name` (first N = 1 .. shards): fails unless
// each recorded its walk and the steps walked cover 1 .. the longest full
// run; prints "kill sweep <name>: the shards walked <w> of the <s> steps of
// the longest run". The records stay (a check repeated on its own reads the
// same; each shard replaces its own as it starts). Skips the test where
// TESSERA_KILL_SWEEP_WALKS is not set.
void expectShardsWalkedEveryStep(const std::string& name, int shards);

}  // namespace tessera::test
