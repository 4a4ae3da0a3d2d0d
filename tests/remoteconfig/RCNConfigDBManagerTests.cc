#include "remoteconfig/RCNConfigDBManager.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/FileManager.h"
#include "platform/system/Sandbox.h"
#include "support/utilities/RULLogger.h"
#include "tests/common/ChildRun.h"
#include "tests/common/DatabaseHolds.h"
#include "tests/common/DatabasePlaces.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"

namespace tessera {
namespace {

using foundation::Value;

Value::Data bytes(const std::string& text) { return Value::Data(text.begin(), text.end()); }

std::vector<Value> row(const std::string& ns, const std::string& key, const std::string& value,
                       const std::string& bundle = "org.tessera.camera") {
  return {Value(bundle), Value(ns), Value(key), Value(bytes(value))};
}

struct Loaded {
  RCNConfigMap fetched, active, defaults;
};

Loaded loadMain(RCNConfigDBManager& manager, const std::string& bundle = "org.tessera.camera") {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<Loaded> loaded;
  manager.loadMainWithBundleIdentifier(bundle, [&](bool ok, RCNConfigMap f, RCNConfigMap a, RCNConfigMap d) {
    EXPECT_TRUE(ok);
    std::lock_guard<std::mutex> lock(mutex);
    loaded = Loaded{std::move(f), std::move(a), std::move(d)};
    done.notify_all();
  });
  std::unique_lock<std::mutex> lock(mutex);
  done.wait_for(lock, test::kWaitDeadline, [&] { return loaded.has_value(); });
  return loaded.value_or(Loaded{});
}

std::string valueText(const RCNConfigMap& map, const std::string& ns, const std::string& key) {
  auto n = map.find(ns);
  if (n == map.end()) return "(none)";
  auto k = n->second.find(key);
  return k == n->second.end() ? "(none)" : k->second.stringValue().value_or("(bad)");
}

class RCNConfigDBManagerTest : public testing::Test {
 protected:
  void SetUp() override { dispatch::RunLoop::markMainThread(); }
  std::string path = RCNConfigDBManager::remoteConfigPathForDatabase();

  // Opens the store at path as a launch does and keeps value, read back at
  // once; returns when every line of that start is in log.
  void startKeeping(const std::string& value, const test::LogCapture& log) {
    {
      auto manager = RCNConfigDBManager::createWithPath(path);
      EXPECT_TRUE(write([&](RCNDBCompletion done) {
        manager->insertMainTableWithValues(row("n:a", "k", value), RCNDBSourceActive, done);
      }));
      EXPECT_EQ(valueText(loadMain(*manager).active, "n:a", "k"), value);
      manager->waitUntilIdle();
    }
    RULLoggerWrite(3, "[Test]", true, "I-TST000000", "marker " + value);
    EXPECT_TRUE(log.waitForLine("marker " + value));
  }

  // Some pages' worth of rows, on disk when it returns.
  static void fillWithRows(RCNConfigDBManager& manager) {
    for (int i = 0; i < 40; ++i) {
      manager.insertMainTableWithValues(row("n:a", "k" + std::to_string(i), std::string(200, 'v')),
                                        RCNDBSourceFetched, nullptr);
    }
    manager.waitUntilIdle();
  }

  // Runs the main queue until the write's completion arrives.
  bool write(const std::function<void(RCNDBCompletion)>& start) {
    std::optional<bool> outcome;
    start([&](bool ok, const Value&) { outcome = ok; });
    dispatch::RunLoop::runUntil([&] { return outcome.has_value(); }, 10);
    return outcome.value_or(false);
  }
};

// The old database's place in the documents folder is cleared, but the file
// is kept beside it: it may be the user's own.
TEST_F(RCNConfigDBManagerTest, AFirstOpenMakesTheFileWithItsTablesAndMovesTheOldOneAside) {
  const std::string old = system::documentsDirectory() + "/RemoteConfig.sqlite3";
  std::filesystem::create_directories(system::documentsDirectory());
  std::ofstream(old) << "old format";
  struct InfoLevel {  // the line is said at the info level
    InfoLevel() { RULLoggerSetLevel(6); }
    ~InfoLevel() { RULLoggerSetLevel(5); }
  } infoLevel;
  test::LogCapture log;
  auto manager = RCNConfigDBManager::createWithPath(path);
  manager->waitUntilIdle();
  EXPECT_TRUE(RCNConfigDBManager::isNewDatabase());
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_EQ(test::fileContent(old + ".moved-aside-1"), "old format");
  EXPECT_TRUE(log.waitForLine("Old database V0 exists, moved aside to " + old + ".moved-aside-1"));
  EXPECT_NE(path.find("Application Support/Revavi/RemoteConfig/RemoteConfig.sqlite3"), std::string::npos);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(statement, 0), 7);
  sqlite3_finalize(statement);
  sqlite3_close(db);
}

TEST_F(RCNConfigDBManagerTest, ValuesRoundTripPerSourceAndUnqualifiedNamespacesMoveToTheDefaultApp) {
  {
    auto manager = RCNConfigDBManager::createWithPath(path);
    EXPECT_TRUE(write([&](RCNDBCompletion c) { manager->insertMainTableWithValues(row("vevivide", "k", "old"), RCNDBSourceFetched, c); }));
    EXPECT_TRUE(write([&](RCNDBCompletion c) { manager->insertMainTableWithValues(row("ns:app", "k", "a"), RCNDBSourceActive, c); }));
    EXPECT_TRUE(write([&](RCNDBCompletion c) { manager->insertMainTableWithValues(row("ns:app", "k", "d"), RCNDBSourceDefault, c); }));
    EXPECT_FALSE(write([&](RCNDBCompletion c) { manager->insertMainTableWithValues({Value("x")}, RCNDBSourceActive, c); }));
  }
  auto reopened = RCNConfigDBManager::createWithPath(path);
  Loaded loaded = loadMain(*reopened);
  EXPECT_EQ(valueText(loaded.fetched, "vevivide:__RUDAPP_DEFAULT", "k"), "old");
  EXPECT_EQ(valueText(loaded.active, "ns:app", "k"), "a");
  EXPECT_EQ(loaded.active["ns:app"]["k"].source(), RUDRemoteConfigSourceRemote);
  EXPECT_EQ(valueText(loaded.defaults, "ns:app", "k"), "d");
  EXPECT_EQ(loaded.defaults["ns:app"]["k"].source(), RUDRemoteConfigSourceDefault);

  Loaded other = loadMain(*reopened, "com.example.none");
  EXPECT_TRUE(other.fetched.empty() && other.active.empty() && other.defaults.empty());

  reopened->deleteRecordFromMainTableWithNamespace("ns:app", "org.tessera.camera", RCNDBSourceActive);
  EXPECT_TRUE(loadMain(*reopened).active.empty());
}

TEST_F(RCNConfigDBManagerTest, MetadataExperimentsPersonalizationAndInternalRows) {
  auto manager = RCNConfigDBManager::createWithPath(path);
  Value metadata = Value::dictionary({{"bundle_identifier", "org.tessera.camera"},
                                      {"fetch_time", 1700000000.5},
                                      {"digest_per_ns", bytes("{}")},
                                      {"device_context", bytes(R"({"os":"12"})")},
                                      {"success_fetch_time", bytes("[1,2]")},
                                      {"failure_fetch_time", bytes("not json")},
                                      {"last_fetch_status", "1"},
                                      {"last_fetch_error", "8001"}});
  EXPECT_TRUE(write([&](RCNDBCompletion c) { manager->insertMetadataTableWithValues(metadata, c); }));
  EXPECT_TRUE(write([&](RCNDBCompletion c) { manager->updateMetadataWithOption(RCNUpdateOptionApplyTime, {Value(42.0)}, c); }));
  EXPECT_FALSE(write([&](RCNDBCompletion c) { manager->updateMetadataWithOption(5, {Value(1)}, c); }));
  Value loaded = manager->loadMetadataWithBundleIdentifier("org.tessera.camera");
  EXPECT_EQ(loaded["fetch_time"].asDouble(), 1700000000.5);
  EXPECT_EQ(loaded["last_fetch_status"].asInt64(), 1);
  EXPECT_EQ(loaded["last_fetch_error"].asInt64(), 8001);
  EXPECT_EQ(loaded["last_apply_time"].asDouble(), 42.0);
  EXPECT_EQ(loaded["device_context"]["os"].asString(), "12");
  EXPECT_EQ(loaded["success_fetch_time"].size(), 2u);
  EXPECT_FALSE(loaded.contains("failure_fetch_time"));  // did not decode
  EXPECT_EQ(manager->loadMetadataWithBundleIdentifier("com.example.none").size(), 0u);

  for (const char* payload : {R"({"experimentId":"a"})", R"({"experimentId":"b"})"}) {
    manager->insertExperimentTableWithKey(RCNExperimentTableKeyPayload, bytes(payload), nullptr);
  }
  manager->insertExperimentTableWithKey(RCNExperimentTableKeyMetadata, bytes(R"({"v":1})"), nullptr);
  manager->insertExperimentTableWithKey(RCNExperimentTableKeyMetadata, bytes(R"({"v":2})"), nullptr);
  std::optional<Value> experiments;
  manager->loadExperimentWithCompletionHandler([&](bool, const Value& result) { experiments = result; });
  dispatch::RunLoop::runUntil([&] { return experiments.has_value(); }, 10);
  ASSERT_TRUE(experiments);
  EXPECT_EQ((*experiments)[RCNExperimentTableKeyPayload].size(), 2u);
  EXPECT_EQ((*experiments)[RCNExperimentTableKeyMetadata]["v"].asInt64(), 2);

  EXPECT_TRUE(manager->insertOrUpdatePersonalizationConfig(Value::dictionary({{"arm", "1"}}), RCNDBSourceFetched));
  EXPECT_TRUE(manager->insertOrUpdatePersonalizationConfig(Value::dictionary({{"arm", "2"}}), RCNDBSourceFetched));
  std::optional<std::pair<Value, Value>> personalization;
  manager->loadPersonalizationWithCompletionHandler(
      [&](bool, Value fetched, Value active) { personalization.emplace(fetched, active); });
  dispatch::RunLoop::runUntil([&] { return personalization.has_value(); }, 10);
  ASSERT_TRUE(personalization);
  EXPECT_EQ(personalization->first["arm"].asString(), "2");
  EXPECT_EQ(personalization->second.size(), 0u);

  manager->insertInternalMetadataTableWithValues({Value("key"), Value(bytes("first"))}, nullptr);
  manager->insertInternalMetadataTableWithValues({Value("key"), Value(bytes("second"))}, nullptr);
  auto internal = manager->loadInternalMetadataTable();
  ASSERT_TRUE(internal);
  EXPECT_EQ((*internal)["key"], bytes("second"));
}

// A file SQLite cannot read where the database belongs is kept whole beside
// it, named in one line, and the values are kept at once in a new one.
TEST_F(RCNConfigDBManagerTest, ADamagedFileIsKeptAsideAndTheValuesAreKept) {
  int aside = 0;
  for (const test::DatabaseDamageCase& c : test::kDatabaseDamageCases) {
    SCOPED_TRACE(c.name);
    {
      auto manager = RCNConfigDBManager::createWithPath(path);
      for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(write([&](RCNDBCompletion done) {
          manager->insertMainTableWithValues(row("n:a", "k" + std::to_string(i), std::string(200, 'v')),
                                             RCNDBSourceFetched, done);
        }));
      }
      manager->waitUntilIdle();
    }
    const std::string damaged = test::damageDatabase(path, c);
    const std::string copy = path + ".moved-aside-" + std::to_string(++aside);
    test::LogCapture log;
    startKeeping(c.name, log);
    const std::vector<std::string> lines = log.linesContaining("I-RCN000021");
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find("Database file at " + path + " cannot be used ("), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(") and is replaced: moved aside to " + copy + "."), std::string::npos) << lines[0];
    EXPECT_EQ(test::fileContent(copy), damaged) << "kept whole";
  }
}

// A whole database that cannot be used for the moment (another process
// holds it, or it only reads) is not a damaged one: it stays where it is, as
// it is, one line says so, and the store answers without it in this launch.
// The next launch finds the values in it.
TEST_F(RCNConfigDBManagerTest, AHeldOrReadOnlyDatabaseIsLeftWhereItIsAndTheStoreRunsWithoutIt) {
  for (const test::DatabaseHoldCase& c : test::kDatabaseHoldCases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    startKeeping(c.name, log);
    {
      test::HeldDatabase held(path, c, "personalization");
      const std::string before = test::fileContent(path);
      log.clear();
      auto manager = RCNConfigDBManager::createWithPath(path);
      EXPECT_FALSE(write([&](RCNDBCompletion done) {
        manager->insertMainTableWithValues(row("n:a", "other", "v"), RCNDBSourceActive, done);
      })) << "the write answers, without a database";
      manager->waitUntilIdle();
      RULLoggerWrite(3, "[Test]", true, "I-TST000000", "held-marker");
      ASSERT_TRUE(log.waitForLine("held-marker"));
      const std::vector<std::string> lines = log.linesContaining("I-RCN000023");
      ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
      EXPECT_NE(lines[0].find("Database file at " + path + " cannot be used now ("), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("it is left as it is"), std::string::npos) << lines[0];
      EXPECT_TRUE(log.linesContaining("I-RCN000021").empty()) << testing::PrintToString(log.lines());
      EXPECT_FALSE(std::filesystem::exists(path + ".moved-aside-1"));
      EXPECT_EQ(test::fileContent(path), before);
    }
    auto manager = RCNConfigDBManager::createWithPath(path);
    EXPECT_EQ(valueText(loadMain(*manager).active, "n:a", "k"), c.name) << "the next launch finds its values";
  }
}

// A database that opens but refuses every write (it only reads; a full disk
// refuses the same way): the first refusal is said in one line, the file is
// left as it is, and the settings are not kept in this launch, not tried
// and logged again at every statement. The next launch writes again.
TEST_F(RCNConfigDBManagerTest, AWriteRefusedInUseIsSaidOnceAndTheFileLeftAsItIs) {
  test::LogCapture log;
  startKeeping("before", log);
  {
    // Nothing dropped: the open finds every table and has nothing to write.
    const test::DatabaseHoldCase& readOnly = test::kDatabaseHoldCases[2];
    test::HeldDatabase held(path, readOnly, "no_such_table");
    const std::string before = test::fileContent(path);
    log.clear();
    auto manager = RCNConfigDBManager::createWithPath(path);
    EXPECT_EQ(valueText(loadMain(*manager).active, "n:a", "k"), "before") << "it reads";
    for (int i = 0; i < 3; ++i) {
      manager->deleteAllRecordsFromTableWithSource(RCNDBSourceFetched);
      EXPECT_FALSE(write([&](RCNDBCompletion done) {
        manager->insertMainTableWithValues(row("n:a", "k", "refused"), RCNDBSourceActive, done);
      }));
    }
    manager->waitUntilIdle();
    RULLoggerWrite(3, "[Test]", true, "I-TST000000", "refused-marker");
    ASSERT_TRUE(log.waitForLine("refused-marker"));
    const std::vector<std::string> lines = log.linesContaining("I-RCN000023");
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find("Database file at " + path + " cannot be used now (" + readOnly.reason +
                            "); it is left as it is, and remote settings are not kept in this launch."),
              std::string::npos)
        << lines[0];
    EXPECT_TRUE(log.linesContaining("I-RCN000015").empty()) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.linesContaining("I-RCN000016").empty()) << testing::PrintToString(log.lines());
    EXPECT_EQ(test::fileContent(path), before);
  }
  auto manager = RCNConfigDBManager::createWithPath(path);
  EXPECT_TRUE(write([&](RCNDBCompletion done) {
    manager->insertMainTableWithValues(row("n:a", "k", "after"), RCNDBSourceActive, done);
  }));
  EXPECT_EQ(valueText(loadMain(*manager).active, "n:a", "k"), "after");
}

// A database cut short with its hot journal beside it passes the schema step
// (its first page is whole): it is caught at the open all the same, kept
// aside, named in one line, and the values are kept in a new one at once.
TEST_F(RCNConfigDBManagerTest, ADatabaseCutShortWithItsHotJournalIsCaughtKeptAsideAndMadeAnew) {
  fillWithRows(*RCNConfigDBManager::createWithPath(path));
  // A writer's state mid-transaction, as a process killed there leaves it:
  // its changed page already in the file, the page's old content in the
  // journal.
  const std::string copy = test::homePath() + "/mid-write";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE; UPDATE main SET value = randomblob(200) WHERE _id = 1", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_db_cacheflush(db), SQLITE_OK);
    std::filesystem::copy_file(path, copy);
    std::filesystem::copy_file(path + "-journal", copy + "-journal");
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
  }
  std::string bytes = test::fileContent(copy);
  ASSERT_GT(bytes.size(), 8192u);
  bytes.resize(bytes.size() / 2);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  std::filesystem::copy_file(copy + "-journal", path + "-journal", std::filesystem::copy_options::overwrite_existing);

  test::LogCapture log;
  startKeeping("cut short", log);
  const std::vector<std::string> lines = log.linesContaining("I-RCN000021");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find("Database file at " + path + " cannot be used ("), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(") and is replaced: moved aside to " + path + ".moved-aside-1"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(std::filesystem::exists(path + ".moved-aside-1"));
  EXPECT_TRUE(log.linesContaining("malformed").size() <= 2u)
      << "found once, not met by every statement: " << testing::PrintToString(log.lines());
}

// A database damaged while the store uses it is caught at the first
// statement that meets the damage, kept aside, named in one line and made
// anew in the same launch: later writes and reads work again.
TEST_F(RCNConfigDBManagerTest, ADatabaseDamagedInUseIsReplacedAtTheFirstStatementThatMeetsIt) {
  auto manager = RCNConfigDBManager::createWithPath(path);
  fillWithRows(*manager);
  {
    // Every page after the first overwritten, and the change counter moved
    // on, so that the connection reads the file again.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    const auto size = std::filesystem::file_size(path);
    ASSERT_GT(size, 8192u);
    file.seekp(4096);
    file << std::string(size - 4096, 'x');
    file.seekp(24);
    file << "\x7f\x7f\x7f\x7f";
  }
  test::LogCapture log;
  manager->loadMainWithBundleIdentifier("org.tessera.camera", [](bool, RCNConfigMap, RCNConfigMap, RCNConfigMap) {});
  manager->waitUntilIdle();
  manager->waitUntilIdle();  // the replacement is queued behind the load
  RULLoggerWrite(3, "[Test]", true, "I-TST000000", "in-use-marker");
  ASSERT_TRUE(log.waitForLine("in-use-marker"));
  const std::vector<std::string> lines = log.linesContaining("I-RCN000021");
  ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
  EXPECT_NE(lines[0].find(") and is replaced: moved aside to " + path + ".moved-aside-1"), std::string::npos)
      << lines[0];
  EXPECT_TRUE(write([&](RCNDBCompletion done) {
    manager->insertMainTableWithValues(row("n:a", "after", "kept"), RCNDBSourceActive, done);
  }));
  EXPECT_EQ(valueText(loadMain(*manager).active, "n:a", "after"), "kept");
}

// Whether this launch made the file is known from its own open: a database
// another process made between a look and the open is never taken for this
// launch's, so never removed.
TEST_F(RCNConfigDBManagerTest, AFileAnotherProcessMadeBeforeTheOpenIsNeverRemoved) {
  // The other process makes its database and is still writing it.
  sqlite3* theirs = nullptr;
  auto files = test::FileMadeAfterTheLook::install(path, [&](const std::string& file) {
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &theirs, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(theirs,
                           "CREATE TABLE theirs (x TEXT); INSERT INTO theirs VALUES ('their settings'); "
                           "BEGIN EXCLUSIVE",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
  });
  RCNConfigDBManager::createWithPath(path)->waitUntilIdle();
  files->uninstall();
  ASSERT_TRUE(files->made());
  sqlite3_exec(theirs, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(theirs);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << "their file is there";
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM theirs", -1, &select, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  ASSERT_EQ(sqlite3_step(select), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)), "their settings");
  sqlite3_finalize(select);
  sqlite3_close_v2(db);
  EXPECT_FALSE(std::filesystem::exists(path + ".moved-aside-1"));
}

// Whatever holds no database where the remote-config database belongs is
// cleared with one line naming it, and the values are kept at once.
TEST_F(RCNConfigDBManagerTest, AnythingButADatabaseInItsPlaceIsClearedAndTheValuesAreKept) {
  for (const test::DatabasePlaceCase& c : test::kDatabasePlaceCases) {
    SCOPED_TRACE(c.name);
    test::HangGuard guard(c.name);
    const std::string spoiled = test::spoilDatabasePlace(path, c);
    test::LogCapture log;
    startKeeping(c.name, log);
    const std::vector<std::string> lines = log.linesContaining("I-RCN000020");
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    EXPECT_NE(lines[0].find("Found " + std::string(c.found) + " at " + spoiled + ": "), std::string::npos) << lines[0];
    EXPECT_TRUE(log.linesContaining("I-RCN000010").empty()) << "the schema is made at the first try";
    test::expectRepaired(spoiled, c);
    std::filesystem::remove_all(spoiled + ".moved-aside-1");
  }
}

// A folder or a link of the old database's name in the documents folder is
// the user's, not an old database: it stays.
TEST_F(RCNConfigDBManagerTest, OnlyAFileIsTakenForTheOldDatabase) {
  const std::string old = system::documentsDirectory() + "/RemoteConfig.sqlite3";
  std::filesystem::create_directories(old);
  std::ofstream(old + "/notes.txt") << "mine";
  RCNConfigDBManager::createWithPath(path)->waitUntilIdle();
  EXPECT_EQ(test::fileContent(old + "/notes.txt"), "mine");
}

// The store is kept out of backups once it is open, also when it had to be
// made again; a mark that cannot be set is logged with the file's name.
TEST_F(RCNConfigDBManagerTest, TheOpenedStoreIsKeptOutOfBackups) {
  using Method = test::FaultyFileManager::Method;
  struct Case {
    const char* label;
    bool corrupt;
    bool markFails;
  };
  for (const Case& c : {Case{"first open", false, false}, Case{"made again after a corrupt file", true, false},
                        Case{"the mark refused", false, true}}) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove(path);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    if (c.corrupt) std::ofstream(path) << std::string(4096, 'x');
    test::LogCapture log;
    {
      std::unique_ptr<test::FaultyFileManagerScope> files;
      if (c.markFails) files = std::make_unique<test::FaultyFileManagerScope>(
          std::initializer_list<test::FaultyFileManager::Fault>{{.method = Method::kSetExtendedAttribute}});
      RCNConfigDBManager::createWithPath(path)->waitUntilIdle();
    }
    std::optional<std::string> mark =
        foundation::FileManager::defaultManager()->extendedAttribute(path, foundation::kBackupExclusionAttributeName);
    EXPECT_EQ(mark, c.markFails ? std::nullopt : std::optional<std::string>("false"));
    RULLoggerWrite(3, "[Test]", true, "I-TST000000", "backup-marker");
    ASSERT_TRUE(log.waitForLine("backup-marker"));
    EXPECT_EQ(log.linesContaining("I-RCN000017").size(), c.markFails ? 1u : 0u);
    for (const std::string& line : log.linesContaining("I-RCN000017"))
      EXPECT_NE(line.find("Error excluding RemoteConfig.sqlite3 from backup"), std::string::npos) << line;
  }
}

// A replacement inside a transaction is all or nothing, even when the
// process is killed half-way through it.
constexpr const char* kKillChildHome = "RCN_KILL_CHILD_HOME";

// The child of the test below: in the parent's home, it replaces one of two
// rows inside a transaction and waits, uncommitted, to be killed. A fresh
// process rather than a fork: a fork of a process whose queues and allocator
// run on other threads can inherit a lock that no thread will release.
TEST(RCNConfigDBManagerKillChild, DISABLED_ReplaceUntilKilled) {
  ASSERT_FALSE(test::enterParentHome(kKillChildHome).empty());
  dispatch::RunLoop::markMainThread();
  auto manager = RCNConfigDBManager::createWithPath(RCNConfigDBManager::remoteConfigPathForDatabase());
  manager->beginTransaction();
  manager->deleteRecordFromMainTableWithNamespace("n:a", "org.tessera.camera", RCNDBSourceActive);
  manager->insertMainTableWithValues(row("n:a", "a", "new"), RCNDBSourceActive, nullptr);
  manager->waitUntilIdle();
  (void)!::write(STDOUT_FILENO, "ready\n", 6);  // before the second row and the commit
  ::pause();
}

TEST_F(RCNConfigDBManagerTest, AKilledProcessLeavesTheWholeOldSet) {
  {
    auto manager = RCNConfigDBManager::createWithPath(path);
    for (const char* key : {"a", "b"}) manager->insertMainTableWithValues(row("n:a", key, "old"), RCNDBSourceActive, nullptr);
    manager->waitUntilIdle();
  }
  test::ChildOptions options;
  options.leakCheck = false;
  test::ChildRun child = test::ChildRun::test("RCNConfigDBManagerKillChild.DISABLED_ReplaceUntilKilled",
                                              {std::string(kKillChildHome) + "=" + test::homePath()}, options);
  ASSERT_TRUE(child.waitForLine("ready"));
  ASSERT_TRUE(child.kill());
  auto manager = RCNConfigDBManager::createWithPath(path);
  Loaded loaded = loadMain(*manager);
  EXPECT_EQ(valueText(loaded.active, "n:a", "a"), "old");
  EXPECT_EQ(valueText(loaded.active, "n:a", "b"), "old");
}

}  // namespace
}  // namespace tessera
