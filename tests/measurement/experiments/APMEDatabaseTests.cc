/*
 * Tests the store that keeps experiment snapshots in three tables: pending, launched and
 * activated. Snapshots enter as pending, and activation moves them on, with experiment 0 going to
 * launched and the others to activated. Further tests open the database over foreign tables,
 * damaged files, things that are no database and files held by someone else, and check what
 * happens to the file and what is logged. The last one kills a child process during activation and
 * reads what is left. Tests share one path, so several of them clean up or count leftovers between
 * rounds.
 */
#include "measurement/experiments/APMEDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "measurement/base/APMFileUtil.h"
#include "platform/base/Clock.h"
#include "platform/foundation/FileManager.h"
#include "measurement/base/APMProcessMonitor.h"
#include "support/utilities/RULLogger.h"
#include "tests/common/ChildRun.h"
#include "tests/common/DatabaseHolds.h"
#include "tests/common/DatabasePlaces.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/measurement/experiments/ExperimentTesting.h"

namespace tessera {
namespace {

using foundation::Value;
using test::idsOf;
using test::makeSnapshot;

// The parent passes its home directory to the child in this variable, so both work on the same
// database file.
constexpr const char* kExperimentsChildHomeVariable = "TESSERA_EXPERIMENT_CHILD_HOME";

// Computed on each call and not kept in a constant, because the child changes its home before it
// first asks for the path.
std::string databasePath() { return APMApplicationSupportPath(kAPMEDatabaseFileName); }

// The one snapshot of a table (nullptr when the table is empty).
std::shared_ptr<APMESnapshot> only(const std::optional<APMEDatabase::Snapshots>& snapshots) {
  // A failed read (no value) is recorded as a test failure, while an empty table is not. Comparing
  // the result with nullptr therefore checks both that the read worked and that no row is there.
  EXPECT_TRUE(snapshots.has_value());
  if (!snapshots || snapshots->empty()) return nullptr;
  // Surplus rows are recorded as a failure too, but the first one is still returned.
  EXPECT_EQ(snapshots->size(), 1u);
  return snapshots->front();
}

// Opens the database as a launch does, finds it empty and keeps a snapshot,
// read back at once; returns when every line of that start is in log.
void openAndKeepASnapshot(const std::string& label, const test::LogCapture& log) {
  {
    // The inner block closes the database before the log is examined. A failing ASSERT here leaves
    // only this helper, and the calling test goes on.
    auto database = APMEDatabase::initWithPath(databasePath());
    ASSERT_NE(database, nullptr);
    foundation::Error error;
    EXPECT_EQ(only(database->fetchAllPendingSnapshots(&error)), nullptr) << "made anew";
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {{3, {{"a", Value(1)}}}})}, &error))
        << error.description();
    EXPECT_EQ(idsOf(only(database->fetchAllPendingSnapshots(&error))), (std::vector<int64_t>{3}));
  }
  // Order matters: first the monitor finishes its queued lines, then the marker is written behind
  // them. Once the marker is seen, the earlier lines are in the log and callers can count them
  // exactly.
  APMProcessMonitor()->waitUntilIdle();
  RULLoggerWrite(3, "[Test]", true, "I-TST000000", "marker " + label);
  EXPECT_TRUE(log.waitForLine("marker " + label));
}

TEST(APMEDatabaseTest, ActivationSplitsLaunchedFromActivatedAndDropsThePendingRow) {
  // With a clock that the test controls, the timestamps below can be compared for equality.
  base::ManualClockScope clock;
  const double now = clock.clock().wallTime();
  auto database = APMEDatabase::initWithPath(databasePath());
  ASSERT_NE(database, nullptr);
  foundation::Error error;

  // A full snapshot: experiment 0 launched, the others activated.
  auto full = makeSnapshot("sdk", {{0, {{"a", Value(1)}}}, {4, {{"b", Value(2)}}}, {9, {{"c", Value(3)}}}});
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({full}, &error));
  // The passed time becomes the activated row's timestamp.
  ASSERT_TRUE(database->activateSnapshot(full, now + 100, &error));
  EXPECT_EQ(idsOf(only(database->fetchAllLaunchedSnapshots(&error))), (std::vector<int64_t>{0}));
  auto activated = only(database->fetchAllActivatedSnapshots(&error));
  EXPECT_EQ(idsOf(activated), (std::vector<int64_t>{4, 9}));
  EXPECT_EQ(activated->timestamp(), now + 100);
  EXPECT_EQ(only(database->fetchAllPendingSnapshots(&error)), nullptr);

  // Only experiment 0: the launched row changes, the activated row stays.
  auto launchedOnly = makeSnapshot("sdk", {{0, {{"a", Value(5)}}}});
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({launchedOnly}, &error));
  ASSERT_TRUE(database->activateSnapshot(launchedOnly, now + 200, &error));
  auto launched = only(database->fetchAllLaunchedSnapshots(&error));
  EXPECT_EQ(APMEFlagValue(launched->flagByName("a")), Value(int64_t{5}));
  // The activated row still has the time of the first activation, so the second one did not
  // rewrite it with an empty set.
  EXPECT_EQ(only(database->fetchAllActivatedSnapshots(&error))->timestamp(), now + 100);
  EXPECT_EQ(only(database->fetchAllPendingSnapshots(&error)), nullptr);

  // No experiment at all: only the pending row goes.
  auto empty = makeSnapshot("sdk", {});
  // A snapshot without experiments is still a row in the pending table, and activating it must
  // remove that row while the other two keep their times, now + 200 and now + 100.
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({empty}, &error));
  ASSERT_TRUE(database->activateSnapshot(empty, now + 300, &error));
  EXPECT_EQ(only(database->fetchAllPendingSnapshots(&error)), nullptr);
  EXPECT_EQ(only(database->fetchAllLaunchedSnapshots(&error))->timestamp(), now + 200);
  EXPECT_EQ(only(database->fetchAllActivatedSnapshots(&error))->timestamp(), now + 100);

  EXPECT_FALSE(database->activateSnapshot(nullptr, 1, &error));
  // Checked before the next call, which is given the same error object.
  EXPECT_EQ(error.code(), 1);
  EXPECT_FALSE(database->deleteActivatedExperimentsOfSDKName("", &error));
}

TEST(APMEDatabaseTest, AutomaticActivationSkipsManualRowsAndUsesEachRowsOwnTime) {
  base::ManualClockScope clock;
  const double now = clock.clock().wallTime();
  auto database = APMEDatabase::initWithPath(databasePath());
  ASSERT_NE(database, nullptr);
  foundation::Error error;
  auto automatic = makeSnapshot("auto", {{2, {{"a", Value(1)}}}});
  automatic->setTimestamp(now - 300000);  // fetched more than three days ago
  auto manual = makeSnapshot("manual", {{3, {{"a", Value(1)}}}});
  manual->setManuallyActivated(true);
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({automatic, manual}, &error));

  // The transaction follows the result of the lambda: true commits, false rolls back.
  ASSERT_TRUE(database->performTransaction([&] { return database->activatePendingSnapshotsAutomatically(&error); }));
  auto pending = database->fetchAllPendingSnapshots(&error);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ((*pending)[0]->SDKName(), "manual");
  // The manual flag has to survive storage, since it is what keeps this row pending.
  EXPECT_TRUE((*pending)[0]->manuallyActivated());
  auto activated = only(database->fetchAllActivatedSnapshots(&error));
  EXPECT_EQ(activated->SDKName(), "auto");
  // The row keeps its own timestamp; the current time is not used.
  EXPECT_EQ(activated->timestamp(), now - 300000);

  // Activated at its own old time, it is already stale.
  ASSERT_TRUE(database->deleteStaleActivatedSnapshots(&error));
  EXPECT_EQ(only(database->fetchAllActivatedSnapshots(&error)), nullptr);
}

TEST(APMEDatabaseTest, OneUndecodableRowFailsTheWholeRead) {
  auto database = APMEDatabase::initWithPath(databasePath());
  ASSERT_NE(database, nullptr);
  foundation::Error error;
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({makeSnapshot("good", {{1, {{"a", Value(1)}}}})}, &error));
  // Written through the underlying store, because the upsert for snapshots encodes real snapshot
  // objects and offers no way to put in broken bytes.
  ASSERT_TRUE(database->store()->upsertRecord({{"sdk_name", Value("bad")},
                                               {"snapshotProto", Value::data("\xff\xff\xff", 3)},
                                               {"timestamp", Value(1.0)},
                                               {"manually_activated", Value(0)}},
                                              kAPMEPendingSnapshotTable, &error));
  // A fresh error object, so that finding it unset says something about this read alone.
  foundation::Error readError;
  // The good row is not returned on its own: callers get no value at all instead of a partial
  // list.
  EXPECT_FALSE(database->fetchAllPendingSnapshots(&readError).has_value());
  EXPECT_FALSE(readError.isSet()) << "a row that does not decode is no failure of the store";
  // The start-up activation refuses it too, so its transaction rolls back.
  EXPECT_FALSE(database->performTransaction([&] { return database->activatePendingSnapshotsAutomatically(&error); }));
  EXPECT_EQ(error.code(), 2);
  // Nothing of the good row reached the activated table either.
  EXPECT_EQ(only(database->fetchAllActivatedSnapshots(&error)), nullptr);
}

TEST(APMEDatabaseTest, FileWithTablesThatCannotBeValidatedIsMovedAsideAndTheNextOpenStartsEmpty) {
  {
    // A pending table of another shape, whose missing columns cannot be
    // added (NOT NULL without a default).
    foundation::Error error;
    // The store is opened directly to plant a foreign table. Its scope ends before the file is
    // read below, so the bytes compared are those of a closed database.
    auto store = APMSqliteStore::initWithDatabasePath(databasePath(), &error);
    ASSERT_NE(store, nullptr);
    ASSERT_TRUE(store->executeSQL("CREATE TABLE pending_snapshot_table (other TEXT)", &error));
  }
  const std::string before = test::fileContent(databasePath());
  // This open moves the file aside and still fails. The caller gets a working database only from
  // the next one.
  EXPECT_EQ(APMEDatabase::initWithPath(databasePath()), nullptr);
  EXPECT_FALSE(foundation::FileManager::defaultManager()->fileExists(databasePath()));
  EXPECT_EQ(test::fileContent(databasePath() + ".moved-aside-1"), before) << "kept whole, not deleted";

  auto database = APMEDatabase::initWithPath(databasePath());
  ASSERT_NE(database, nullptr);
  foundation::Error error;
  EXPECT_EQ(only(database->fetchAllPendingSnapshots(&error)), nullptr);

  // Reset empties the file the same way.
  ASSERT_TRUE(database->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {})}, &error));
  database->reset();
  // The same object stays usable after a reset; no new open is needed.
  ASSERT_TRUE(database->isOpen());
  EXPECT_EQ(only(database->fetchAllPendingSnapshots(&error)), nullptr);
}

// Whatever holds no database where the experiment database belongs is
// cleared with one line naming it, and the database opens and keeps
// snapshots at once.
TEST(APMEDatabaseTest, AnythingButADatabaseInItsPlaceIsClearedAndTheDatabaseOpens) {
  for (const test::DatabasePlaceCase& c : test::kDatabasePlaceCases) {
    SCOPED_TRACE(c.name);
    test::HangGuard guard(c.name);
    // The helper returns the path it spoiled, and the log line and the repair are checked against
    // that path.
    const std::string spoiled = test::spoilDatabasePlace(databasePath(), c);
    test::LogCapture log;
    openAndKeepASnapshot(c.name, log);
    const std::vector<std::string> lines = log.linesContaining("I-ACS034023");
    // Exactly one line: a repair that is reported twice fails as well.
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find(spoiled + ", " + c.found + ", "), std::string::npos) << lines[0];
    test::expectRepaired(spoiled, c);
    // Removing the copy frees the suffix -1, so each case finds the same name available.
    std::filesystem::remove_all(spoiled + ".moved-aside-1");
  }
}

// A file SQLite cannot read where the experiment database belongs is kept
// whole beside it, named in one line, and the database works at once.
TEST(APMEDatabaseTest, ADamagedFileIsKeptAsideAndTheDatabaseWorksAtOnce) {
  // Copies are left in place in this test, so the suffix grows with the cases: the first damaged
  // file becomes .moved-aside-1, the second .moved-aside-2.
  int aside = 0;
  for (const test::DatabaseDamageCase& c : test::kDatabaseDamageCases) {
    SCOPED_TRACE(c.name);
    foundation::Error error;
    {
      auto database = APMEDatabase::initWithPath(databasePath());
      ASSERT_NE(database, nullptr);
      // Gives the file real contents to lose. openAndKeepASnapshot() later expects an empty
      // pending table, which shows that the row went away with the damaged file.
      ASSERT_TRUE(database->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {{1, {{"a", Value(1)}}}})}, &error));
    }
    const std::string damaged = test::damageDatabase(databasePath(), c);
    const std::string copy = databasePath() + ".moved-aside-" + std::to_string(++aside);
    test::LogCapture log;
    openAndKeepASnapshot(c.name, log);
    const std::vector<std::string> lines = log.linesContaining("I-ACS034022");
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find("Database file is damaged and is replaced. Path, lost contents, what became of it: " +
                            databasePath() + ", "),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find(", moved aside to " + copy), std::string::npos) << lines[0];
    // The copy must match the damaged bytes exactly, so no repair may have been tried on the file
    // before it was moved.
    EXPECT_EQ(test::fileContent(copy), damaged) << "kept whole";
  }
}

// A whole database that cannot be used for the moment (another process
// holds it, or it only reads) is not a damaged one: it stays where it is, as
// it is, with one line, and the experiments run without it; the next open
// finds its snapshots.
TEST(APMEDatabaseTest, AHeldOrReadOnlyDatabaseIsLeftWhereItIs) {
  for (const test::DatabaseHoldCase& c : test::kDatabaseHoldCases) {
    SCOPED_TRACE(c.name);
    foundation::Error error;
    {
      auto database = APMEDatabase::initWithPath(databasePath());
      ASSERT_NE(database, nullptr);
      ASSERT_TRUE(database->upsertPendingExperimentSnapshots({makeSnapshot("sdk", {{4, {{"a", Value(1)}}}})}, &error));
    }
    {
      // The hold lasts until the end of this block, so it covers the failed open and the checks
      // after it.
      test::HeldDatabase held(databasePath(), c, kAPMELaunchedSnapshotTable);
      // Read once the hold is in place, so the later comparison shows only what the open itself
      // changed.
      const std::string before = test::fileContent(databasePath());
      test::LogCapture log;
      EXPECT_EQ(APMEDatabase::initWithPath(databasePath()), nullptr);
      APMProcessMonitor()->waitUntilIdle();
      RULLoggerWrite(3, "[Test]", true, "I-TST000000", "held-marker");
      ASSERT_TRUE(log.waitForLine("held-marker"));
      // One line, naming the file and why: not the failed steps before it.
      const std::vector<std::string> lines = log.linesContaining("[I-ACS");
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
      EXPECT_NE(lines[0].find("[I-ACS810008] Database file is not damaged and is left as it is; experiments run "
                              "without it in this launch (Init). Path, reason: " + databasePath() + ", " + c.reason),
                std::string::npos)
          << lines[0];
      EXPECT_FALSE(std::filesystem::exists(databasePath() + ".moved-aside-1"));
      EXPECT_EQ(test::fileContent(databasePath()), before);
    }
    // The hold has ended with the block above, so this open succeeds and finds experiment 4 as it
    // was stored.
    auto database = APMEDatabase::initWithPath(databasePath());
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(idsOf(only(database->fetchAllPendingSnapshots(&error))), (std::vector<int64_t>{4}));
  }
}

// --- a process killed while activating --------------------------------------------

// The generation a snapshot carries in its flags; 0 for none.
int64_t generationOf(const std::shared_ptr<APMESnapshot>& snapshot) {
  // Generations start at 1, which leaves 0 free to mean that the table has no row.
  if (!snapshot) return 0;
  return APMEFlagValue(snapshot->flagByName("generation")).asInt64();
}

// Experiment 0 ends up in the launched table and 7 in the activated one, both carrying n. A
// half-applied activation would therefore show as two different numbers.
std::shared_ptr<APMESnapshot> generation(int64_t n) {
  return makeSnapshot("sdk", {{0, {{"generation", Value(n)}}}, {7, {{"generation", Value(n)}}}});
}

// Stores generation n as pending, then activates it in one transaction, for
// n = 1, 2, ... until killed.
TEST(APMEDatabaseKillChild, DISABLED_ActivateUntilKilled) {
  // Must come before databasePath() is used, so that the child opens the parent's file. The
  // DISABLED_ prefix keeps this endless test out of ordinary runs; the parent starts it by name.
  ASSERT_FALSE(test::enterParentHome(kExperimentsChildHomeVariable).empty());
  auto database = APMEDatabase::initWithPath(databasePath());
  ASSERT_NE(database, nullptr);
  for (int64_t n = 1;; ++n) {
    auto pending = generation(n);
    foundation::Error error;
    // Stored outside the transaction, so a kill before the activation commits leaves generation n
    // pending beside an activated n - 1.
    ASSERT_TRUE(database->upsertPendingExperimentSnapshots({pending}, &error));
    ASSERT_TRUE(database->performTransaction(
        [&] { return database->activateSnapshot(pending, pending->timestamp(), &error); }));
    // Reported only after the first activation has returned, which is why the parent may expect a
    // generation of at least 1.
    if (n == 1) {
      // write() bypasses the stdio buffers, so the line goes out at once. sizeof counts the
      // closing null as well, hence 7 - 1 = 6 bytes.
      const char ready[] = "ready\n";
      (void)!::write(STDOUT_FILENO, ready, sizeof ready - 1);
    }
  }
}

TEST(APMEDatabaseTest, KilledDuringActivationLeavesTheOldSetOrTheNewOne) {
  // The fixed seed repeats the same sequence of delays, 0 to 40 ms, but where the kill lands in
  // the child's loop still varies.
  std::mt19937 random(20261213);
  std::uniform_int_distribution<int> delayMs(0, 40);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Each child counts from 1 again, so a file left by the previous round would mix its
    // generations with the new ones.
    APMDeleteFile(databasePath(), foundation::OwnNames("the experiments").named(kAPMEDatabaseFileName), nullptr);
    test::ChildOptions options;
    // The child is killed and never reaches a normal exit.
    options.leakCheck = false;
    test::ChildRun child =
        test::ChildRun::test("APMEDatabaseKillChild.DISABLED_ActivateUntilKilled",
                             {std::string(kExperimentsChildHomeVariable) + "=" + test::homePath()}, options);
    ASSERT_TRUE(child.waitForLine("ready"));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs(random)));
    ASSERT_TRUE(child.kill());

    auto database = APMEDatabase::initWithPath(databasePath());
    ASSERT_NE(database, nullptr);
    foundation::Error error;
    const int64_t activated = generationOf(only(database->fetchAllActivatedSnapshots(&error)));
    const int64_t launched = generationOf(only(database->fetchAllLaunchedSnapshots(&error)));
    const int64_t pending = generationOf(only(database->fetchAllPendingSnapshots(&error)));
    EXPECT_GE(activated, 1);
    // Killed while activating 5, the tables read either 4 and 4 with 5 pending, or 5 and 5 with
    // nothing pending. A launched 5 beside an activated 4 would mean that the transaction was
    // torn.
    EXPECT_EQ(launched, activated) << "launched and activated rows come from one activation";
    if (pending != 0) {
      EXPECT_EQ(pending, activated + 1) << "a pending row is the next set, not yet applied";
    }
  }
}

}  // namespace
}  // namespace tessera
