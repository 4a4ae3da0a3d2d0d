#include "crash/settings/CRSUserDefaults.h"

#include <gtest/gtest.h>
#include <functional>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/PropertyList.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/common/Bytes.h"
#include "tests/common/FaultSweep.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/common/TestHome.h"
#include "tests/crash/NotAFile.h"

namespace tessera {
namespace {

namespace fs = std::filesystem;
using foundation::Value;
using Method = test::FaultyFileManager::Method;

std::string storeFile() { return test::homePath() + "/Library/Application Support/zaz.udodoviruze/CRSUserDefaults.plist"; }

// What a new process would read from the file.
Value::Dictionary onDisk() {
  auto value = foundation::PropertyList::readFile(storeFile());
  return value && value->isDictionary() ? value->asDictionary() : Value::Dictionary();
}

TEST(CRSUserDefaultsTest, TypedValuesReachTheFileOnlyOnSynchronize) {
  CRSUserDefaults store;
  EXPECT_EQ(store.fileURL(), storeFile());
  store.setString("install", kCRSInstallIdentifierKey);
  store.setInteger(2, kCRSDataCollectionKey);
  store.setBool(true, "flag");
  store.setObject(Value("gone"), "removed");
  store.setObject(Value(), "removed");
  EXPECT_FALSE(fs::exists(storeFile()));

  EXPECT_EQ(store.stringForKey(kCRSInstallIdentifierKey), "install");
  EXPECT_EQ(store.stringForKey(kCRSDataCollectionKey), std::nullopt);
  EXPECT_EQ(store.integerForKey(kCRSInstallIdentifierKey), 0);
  EXPECT_EQ(store.integerForKey(kCRSDataCollectionKey), 2);
  EXPECT_TRUE(store.boolForKey("flag"));
  EXPECT_FALSE(store.boolForKey(kCRSInstallIdentifierKey));
  EXPECT_TRUE(store.objectForKey("removed").isNull());

  store.synchronize();
  EXPECT_TRUE(store.synchronizeWroteToDisk());
  const std::string text = test::fileText(storeFile());
  EXPECT_NE(text.find("<?xml"), std::string::npos);
  EXPECT_EQ(onDisk(), store.dictionaryRepresentation());

  // Nothing changed since: the file is left alone.
  fs::remove(storeFile());
  store.synchronize();
  EXPECT_FALSE(store.synchronizeWroteToDisk());
  EXPECT_FALSE(fs::exists(storeFile()));

  CRSUserDefaults same;
  EXPECT_TRUE(same.dictionaryRepresentation().empty());
  EXPECT_EQ(CRSUserDefaults::standardUserDefaults(), CRSUserDefaults::standardUserDefaults());
}

// Whatever stands in the store's place is neither waited on nor read
// through: the store starts empty, says what it found, and its next write
// puts a file there (a link's target is left alone). What may hold someone's
// data (a file it cannot read, a folder holding a file, a file where its
// folder belongs) is moved aside and kept before anything is written.
TEST(CRSUserDefaultsTest, AnUnusableFileLeavesAnEmptyStoreThatWritesAnew) {
  const std::string folder = fs::path(storeFile()).parent_path();
  const std::string what = "The crash reporter's settings file " + storeFile();
  struct Case {
    std::string what;
    std::function<void()> place;
    std::string line;
    std::string kept;  // the item kept aside, "" when nothing is
  };
  std::vector<Case> cases = {
      {"damaged", [&] { std::ofstream(storeFile()) << "<plist><dict><key>half"; },
       what + " (a file of 22 bytes) does not decode: it is moved to " + storeFile() + ".moved-aside-1",
       storeFile() + ".moved-aside-1"},
      {"oversized",
       [&] {
         std::ofstream(storeFile()) << "";
         fs::resize_file(storeFile(), uint64_t{64} << 20);
       },
       "more than the 1048576 allowed: it is moved to " + storeFile() + ".moved-aside-1",
       storeFile() + ".moved-aside-1"},
      {"file in the folder's place",
       [&] {
         fs::remove_all(folder);
         std::ofstream(folder) << "x";
       },
       "The crash reporter's settings folder " + folder + " is a file of 1 byte where a folder belongs: it is moved to " +
           folder + ".moved-aside-1",
       folder + ".moved-aside-1"},
  };
  for (test::NotAFile kind : test::kNotAFiles) {
    const bool holdsData = test::notAFileHoldsData(kind);
    cases.push_back({test::notAFileName(kind), [kind] { test::putInPlaceOf(storeFile(), kind); },
                     what + " is " + test::notAFileFound(kind) + ": it is " +
                         (holdsData ? "moved to " + storeFile() + ".moved-aside-1" : std::string("removed")),
                     holdsData ? storeFile() + ".moved-aside-1/inside" : ""});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    for (const std::string& left : {folder, folder + ".moved-aside-1"}) fs::remove_all(left);
    fs::create_directories(folder);
    c.place();
    CRSUserDefaults store;
    EXPECT_TRUE(store.dictionaryRepresentation().empty());
    store.setInteger(1, kCRSDataCollectionKey);
    store.synchronize();
    EXPECT_TRUE(log.waitForLine(c.line)) << testing::PrintToString(log.lines());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(storeFile())));
    EXPECT_EQ(onDisk().at(kCRSDataCollectionKey), Value(1));
    if (!c.kept.empty()) {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.kept))) << "kept, not deleted nor overwritten";
    }
  }
  EXPECT_EQ(fs::file_size(test::largeLinkTarget()), uint64_t{64} << 20) << "a link's target is not written through";
}

TEST(CRSUserDefaultsTest, AFailedWriteStaysPendingForTheNextSynchronize) {
  CRSUserDefaults store;
  store.setInteger(2, kCRSDataCollectionKey);  // the opt-out
  {
    test::LogCapture log;
    test::FaultyFileManagerScope faulty({{.method = Method::kWriteFileAtomically}});
    store.synchronize();
    EXPECT_EQ(faulty->failures(), 1);
    EXPECT_TRUE(log.waitForLine("Unable to open file for writing at path " + storeFile()));
  }
  EXPECT_FALSE(fs::exists(storeFile()));
  store.synchronize();
  EXPECT_TRUE(store.synchronizeWroteToDisk());
  EXPECT_EQ(onDisk().at(kCRSDataCollectionKey), Value(2));
}

TEST(CRSUserDefaultsTest, ConcurrentSetsAndSynchronizeLoseNothing) {
  CRSUserDefaults store;
  constexpr int kThreads = 4, kKeys = 15;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kKeys; ++i) {
        store.setInteger(i, "k" + std::to_string(t) + "." + std::to_string(i));
        store.synchronize();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every thread synchronized after its last change: the file holds them all
  // and nothing remains to write.
  EXPECT_EQ(onDisk().size(), static_cast<size_t>(kThreads * kKeys));
  store.synchronize();
  EXPECT_FALSE(store.synchronizeWroteToDisk());
}

TEST(CRSUserDefaultsTest, MigratesKeysFromTheStandardUserDefaults) {
  auto standard = foundation::UserDefaults::standard();
  CRSUserDefaults store;
  store.migrateFromNSUserDefaults({"absent", "also absent"});
  EXPECT_TRUE(store.dictionaryRepresentation().empty());
  EXPECT_FALSE(fs::exists(storeFile()));

  standard->setObject(Value("abc"), kCRSInstallIdentifierKey);
  standard->setInteger(1, kCRSDataCollectionKey);
  store.migrateFromNSUserDefaults({kCRSInstallIdentifierKey, "absent"});
  EXPECT_EQ(onDisk().at(kCRSInstallIdentifierKey), Value("abc"));
  EXPECT_TRUE(standard->objectForKey(kCRSInstallIdentifierKey).isNull());

  EXPECT_EQ(store.objectForKeyByMigratingFromNSUserDefaults(kCRSDataCollectionKey), Value(1));
  EXPECT_EQ(onDisk().at(kCRSDataCollectionKey), Value(1));
  EXPECT_TRUE(standard->objectForKey(kCRSDataCollectionKey).isNull());
  EXPECT_TRUE(store.objectForKeyByMigratingFromNSUserDefaults("absent").isNull());
}

// Every file call failing in turn, once and for good, while a new process
// changes the store, and while it moves keys over from the standard user
// defaults: a reader finds the old values or the new ones, and no key is
// lost in between (a read that failed once must not make the next write drop
// the values it could not read; a key leaves the standard defaults only once
// it is on disk here).
TEST(CRSUserDefaultsTest, AFailingFileCallLeavesTheOldValuesOrTheNew) {
  auto standard = [] { return foundation::UserDefaults::standard(); };
  auto prepare = [&] {
    foundation::UserDefaults::resetForTesting();
    std::error_code ignored;
    fs::remove(storeFile(), ignored);
    CRSUserDefaults old;
    old.setInteger(1, "a");
    old.setString("kept", kCRSInstallIdentifierKey);
    ASSERT_TRUE(old.synchronize());
    standard()->removePersistentDomain();
    ASSERT_TRUE(standard()->setObject(Value("moved"), "legacy"));
    foundation::UserDefaults::resetForTesting();
  };
  auto read = [&] {
    foundation::UserDefaults::resetForTesting();
    return Value(CRSUserDefaults().dictionaryRepresentation()).description() + " standard:" +
           standard()->objectForKey("legacy").description();
  };

  test::FaultSweep change;
  change.name = "crash defaults change";
  change.prepare = prepare;
  change.operation = [] {
    CRSUserDefaults store;
    store.setInteger(2, "a");
    store.setBool(true, "c");
    return store.synchronize();
  };
  change.read = read;
  test::runFaultSweep(change);

  test::FaultSweep migration;
  migration.name = "crash defaults migration";
  migration.prepare = prepare;
  migration.operation = [] {
    CRSUserDefaults store;
    store.migrateFromNSUserDefaults({"legacy"});
    return true;
  };
  migration.reportsOutcome = false;
  migration.read = read;
  // Copied here and not yet taken from there: found twice, lost nowhere.
  migration.acceptable = [&](const std::string& found, bool) {
    const std::string both = "standard:moved";
    return found.find("legacy = moved;") != std::string::npos && found.find("= kept;") != std::string::npos &&
           found.size() > both.size() && found.compare(found.size() - both.size(), both.size(), both) == 0;
  };
  migration.retry = false;
  test::runFaultSweep(migration);
}

}  // namespace
}  // namespace tessera
