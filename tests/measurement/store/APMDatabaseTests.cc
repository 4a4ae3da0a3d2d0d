/*
 * Exercises the measurement database on real SQLite files: how it opens, upgrades or refuses a
 * file, how raw events and queued bundles are stored, read, trimmed and aged out, and what is left
 * after a failed reset or a kill. Helpers build events, metadata and bundles of known bytes, and a
 * second raw connection plays the older version or a competing writer. The APMDatabaseChild tests
 * are disabled because they need a process of their own: a parent test starts them by name, hands
 * its home folder over in an environment variable and then checks the exit status or the file left
 * behind. Remote config is shared by the whole process, so the fixture resets it after each test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMMonitor.h"
#include "measurement/base/APMPersistedConfig.h"
#include "measurement/engine/APMMeasurement.h"
#include "measurement/engine/APMRemoteConfig.h"
#include "measurement/store/APMDatabase.h"
#include "measurement/store/APMDigest.h"
#include "platform/base/Clock.h"
#include "platform/dispatch/internal/WorkerPool.h"
#include "platform/foundation/FileManager.h"
#include "tests/common/Bytes.h"
#include "tests/common/ChildRun.h"
#include "tests/common/DatabaseHolds.h"
#include "tests/common/DatabasePlaces.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using foundation::Error;
using foundation::Value;
using Record = APMDatabase::Record;

using measurement::APMPBMeasurementBundle;

// Field numbers in the bundle message, for building bundles and reading them back. They have to
// agree with the message's own definition.
constexpr int32_t kBundleEndTimestamp = 5, kBundleAppID = 14, kBundleRetryCount = 35;
// The remote config key that sets how many raw events may be stored.
constexpr const char* kMaxEventsKey = "measurement.store.max_stored_events_per_app";

// Runs SQL on the file through its own connection, as another writer would.
class RawConnection {
 public:
  // SQLite creates a missing file but not a missing folder, so writeOlderFile makes the folder
  // first.
  explicit RawConnection(const std::string& path) { sqlite3_open(path.c_str(), &db_); }
  // Closing also rolls back a transaction left open, so the lock does not outlive the object.
  ~RawConnection() { sqlite3_close(db_); }
  // A copy would close the same handle a second time.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Takes a whole script of statements as well as a single one, and returns SQLite's result code,
  // SQLITE_OK on success.
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }

 private:
  sqlite3* db_ = nullptr;
};

// The folder comes from a macro that the build has to define.
std::string fixtureText(const std::string& name) {
  return test::fileText(std::string(TESSERA_MEASUREMENT_FIXTURES) + "/" + name);
}

// An event of origin "app"; parameters may hold array values.
APMEvent makeEvent(const std::string& name, double timestamp, APMRawParameters parameters = {}) {
  auto event = APMEvent::create("app", false, name, timestamp, 0, parameters);
  EXPECT_TRUE(event) << name;
  return *event;
}

// The app ID is the only field set, so equal IDs encode to equal bytes and share a fingerprint.
std::unique_ptr<APMPBMeasurementBundle> makeMetadata(const std::string& appID) {
  auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  NANOSetString(bundle.get(), kBundleAppID, Value(appID));
  return bundle;
}

// Works out the key from the encoded bytes, as the database must do when it stores metadata: the
// tests use this value to find the stored rows and to tie events to them.
int64_t fingerprintOf(const APMPBMeasurementBundle& bundle) { return apm_64LSBMD5(bundle.protoBuffer().asData()); }

// A bundle ending at endSeconds whose encoding is exactly size bytes (the
// app ID pads it).
std::unique_ptr<APMPBMeasurementBundle> bundleOfSize(size_t size, double endSeconds) {
  auto bundle = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  // The message holds milliseconds while the database reports seconds: 1704067100 goes in as
  // 1704067100000.
  NANOSetInt64(bundle.get(), kBundleEndTimestamp, static_cast<int64_t>(endSeconds * 1000));
  // Lengthens the app ID by one character until the encoding is long enough. In protobuf the
  // length prefix takes a second byte from 128 characters on, so the encoding grows by two there
  // and one size cannot be met; the check below reports that.
  for (size_t padding = 1; padding < size; ++padding) {
    NANOSetString(bundle.get(), kBundleAppID, Value(std::string(padding, 'a')));
    if (bundle->protoBuffer().asData().size() >= size) break;
  }
  EXPECT_EQ(bundle->protoBuffer().asData().size(), size);
  return bundle;
}

// Opens the database, which must fail as a whole file that cannot be used
// in this launch: one line, naming the file and `reason`, and nothing else.
void expectOpenRefusedInOneLine(std::shared_ptr<APMPersistedConfig> persisted, const std::string& reason) {
  const std::string path = APMApplicationSupportPath(kAPMDatabaseName);
  Error error;
  // Capturing starts before the open, so that every line the open logs is counted.
  test::LogCapture log;
  // Set by the open when the file is whole but unusable now, which tells the caller not to treat
  // it as damaged.
  bool leftWhole = false;
  EXPECT_EQ(APMDatabase::initWithDatabaseName(kAPMDatabaseName, std::move(persisted), &error, &leftWhole), nullptr);
  EXPECT_TRUE(error.isSet());
  EXPECT_TRUE(leftWhole);
  // Lines still on their way through the shared logger have to arrive first, or a second line
  // could be missed by the count below.
  ASSERT_TRUE(test::drainSharedLogger(log));
  const std::vector<std::string> lines = log.linesContaining("[I-ACS");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find("[I-ACS012057] Database file is not damaged and is left as it is; analytics is off in this "
                          "launch (Init). Path, reason: " + path + ", " + reason),
            std::string::npos)
      << lines[0];
}

// The persisted settings live as long as the test, so several opens in one test share them, and
// the tests can read from them when the last stale pass ran.
class APMDatabaseTest : public ::testing::Test {
 protected:
  // A limit cached by one test would otherwise still apply in the next.
  void TearDown() override { APMMeasurement::remoteConfig()->reset(); }

  // Each call makes a new object on the same path, so calling it again after closing the first one
  // stands for a later launch.
  std::unique_ptr<APMDatabase> open(Error* error = nullptr) {
    return APMDatabase::initWithDatabaseName(kAPMDatabaseName, persisted_, error);
  }
  static std::string path() { return APMApplicationSupportPath(kAPMDatabaseName); }
  // Writes the older file the checked-in script describes.
  static void writeOlderFile() {
    // No database has been opened here yet, so its folder may not exist.
    foundation::FileManager::defaultManager()->createDirectory(foundation::deletingLastPathComponent(path()), true,
                                                               nullptr);
    // The connection closes when the function returns, leaving no lock in the way of the open
    // under test.
    RawConnection connection(path());
    ASSERT_EQ(connection.exec(fixtureText("older-measurement-database.sql")), SQLITE_OK);
  }
  // A failed count gives -1, so a missing table cannot pass for an empty one where a test expects
  // 0.
  static int64_t count(APMDatabase& database, const std::string& table) {
    return database.sqliteStore()->rowCountForTable(table, nullptr).value_or(-1);
  }
  // The conversion for tests that want the raw rows: the generic reads call it for a row and keep
  // what it returns.
  static std::optional<Record> keep(const Record& row, Error*) { return row; }

  std::shared_ptr<APMPersistedConfig> persisted_ = APMPersistedConfig::create("apm.test.db");
};

// Compares the file with the declared schema table by table, so a column that is declared but not
// created, or the reverse, shows up under its table's name.
TEST_F(APMDatabaseTest, NewFileHasEveryTableInShapeAndOneAppMetadataRow) {
  Error error;
  auto database = open(&error);
  ASSERT_NE(database, nullptr) << error.description();
  EXPECT_EQ(database->databasePath(), APMApplicationSupportPath(kAPMDatabaseName));
  APMSqliteStore* store = database->sqliteStore();
  // Adding or removing a table in the schema means changing this number too.
  ASSERT_EQ(APMDatabaseSchema().size(), 14u);
  for (const auto& [table, schema] : APMDatabaseSchema()) {
    auto columns = store->columnsForTable(table, nullptr);
    ASSERT_TRUE(columns) << table;
    size_t declared = schema.addOn.size();
    // The elementary list can hold a "PRIMARY KEY" entry, which is a table constraint and not a
    // column, so it is left out of the count.
    for (const auto& pair : schema.elementary) declared += pair.first != "PRIMARY KEY";
    EXPECT_EQ(columns->size(), declared) << table;
  }
  EXPECT_EQ(store->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
  auto rows = database->allDataTypesFromTable<Record>("app_metadata", -1, nullptr, keep);
  ASSERT_TRUE(rows);
  // The row is created with the file, with a bundle index of 0 and no day yet.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].at("rowid").asInt64(), 1);
  EXPECT_EQ((*rows)[0].at("last_bundle_index").asInt64(), 0);
  EXPECT_TRUE((*rows)[0].at("day").isNull());
}

// Covers the generic calls the typed ones can build on: what each reports when the table is full,
// the row is missing, or a row does not convert.
TEST_F(APMDatabaseTest, GenericRowOperationsKeepLimitsAndReportEachFailure) {
  auto database = open();
  ASSERT_NE(database, nullptr);
  const std::string table = "purchase_transactions";
  Error error;
  // The 2 is the row limit for the table. "a" and "b" fill it, so below "b" can be rewritten but
  // "c" is refused.
  ASSERT_TRUE(database->upsertDataType({{"fingerprint", "a"}}, table, "fingerprint", Value("a"), 2, &error));
  ASSERT_TRUE(database->upsertDataType({{"fingerprint", "b"}}, table, "fingerprint", Value("b"), 2, &error));
  // At the limit: an existing key is still written, a new one refused.
  EXPECT_TRUE(database->upsertDataType({{"fingerprint", "b"}}, table, "fingerprint", Value("b"), 2, &error));
  EXPECT_FALSE(database->upsertDataType({{"fingerprint", "c"}}, table, "fingerprint", Value("c"), 2, &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Failed to insert data type. Table is full");

  // Cleared so that the next check cannot pass on the text of the previous failure.
  error = Error();
  // An update does not insert: no row has "y", so "z" is not added and the count stays at 2.
  EXPECT_FALSE(database->updateDataType({{"fingerprint", "z"}}, table, "fingerprint", Value("y"), &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to update record. Item doesn't exist");
  EXPECT_EQ(*database->sqliteStore()->rowCountForTable(table, nullptr), 2);

  // Reads: all rows in rowid order; by column; nothing convertible.
  auto all = database->allDataTypesFromTable<std::string>(
      table, -1, nullptr, [](const Record& row, Error*) { return std::optional(row.at("fingerprint").asString()); });
  EXPECT_EQ(all, (std::vector<std::string>{"a", "b"}));
  // A conversion that rejects every row. Reading the whole table with it gives an empty list, but
  // the read by column fails, because there a row matched and none could be converted.
  auto none = [](const Record&, Error*) { return std::optional<int>(); };
  EXPECT_EQ(database->allDataTypesFromTable<int>(table, -1, nullptr, none), std::vector<int>{});
  error = Error();
  EXPECT_FALSE(database->dataTypesFromTable<int>(table, "fingerprint", Value("a"), &error, none));
  EXPECT_EQ(error.localizedDescription(), "Failed to initialize data types from dictionaries");
  // No matching row is an empty list and no failure, while the null key below is refused with code
  // 1.
  EXPECT_EQ(database->dataTypesFromTable<Record>(table, "fingerprint", Value("q"), nullptr, keep),
            std::vector<Record>{});
  error = Error();
  EXPECT_FALSE(database->dataTypesFromTable<Record>(table, "fingerprint", Value(), &error, keep));
  EXPECT_EQ(error.code(), 1);
}

// A reset has to bring back the app metadata row as well as empty the tables, so the file is like
// a new one.
TEST_F(APMDatabaseTest, ResetLeavesAnEmptyFileWithItsAppMetadataRow) {
  auto database = open();
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(database->insertDataType({{"subscription_id", "s"}}, "subscriptions", nullptr));
  Error error;
  ASSERT_TRUE(database->reset(&error)) << error.description();
  EXPECT_EQ(*database->sqliteStore()->rowCountForTable("subscriptions", nullptr), 0);
  EXPECT_EQ(*database->sqliteStore()->rowCountForTable("app_metadata", nullptr), 1);
}

// The older file must be upgraded in place. A file that was simply replaced would have the right
// columns too, so the old rows are checked as well.
TEST_F(APMDatabaseTest, OlderFileOpensWithItsRowsAndGainsItsColumns) {
  writeOlderFile();
  Error error;
  auto database = open(&error);
  ASSERT_NE(database, nullptr) << error.description();
  APMSqliteStore* store = database->sqliteStore();
  EXPECT_EQ(store->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
  auto queueColumns = store->columnsForTable("queue", nullptr);
  EXPECT_EQ(queueColumns, (std::vector<std::string>{"data", "bundle_end_timestamp", "is_realtime", "retry_count"}));
  auto metadata = database->allDataTypesFromTable<Record>("app_metadata", -1, nullptr, keep);
  ASSERT_EQ(metadata->size(), 1u);
  // A new file starts at 0, so 42 shows that the old row was kept.
  EXPECT_EQ((*metadata)[0].at("last_bundle_index").asInt64(), 42);
  EXPECT_TRUE((*metadata)[0].at("daily_events_count").isNull());
  EXPECT_EQ(count(*database, "events"), 1);
  EXPECT_EQ(count(*database, "user_attributes"), 1);
  // Zero and not -1, so the table exists after the upgrade.
  EXPECT_EQ(count(*database, "conditional_properties"), 0);
  // The rebuilt raw events keep their order, names and times.
  auto events = database->rawEventsWithMetadataFingerprint(7, &error);
  ASSERT_TRUE(events) << error.description();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].rawEvent().name(), "_s");
  EXPECT_EQ((*events)[1].rawEvent().timestamp(), 1700000002.0);
  EXPECT_EQ((*events)[1].rawEvent().origin(), "app");
}

// An upgrade blocked by a lock must not cost the user the file. The open fails, and the next one,
// with the lock gone, does the whole upgrade.
TEST_F(APMDatabaseTest, UpkeepMeetingAnotherWriterFailsTheOpenKeepsTheFileAndUpgradesLater) {
  writeOlderFile();
  {
    RawConnection writer(path());
    // Takes the write lock at once without changing anything: others can still read the file, but
    // the upgrade cannot write to it.
    ASSERT_EQ(writer.exec("BEGIN IMMEDIATE"), SQLITE_OK);
    Error error;
    EXPECT_EQ(open(&error), nullptr);
    EXPECT_TRUE(error.isSet());
    ASSERT_TRUE(foundation::FileManager::defaultManager()->fileExists(path()));
    writer.exec("ROLLBACK");
  }
  Error error;
  auto database = open(&error);
  ASSERT_NE(database, nullptr) << error.description();
  EXPECT_EQ(count(*database, "raw_events"), 2);
  EXPECT_EQ(count(*database, "events"), 1);
  // The rebuilt column type shows that the second open did the upgrade and did not just accept the
  // old shape.
  EXPECT_EQ(database->sqliteStore()->columnInfoForTable("raw_events", nullptr)->at("timestamp"), "REAL");
}

// A whole database that cannot be used for the moment (another process
// holds it, or it only reads) is not a damaged one: it stays where it is, as
// it is, one line names it and the reason, and the open fails, telling the
// engine that another try would meet the same; a later launch finds every
// row.
TEST_F(APMDatabaseTest, AHeldOrReadOnlyDatabaseIsLeftWhereItIsForALaterTry) {
  // Every kind of hold goes through the same steps on a newly written older file, and each names
  // its own expected reason.
  for (const test::DatabaseHoldCase& c : test::kDatabaseHoldCases) {
    SCOPED_TRACE(c.name);
    writeOlderFile();
    {
      // The hold lasts until the end of this block and has to be gone before the open below, which
      // must succeed.
      test::HeldDatabase held(path(), c, "audience_filter_values");
      // Read once the hold is in place, so that only what the refused open does to the file can
      // make a difference.
      const std::string before = test::fileContent(path());
      expectOpenRefusedInOneLine(persisted_, c.reason);
      EXPECT_FALSE(std::filesystem::exists(path() + ".moved-aside-1"));
      EXPECT_EQ(test::fileContent(path()), before);
    }
    Error error;
    auto database = open(&error);
    ASSERT_NE(database, nullptr) << error.description();
    EXPECT_EQ(count(*database, "raw_events"), 2);
    // The database is closed before its file is removed. The next round then starts without a
    // file, as the script that writes the older one expects.
    database.reset();
    std::filesystem::remove(path());
  }
}

// Runs in a child: no descriptor is left free, so the reset's new file cannot
// be built; the object stays without a store and says so on every call.
TEST(APMDatabaseChild, DISABLED_ResetWithoutDescriptors) {
  // The variable's name must be the one the parent test passes, or the child would not work in the
  // parent's home.
  test::enterParentHome("TESSERA_APM_DATABASE_CHILD_HOME");
  auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, nullptr);
  ASSERT_NE(database, nullptr);
  // One reset with descriptors to spare first: the sanitizer's type checks
  // need a pipe the first time they meet a type, which they would not get.
  ASSERT_TRUE(database->reset(nullptr));
  // This call and the ones up to waitUntilIdle run while descriptors are still free, so that
  // whatever they open or start on first use is ready before the limit is lowered.
  EXPECT_FALSE(database->performTransaction([] { return false; }));
  APMEvent event = makeEvent("_e", 1704067200);
  ASSERT_TRUE(database->insertRawEvent(&event, 1, false, nullptr));
  base::Clock::current()->wallTime();
  APMMeasurement::monitor()->waitUntilIdle();
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  // A low limit needs only a few dozen duplicates to fill. The hard limit stays as it was, which
  // lets the soft one be raised again at the end without privileges.
  rlimit limit{64, original.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> taken;
  // dup takes the lowest free descriptor until none is left. The result is true only if the loop
  // ended because the limit was reached and not on some other error.
  const auto takeEveryDescriptorLeft = [&taken] {
    for (int fd = dup(STDERR_FILENO); fd >= 0; fd = dup(STDERR_FILENO)) taken.push_back(fd);
    return errno == EMFILE;
  };
  ASSERT_TRUE(takeEveryDescriptorLeft());
  // Work of the engine's still running on a worker (a save of its settings)
  // can let go of a file it opened before: once none runs, whatever it let
  // go of is taken too, or the reset would build its new file there.
  ASSERT_TRUE(dispatch::internal::WorkerPool::shared().waitUntilNoTaskRuns(std::chrono::steady_clock::now() +
                                                                           test::kWaitDeadline));
  ASSERT_TRUE(takeEveryDescriptorLeft());
  Error error;
  // The failed reset leaves the object without a store; the calls that follow must report that and
  // not crash or look successful.
  EXPECT_FALSE(database->reset(&error));
  EXPECT_TRUE(error.isSet());
  error = Error();
  EXPECT_FALSE(database->insertRawEvent(&event, 1, false, &error));
  EXPECT_EQ(error.code(), 2);
  EXPECT_EQ(error.localizedDescription(), "Database not open");
  // The block would set this if it ran, which shows that a transaction without a store is refused
  // before its work starts.
  bool ran = false;
  error = Error();
  EXPECT_FALSE(database->performTransaction([&] { return ran = true; }, &error));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(error.isSet());
  error = Error();
  EXPECT_FALSE(database->queryLatestRawEventTime(&error));
  EXPECT_TRUE(error.isSet()) << "a failure must not read as an empty table";

  // With descriptors back, the next reset builds the file again.
  for (int fd : taken) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
  error = Error();
  EXPECT_TRUE(database->reset(&error)) << error.description();
  EXPECT_TRUE(database->insertRawEvent(&event, 1, false, nullptr));
  // One row and not two: the event stored before the resets did not come back with the new file.
  EXPECT_EQ(database->sqliteStore()->rowCountForTable("raw_events", nullptr), 1);
}

// Runs in a child whose database folder is a read-only bind mount (see
// below): SQLite opens the file for reading alone though the store asks to
// write, the file reads and checks whole, and only the first write would
// fail. The open is refused at once, with the one line of a file left whole.
TEST(APMDatabaseChild, DISABLED_OpenOnAReadOnlyFileSystem) {
  test::enterParentHome("TESSERA_APM_DATABASE_CHILD_HOME");
  const std::string path = APMApplicationSupportPath(kAPMDatabaseName);
  // The parent creates the file before it starts this child; without it the open would fail for a
  // different reason.
  ASSERT_TRUE(std::filesystem::exists(path));
  expectOpenRefusedInOneLine(nullptr, "attempt to write a readonly database");
}

// A whole database the store cannot write (its folder on a read-only file
// system, which stops root as well) fails the open with one line instead of
// failing every event's write later; the file is untouched.
TEST_F(APMDatabaseTest, ADatabaseOnAReadOnlyFileSystemIsNamedOnceAndLeftAsItIs) {
  // Mounting needs a mount namespace of its own, which some systems and containers do not allow.
  if (const auto refusal = test::mountNamespaceRefusal()) GTEST_SKIP() << *refusal;
  {
    // Creates the file and closes it again at the end of the block, so the bytes read next are
    // those of a closed database.
    auto database = open();
    ASSERT_NE(database, nullptr);
  }
  const std::string before = test::fileContent(path());
  const std::string folder = foundation::deletingLastPathComponent(path());
  // Mounts the folder onto itself and makes that mount read-only, then drops the folder from the
  // arguments and runs the rest as a command. Exit status 90 tells a failed mount from a failed
  // test.
  const std::string script =
      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" || exit 90; shift; exec \"$@\"";
  // Root needs only a new mount namespace; other users also get a user namespace in which they
  // count as root, so that mount is allowed. Private propagation keeps the mount inside the child.
  // After the script, "sh" becomes $0, the folder $1, and the rest is this same test program
  // running the one disabled test.
  test::ChildRun child({"unshare", ::geteuid() == 0 ? "-m" : "-rm", "--propagation", "private", "sh", "-c", script,
                        "sh", folder, std::filesystem::read_symlink("/proc/self/exe").string(),
                        "--gtest_filter=APMDatabaseChild.DISABLED_OpenOnAReadOnlyFileSystem",
                        "--gtest_also_run_disabled_tests"},
                       {"TESSERA_APM_DATABASE_CHILD_HOME=" + test::homePath()},
                       {.captureOutput = false, .leakCheck = false});
  EXPECT_EQ(child.wait(), 0) << "90: the folder could not be mounted read-only";
  EXPECT_EQ(test::fileContent(path()), before);
  // The mount went away with the child's namespace, so nothing has to be undone here.
  EXPECT_NE(open(), nullptr) << "writable again, the file opens";
}

// Runs in a child because the lowered limit and the used-up descriptors apply to a whole process.
TEST_F(APMDatabaseTest, ResetThatCannotBuildTheNewFileLeavesEveryCallFailingWithAnError) {
  test::ChildRun child = test::ChildRun::test("APMDatabaseChild.DISABLED_ResetWithoutDescriptors",
                                              {"TESSERA_APM_DATABASE_CHILD_HOME=" + test::homePath()},
                                              {.captureOutput = false, .leakCheck = false});
  EXPECT_EQ(child.wait(), 0);
}

// Metadata is stored once per fingerprint, and events refer to it by that number. This follows
// such a row from sharing through damage and repair to clean-up.
TEST_F(APMDatabaseTest, EventsUnderEqualMetadataShareOneMetadataRow) {
  auto database = open();
  ASSERT_NE(database, nullptr);
  auto first = makeMetadata("app.one");
  auto same = makeMetadata("app.one");
  // Only the last letter differs, so the encoding has the same length and the fingerprint has to
  // depend on the content.
  auto other = makeMetadata("app.onf");
  for (auto* metadata : {first.get(), same.get(), other.get()}) {
    ASSERT_TRUE(database->insertIfNotExistsRawEventMetadata(*metadata, nullptr));
  }
  EXPECT_EQ(fingerprintOf(*first), fingerprintOf(*same));
  // Three inserts but two rows, because the second insert found its metadata already stored.
  EXPECT_EQ(count(*database, "raw_events_metadata"), 2);
  auto back = database->queryRawEventsMetadataWithFingerprint(fingerprintOf(*other), nullptr);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(NANOGetString(back.get(), kBundleAppID), Value("app.onf"));
  Error error;
  EXPECT_EQ(database->queryRawEventsMetadataWithFingerprint(12345, &error), nullptr);
  EXPECT_FALSE(error.isSet()) << "no row is not a failure";

  // A damaged metadata row reads as a failure, and storing that metadata
  // again writes good bytes over it.
  ASSERT_TRUE(database->sqliteStore()->executeSQL(
      "UPDATE raw_events_metadata SET metadata = x'ffff' WHERE metadata_fingerprint = " +
          std::to_string(fingerprintOf(*other)),
      nullptr));
  error = Error();
  EXPECT_EQ(database->queryRawEventsMetadataWithFingerprint(fingerprintOf(*other), &error), nullptr);
  EXPECT_EQ(error.localizedDescription(), "Failed to initialize data types from dictionaries");
  ASSERT_TRUE(database->insertIfNotExistsRawEventMetadata(*other, nullptr));
  EXPECT_NE(database->queryRawEventsMetadataWithFingerprint(fingerprintOf(*other), nullptr), nullptr);

  // Metadata no raw event uses goes with the stale pass's clean-up.
  APMEvent event = makeEvent("_e", 1704067200);
  // The event keeps the first metadata in use. Nothing refers to the other row, so the clean-up
  // takes the table from two rows to one.
  ASSERT_TRUE(database->insertRawEvent(&event, fingerprintOf(*first), false, nullptr));
  ASSERT_TRUE(database->deleteUnusedRawEventsMetadata(nullptr));
  EXPECT_EQ(count(*database, "raw_events_metadata"), 1);
  EXPECT_NE(database->queryRawEventsMetadataWithFingerprint(fingerprintOf(*first), nullptr), nullptr);
}

// Trimming runs before an insert, so it leaves one place free instead of stopping at the limit.
TEST_F(APMDatabaseTest, TrimmingKeepsRoomForTheNextEventWithinMaxEventsStored) {
  APMMeasurement::remoteConfig()->cacheValue(Value("3"), kMaxEventsKey);
  auto database = open();
  ASSERT_NE(database, nullptr);
  for (int i = 0; i < 3; ++i) {
    APMEvent event = makeEvent("_e" + std::to_string(i), 1704067200 + i);
    ASSERT_TRUE(database->insertRawEvent(&event, 1, false, nullptr));
  }
  // With a limit of 3 it keeps two, so of three stored events the oldest, _e0, goes. The insert
  // that follows brings the table back to exactly 3.
  EXPECT_EQ(database->deleteRawEventsOverAbsoluteLimit(nullptr), 1);
  APMEvent fourth = makeEvent("_e3", 1704067210);
  ASSERT_TRUE(database->insertRawEvent(&fourth, 1, false, nullptr));
  auto events = database->rawEventsWithMetadataFingerprint(1, nullptr);
  ASSERT_TRUE(events);
  std::vector<std::string> names;
  for (const auto& event : *events) names.push_back(event.rawEvent().name());
  EXPECT_EQ(names, (std::vector<std::string>{"_e1", "_e2", "_e3"}));

  APMMeasurement::remoteConfig()->reset();
  APMMeasurement::remoteConfig()->cacheValue(Value("0"), kMaxEventsKey);
  EXPECT_EQ(database->deleteRawEventsOverAbsoluteLimit(nullptr), 3) << "0 keeps nothing";
}

// Good and bad rows share one fingerprint. The good ones must come back complete and in order, and
// the bad ones must not stop the read.
TEST_F(APMDatabaseTest, StoredEventsAreRebuiltAndRowsThatCannotBeAreSkipped) {
  auto database = open();
  ASSERT_NE(database, nullptr);
  Value::Array items = {Value::dictionary({{"item_id", "a"}, {"quantity", 2}}),
                        Value::dictionary({{"item_id", "b"}, {"quantity", 3}})};
  // A quarter of a second has an exact binary form, so the time can be compared for equality after
  // passing through a REAL column. The parameters cover nested and empty arrays, both kinds of
  // number, and text.
  APMEvent event = makeEvent("_e", 1704067200.25,
                             {{"items", APMValue(items)}, {"none", APMValue(Value::Array{})},
                              {"price", Value(2.5)}, {"level", Value(7)}, {"label", Value("x")}});
  const APMEvent realtime = makeEvent("_s", 1704067201);
  ASSERT_TRUE(database->insertRawEvent(&event, 5, false, nullptr));
  APMSqliteStore* store = database->sqliteStore();
  // Rows a later reader cannot rebuild: bytes that are no event, text in
  // place of bytes, an event without its origin.
  auto withoutOrigin = makeEvent("_x", 1704067200).protoEvent();
  // The origin is kept among the event's own parameters, so emptying that array leaves an event
  // that decodes but has no origin.
  NANOSetArray(withoutOrigin.get(), 0, std::vector<const measurement::NANOMessageBase*>{});
  // These become rows 2 to 4, between the good events in rows 1 and 5.
  for (const Value& data : {Value(Value::Data{0xff, 0xff, 0xff}), Value("text"), withoutOrigin->protoBuffer()}) {
    ASSERT_TRUE(store->upsertRecord(
        {{"name", "_bad"}, {"timestamp", 1704067200.0}, {"metadata_fingerprint", 5}, {"data", data}}, "raw_events",
        nullptr));
  }
  ASSERT_TRUE(database->insertRawEvent(&realtime, 5, true, nullptr));

  auto events = database->rawEventsWithMetadataFingerprint(5, nullptr);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  const APMEvent& back = (*events)[0].rawEvent();
  EXPECT_EQ(back.name(), "_e");
  EXPECT_EQ(back.origin(), "app");
  EXPECT_EQ(back.timestamp(), 1704067200.25);
  EXPECT_EQ((*events)[0].rowID(), 1);
  EXPECT_EQ((*events)[0].metadataFingerprint(), 5);
  EXPECT_EQ(back.parameters().at("items"), APMValue(items));
  EXPECT_EQ(back.parameters().at("none"), APMValue(Value::Array{}));
  EXPECT_EQ(back.parameters().at("price"), APMValue(2.5));
  EXPECT_EQ(back.parameters().at("level"), APMValue(int64_t{7}));
  EXPECT_EQ(back.parameters().at("label"), APMValue(std::string("x")));
  // Row IDs are those of the table, not positions in the result, so the second event returned has
  // ID 5.
  EXPECT_EQ((*events)[1].rowID(), 5);

  Error error;
  // Converting one row on its own gives the reason that the read of the whole group passes over.
  EXPECT_FALSE(database->rawEventDataFromDictionary(
      {{"rowid", 3}, {"name", "_x"}, {"timestamp", 1.0}, {"metadata_fingerprint", 5}, {"data", withoutOrigin->protoBuffer()}},
      &error));
  EXPECT_EQ(error.localizedDescription(), "Cannot create an event from database. Missing origin parameter");

  // A group none of whose rows rebuilds is a failure, not an empty group.
  ASSERT_TRUE(store->upsertRecord(
      {{"name", "_bad"}, {"timestamp", 1704067200.0}, {"metadata_fingerprint", 6}, {"data", Value("text")}},
      "raw_events", nullptr));
  error = Error();
  EXPECT_FALSE(database->rawEventsWithMetadataFingerprint(6, &error));
  EXPECT_EQ(error.localizedDescription(), "Failed to parse event from data");

  // The filter sees the accepted count and can end the read.
  auto firstOnly = database->rawEventsWithMetadataFingerprint(
      5, nullptr, [](int64_t accepted, const Record&) { return accepted < 1; });
  // The filter is asked with 0 accepted and says yes, then with 1 and says no, so the read ends
  // after the first event.
  EXPECT_EQ(firstOnly->size(), 1u);
  EXPECT_EQ(database->containsRealtimeRawEventsWithError(nullptr), true);
  EXPECT_EQ(database->queryLatestRawEventTime(nullptr), 1704067201.0);
}

// Shows the order in which the engine can work through events: take the next fingerprint, handle
// its group, delete up to a row ID.
TEST_F(APMDatabaseTest, NextGroupIsTheOldestEventsFingerprintAndDeletionGoesByRowID) {
  auto database = open();
  ASSERT_NE(database, nullptr);
  Error error;
  // On an empty table "nothing to process" is no value with the error unset.
  EXPECT_EQ(database->nextMetadataFingerprintToProcess(&error), std::nullopt);
  EXPECT_FALSE(error.isSet());
  EXPECT_EQ(database->queryLatestRawEventTime(&error), std::nullopt);
  EXPECT_FALSE(error.isSet());
  EXPECT_EQ(database->isRawEventsTableEmpty(nullptr), true);
  // Stored in this order these get row IDs 1 to 6. All have the same timestamp, so the row ID
  // decides which is oldest.
  const int64_t fingerprints[] = {11, 11, 22, 22, 11, 22};
  for (int64_t fingerprint : fingerprints) {
    APMEvent event = makeEvent("_e", 1704067200);
    ASSERT_TRUE(database->insertRawEvent(&event, fingerprint, false, nullptr));
  }
  // Rows 1 and 2 go, which leaves 22, 22, 11, 22. Row 3 is now the oldest, so 22 is next although
  // an event of group 11 remains in row 5.
  ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(2, nullptr));
  EXPECT_EQ(database->nextMetadataFingerprintToProcess(nullptr), 22);
  EXPECT_EQ(database->containsRawEventWithMetadataFingerprint(11, nullptr), true);
  // Only row 6 is left, and it belongs to group 22.
  ASSERT_TRUE(database->deleteRawEventsWithMaxRowID(5, nullptr));
  EXPECT_EQ(database->containsRawEventWithMetadataFingerprint(11, nullptr), false);
  EXPECT_EQ(database->isRawEventsTableEmpty(nullptr), false);
  EXPECT_EQ(database->containsRealtimeRawEventsWithError(nullptr), false);
}

// A batch stops at the first bundle that does not fit and does not look for a smaller one further
// on, so bundles leave in order of age.
TEST_F(APMDatabaseTest, BatchReadsTakeOldestBundlesUntilOneDoesNotFit) {
  struct Case {
    std::vector<size_t> sizes;
    int64_t countLimit;
    int64_t sizeLimit;
    std::vector<size_t> taken;  // indexes into sizes
  };
  // In the first case 100 + 200 = 300 is over 250, so the batch ends with one bundle. In the third
  // 100 + 100 + 50 is exactly 250 and still fits. A count limit of 0 gives an empty batch even
  // though the first bundle may otherwise exceed the size limit.
  const Case cases[] = {
      {{100, 200, 50}, 10, 250, {0}},       // the second ends the walk; the third is not tried
      {{1000}, 10, 500, {0}},               // the first is always taken
      {{100, 100, 50}, 10, 250, {0, 1, 2}},
      {{100, 100, 50}, 2, 250, {0, 1}},
      {{100}, 0, 250, {}},
  };
  base::ManualClockScope clock;
  const double now = base::Clock::current()->wallTime();
  for (const Case& c : cases) {
    // Each case needs a new file, because the mapping from row IDs to indexes below counts on the
    // IDs starting at 1.
    test::resetHome();
    auto database = open();
    ASSERT_NE(database, nullptr);
    // sizes are listed oldest first but stored newest first: the read goes
    // by end time, not by row.
    const size_t n = c.sizes.size();
    for (size_t stored = 0; stored < n; ++stored) {
      // With three sizes, index 2 is stored first as row 1 and index 0 last as row 3.
      const size_t index = n - 1 - stored;
      // End times rise by a minute per index, so index 0 is the oldest although it has the highest
      // row ID.
      ASSERT_TRUE(database->insertBundle(*bundleOfSize(c.sizes[index], now - 600 + 60.0 * index), false, nullptr));
    }
    auto batch = database->queryBundlesWithCountLimit(c.countLimit, c.sizeLimit, nullptr);
    ASSERT_TRUE(batch);
    std::vector<size_t> taken;
    for (const auto& [bundle, rowID] : *batch) {
      // Undoes the reversed storing: with three sizes, row 3 is index 0 and row 1 is index 2.
      const size_t index = n - static_cast<size_t>(rowID);
      taken.push_back(index);
      EXPECT_EQ(bundle->protoBuffer().asData().size(), c.sizes[index]);
    }
    EXPECT_EQ(taken, c.taken) << "limits " << c.countLimit << ", " << c.sizeLimit;
  }
}

// The count is kept in the queue's own column and put into the bundle when it is read.
TEST_F(APMDatabaseTest, RetryCountsTravelWithTheBundleAndStopAtTheLimit) {
  base::ManualClockScope clock;
  const double now = base::Clock::current()->wallTime();
  auto database = open();
  ASSERT_NE(database, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(database->insertBundle(*bundleOfSize(40, now - 10 + i), false, nullptr));
  // This is the largest 32-bit signed value, set directly because three increments cannot reach
  // it. Another increment has to leave it there and not overflow.
  ASSERT_TRUE(database->sqliteStore()->executeSQL("UPDATE queue SET retry_count = 2147483647 WHERE rowid = 3", nullptr));
  // Row 99 is not queued: the known one still counts.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(database->incrementRetryCounterForBundlesWithIDs({1, 99, 3}, nullptr));
  auto bundles = database->queryBundlesWithRowIDs({1, 2, 3}, nullptr);
  ASSERT_TRUE(bundles);
  ASSERT_EQ(bundles->size(), 3u);
  // Row 1 was incremented in each of the three passes, and row 2 was not in the list.
  EXPECT_EQ(NANOGetInt32((*bundles)[0].first.get(), kBundleRetryCount), 3);
  EXPECT_FALSE(NANOHasField((*bundles)[1].first.get(), kBundleRetryCount)) << "0 leaves the field unset";
  EXPECT_EQ(NANOGetInt32((*bundles)[2].first.get(), kBundleRetryCount), 2147483647);

  Error error;
  // An empty list of IDs is refused with an error, by deletion and by the retry counter alike.
  EXPECT_FALSE(database->deleteBundlesWithRowIDs({}, &error));
  EXPECT_EQ(error.localizedDescription(), "Received empty row IDs to process");
  error = Error();
  EXPECT_FALSE(database->incrementRetryCounterForBundlesWithIDs({}, &error));
  EXPECT_EQ(error.code(), 1);
  ASSERT_TRUE(database->deleteBundlesWithRowIDs({1, 3}, nullptr));
  EXPECT_EQ(count(*database, "queue"), 1);
}

// Reads start with the oldest bundle, so bad rows that stayed at the front would fill every batch
// and the good one behind them would not be reached.
TEST_F(APMDatabaseTest, UnreadableBundlesAheadOfTheQueueAreDeletedSoUploadsGoOn) {
  base::ManualClockScope clock;
  const double now = base::Clock::current()->wallTime();
  auto database = open();
  ASSERT_NE(database, nullptr);
  ASSERT_TRUE(database->insertBundle(*bundleOfSize(60, now), false, nullptr));
  // Older rows than the good bundle: not gzip, gzip of no bundle, empty.
  const Value garbage[] = {Value(Value::Data{1, 2, 3}),
                           Value(Value::Data{0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0x4b, 0x4c, 0x4a, 6, 0, 0xc2, 0x41,
                                             0x24, 0x35, 3, 0, 0, 0}),
                           Value(Value::Data{})};
  // The bad rows end at 100, 99 and 98 seconds before now, all ahead of the good bundle that ends
  // now.
  double end = now - 100;
  for (const Value& data : garbage) {
    ASSERT_TRUE(database->sqliteStore()->upsertRecord({{"data", data}, {"bundle_end_timestamp", end++}}, "queue",
                                                      nullptr));
  }
  // The three bad rows use up the count limit of 3, so this batch is empty although a good bundle
  // is waiting. They are deleted on the way, and the next read gets to it. An empty batch
  // therefore does not mean an empty queue.
  auto first = database->queryBundlesWithCountLimit(3, 100000, nullptr);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(count(*database, "queue"), 1);
  auto next = database->queryBundlesWithCountLimit(3, 100000, nullptr);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ(next->front().second, 1);
}

// The pass removes rows whose time is too far from the clock in either direction, and the time it
// ran is kept in the persisted settings.
TEST_F(APMDatabaseTest, StalePassRunsOncePerIntervalAndTakesOldAndFutureRows) {
  // Held by the test as well as by the scope, so that time can be moved forward between passes.
  auto manual = std::make_shared<base::ManualClock>();
  base::ManualClockScope clock(manual);
  const double now = manual->wallTime();
  const double day = 86400;
  auto database = open();
  ASSERT_NE(database, nullptr);
  auto metadata = makeMetadata("app");
  ASSERT_TRUE(database->insertIfNotExistsRawEventMetadata(*metadata, nullptr));
  // Only the middle event survives the pass; those 30 days behind and 30 days ahead both go.
  for (double when : {now - 30 * day, now, now + 30 * day}) {
    APMEvent event = makeEvent("_e", when);
    ASSERT_TRUE(database->insertRawEvent(&event, fingerprintOf(*metadata), false, nullptr));
  }
  ASSERT_TRUE(database->sqliteStore()->upsertRecord(
      {{"data", Value(Value::Data{1})}, {"bundle_end_timestamp", now - 30 * day}}, "queue", nullptr));

  // No pass has been recorded yet, so the first one is due at once.
  EXPECT_EQ(database->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(count(*database, "raw_events"), 1);
  EXPECT_EQ(count(*database, "queue"), 0);
  EXPECT_EQ(persisted_->lastDeleteStaleBundlesTimestamp(), now);

  // A bundle 30 days old is still stored (with a warning) and goes with the
  // next pass, which is not due within the interval.
  manual->advance(day - 1);
  ASSERT_TRUE(database->insertBundle(*bundleOfSize(40, now - 30 * day), false, nullptr));
  EXPECT_EQ(count(*database, "queue"), 1);
  EXPECT_EQ(database->maybeDeleteStaleData(nullptr), false);
  manual->advance(2);
  EXPECT_EQ(database->maybeDeleteStaleData(nullptr), true);
  EXPECT_EQ(count(*database, "queue"), 0);
  // The remaining event's metadata is still in use.
  EXPECT_EQ(count(*database, "raw_events_metadata"), 1);

  Error error;
  // A negative age is refused by both deletions, so it cannot be used as a cutoff lying in the
  // future.
  EXPECT_FALSE(database->deleteStaleBundlesOlderThanMaxAge(-1, &error));
  EXPECT_FALSE(database->deleteStaleRawEventsDataOlderThanMaxAge(-1, &error));
  EXPECT_EQ(error.code(), 1);
}

// The checks on a bundle come before the stale pass, so a refused insert leaves neither a row nor
// a recorded pass.
TEST_F(APMDatabaseTest, BundlesWithoutAppIDOrTimeAreRefusedBeforeAnyWork) {
  base::ManualClockScope clock;
  auto database = open();
  ASSERT_NE(database, nullptr);
  // An end time of 0 counts as having none.
  auto noTime = bundleOfSize(40, 0);
  auto noApp = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  // Already in milliseconds, since this sets the field directly and not through bundleOfSize.
  NANOSetInt64(noApp.get(), kBundleEndTimestamp, 1704067200000);
  auto empty = APMPBMeasurementBundle::createWithMessageInfo(nullptr);
  const std::pair<const APMPBMeasurementBundle*, const char*> cases[] = {
      {noTime.get(), "Failed to insert bundle without valid timestamp"},
      {noApp.get(), "Failed to insert bundle without App ID"},
      {empty.get(), "Failed to insert nil bundle"}};
  for (const auto& [bundle, message] : cases) {
    Error error;
    EXPECT_FALSE(database->insertBundle(*bundle, false, &error));
    EXPECT_EQ(error.localizedDescription(), message);
  }
  EXPECT_EQ(persisted_->lastDeleteStaleBundlesTimestamp(), 0) << "no stale pass ran";
  EXPECT_EQ(database->isQueuedBundleTableEmpty(nullptr), true);
  EXPECT_EQ(database->containsRealtimeBundlesWithError(nullptr), false);
  // The bundle is marked as realtime, and its end time comes back below in seconds, not in the
  // milliseconds of the message.
  ASSERT_TRUE(database->insertBundle(*bundleOfSize(40, 1704067100), true, nullptr));
  EXPECT_EQ(database->containsRealtimeBundlesWithError(nullptr), true);
  EXPECT_EQ(database->queryLatestBundleTime(nullptr), 1704067100.0);
}

// One storing unit: metadata, trimming, three raw events and the event's
// counter row, all in one transaction, as the engine writes an event.
bool storeUnit(APMDatabase& database, int64_t unit) {
  // Units 1, 2, 3, 4 get the app IDs app.1, app.2, app.0, app.1, so three fingerprints take turns
  // and each group holds events of many units.
  auto metadata = makeMetadata("app." + std::to_string(unit % 3));
  // Each step that fails returns false, which makes performTransaction fail too, so a unit must be
  // stored completely or not at all.
  return database.performTransaction([&] {
    if (!database.insertIfNotExistsRawEventMetadata(*metadata, nullptr)) return false;
    // The result is an optional count: having deleted nothing is a success, and only a failed trim
    // ends the unit.
    if (!database.deleteRawEventsOverAbsoluteLimit(nullptr)) return false;
    for (int part = 0; part < 3; ++part) {
      APMEvent event = makeEvent("_u", 1704067200 + unit, {{"unit", Value(unit)}, {"part", Value(part)}});
      if (!database.insertRawEvent(&event, fingerprintOf(*metadata), false, nullptr)) return false;
    }
    // Each unit overwrites the one row named "_u", so lifetime_count is the number of the last
    // committed unit.
    const Record counter = {{"name", "_u"},
                            {"lifetime_count", Value(unit)},
                            {"current_bundle_count", Value(unit)},
                            {"last_fire_timestamp", Value(1704067200.0 + unit)}};
    return database.upsertDataType(counter, "events", "name", Value("_u"), 1000, nullptr);
  });
}

// Stores units until killed, writing "unit N" once unit N has committed.
TEST(APMDatabaseChild, DISABLED_StoreUnitsUntilKilled) {
  test::enterParentHome("TESSERA_APM_DATABASE_CHILD_HOME");
  auto database = APMDatabase::initWithDatabaseName(kAPMDatabaseName, nullptr, nullptr);
  ASSERT_NE(database, nullptr);
  for (int64_t unit = 1; unit < 100000; ++unit) {
    ASSERT_TRUE(storeUnit(*database, unit));
    // Written straight to the descriptor without stdio's buffer and only after the commit, so a
    // line the parent has read stands for a unit that is in the file.
    std::string line = "unit " + std::to_string(unit) + "\n";
    (void)!::write(STDOUT_FILENO, line.data(), line.size());
  }
  ::pause();
}

// Kills the storing process at several points of its run and checks that the file opens, is intact
// and holds only complete units.
TEST_F(APMDatabaseTest, KilledWhileStoringKeepsAnIntactFileOfWholeUnits) {
  for (int k : {1, 2, 3, 5, 8, 13, 40, 120}) {
    test::resetHome();
    {
      test::ChildRun child = test::ChildRun::test("APMDatabaseChild.DISABLED_StoreUnitsUntilKilled",
                                                  {"TESSERA_APM_DATABASE_CHILD_HOME=" + test::homePath()},
                                                  {.captureOutput = true, .leakCheck = false});
      // The child keeps storing while the parent reads this line, so the kill can land inside unit
      // k + 1 or a later one. That is why the counter is checked to be at least k and not equal to
      // it.
      ASSERT_TRUE(child.waitForLine("unit " + std::to_string(k))) << k;
      EXPECT_TRUE(child.kill());
    }
    Error error;
    auto database = open(&error);
    ASSERT_NE(database, nullptr) << error.description();
    // SQLite answers with the single row "ok" when it finds nothing wrong, and with one row per
    // problem otherwise.
    auto check = database->sqliteStore()->recordsForQuery("SELECT * FROM pragma_integrity_check", {}, nullptr);
    ASSERT_TRUE(check);
    ASSERT_EQ(check->size(), 1u);
    EXPECT_EQ(check->front().begin()->second, Value("ok")) << k;

    auto counters = database->allDataTypesFromTable<Record>("events", -1, nullptr, keep);
    ASSERT_EQ(counters->size(), 1u) << k;
    const int64_t units = counters->front().at("lifetime_count").asInt64();
    EXPECT_GE(units, k);
    // Every committed unit is whole: three parts each, no unit beyond the
    // counter, the metadata of each fingerprint present.
    std::map<int64_t, int> parts;
    // Reads one fingerprint's group at a time. The deletion at the end of the body is what moves
    // the loop on; without it the same fingerprint would be returned forever.
    while (auto next = database->nextMetadataFingerprintToProcess(nullptr)) {
      const int64_t fingerprint = *next;
      EXPECT_NE(database->queryRawEventsMetadataWithFingerprint(fingerprint, nullptr), nullptr);
      auto events = database->rawEventsWithMetadataFingerprint(fingerprint, nullptr);
      ASSERT_TRUE(events);
      for (const auto& event : *events) ++parts[event.rawEvent().parameters().at("unit").int64Value()];
      ASSERT_TRUE(database->sqliteStore()->deleteRecordsFromTable(
          "raw_events", "metadata_fingerprint = ?", {Value(fingerprint)}, nullptr));
    }
    // As many different units as the counter says, none above it: together that means units 1 to
    // the counter without a gap. It holds while the stored events stay under the event limit,
    // since each unit also trims the oldest events over it.
    EXPECT_EQ(static_cast<int64_t>(parts.size()), units) << k;
    for (const auto& [unit, count] : parts) {
      EXPECT_EQ(count, 3) << "unit " << unit << " after " << k;
      EXPECT_LE(unit, units);
    }
  }
}
}  // namespace
}  // namespace tessera
