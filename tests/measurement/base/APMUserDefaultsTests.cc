/*
 * Checks the wrapper over preference suites: which keys and values it refuses, when a write
 * reaches the disk, and how a suite's file is kept out of backups. Each test works on a suite name
 * of its own, so no values pass between them, and reads the property list file directly where the
 * disk matters. Marking a file for backup needs the file to exist, so the backup tests store a
 * value before the synchronize that is expected to act on it.
 */
#include "measurement/base/APMUserDefaults.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "measurement/base/APMFileUtil.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/common/FaultyFileManager.h"
#include "tests/common/LogCapture.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;

TEST(APMUserDefaultsTest, RefusesInvalidKeysAndValues) {
  APMUserDefaults defaults("suite.a");
  test::LogCapture log;
  defaults.setObject("kept", "k");
  // A null inside an array makes the whole value invalid, and the call changes nothing. That
  // differs from a null as the value itself, which removes the key further down.
  defaults.setObject(Value::array({1, Value()}), "k");
  defaults.setObject("x", "");
  EXPECT_TRUE(defaults.objectForKey("").isNull());
  ASSERT_TRUE(test::drainSharedLogger(log));
  EXPECT_TRUE(log.contains("[I-ACS041003] Cannot set invalid object to user defaults."));
  EXPECT_TRUE(log.contains("[I-ACS041002] Cannot set object for invalid user default key."));
  EXPECT_TRUE(log.contains("[I-ACS041001] Cannot get object for invalid user default key."));
  EXPECT_EQ(defaults.objectForKey("k"), Value("kept")) << "a refused value leaves the stored one";

  defaults.setObject(Value(), "k");
  EXPECT_TRUE(defaults.objectForKey("k").isNull()) << "null removes";
}

TEST(APMUserDefaultsTest, ValuesAreOnDiskWhenTheCallReturns) {
  APMUserDefaults defaults("suite.b");
  defaults.setInteger(7, "n");
  defaults.setObject("seven", "s");
  // No synchronize comes before this read, so the setters alone must have written the file.
  Value file = test::suiteFileContents(APMPreferencesPlistPath("suite.b"));
  EXPECT_EQ(file["n"], Value(7));
  EXPECT_EQ(file["s"], Value("seven"));
  EXPECT_EQ(defaults.stringForKey("n"), Value(7)) << "answered as stored, without a type check";
  // Text reads as 0 here, which a caller can't tell from a stored 0.
  EXPECT_EQ(defaults.integerForKey("s"), 0);
}

TEST(APMUserDefaultsTest, ClearAllDataEmptiesTheSuite) {
  APMUserDefaults defaults("suite.c");
  defaults.setInteger(1, "a");
  defaults.setObject(Value::dictionary({{"x", 1}}), "b");
  defaults.clearAllData();
  EXPECT_TRUE(defaults.objectForKey("a").isNull());
  EXPECT_TRUE(defaults.objectForKey("b").isNull());
  defaults.clearAllData();  // an empty suite stays empty
}

TEST(APMUserDefaultsTest, CorruptSuiteFileReadsEmptyAndIsReplaced) {
  std::string path = APMPreferencesPlistPath("suite.d");
  // The bad file is written past the preferences layer, and the reset that follows makes the suite
  // load anew from it.
  ASSERT_TRUE(foundation::FileManager::defaultManager()->writeFileAtomically(path, std::string_view("\x01garbage")));
  foundation::UserDefaults::resetForTesting();
  APMUserDefaults defaults("suite.d");
  EXPECT_TRUE(defaults.objectForKey("a").isNull());
  // Loading gave an empty suite, and this first write replaces the unreadable file instead of
  // failing on it.
  defaults.setInteger(3, "a");
  EXPECT_EQ(test::suiteFileContents(path)["a"], Value(3));
}

TEST(APMUserDefaultsTest, SynchronizeExcludesTheSuiteFileFromBackup) {
  auto files = foundation::FileManager::defaultManager();
  APMUserDefaults defaults("zoz.revavi.vad.measurement");
  // With no file there is nothing to mark, and that outcome must not be remembered as final: the
  // synchronize after the first write succeeds.
  defaults.synchronize();
  EXPECT_FALSE(defaults.isPreferenceFileExcluded()) << "no file yet: tried again later";
  defaults.setInteger(1, "a");
  defaults.synchronize();
  EXPECT_TRUE(defaults.isPreferenceFileExcluded());
  EXPECT_EQ(files->extendedAttribute(APMPreferencesPlistPath("zoz.revavi.vad.measurement"), kAPMBackupAttributeName),
            "false");

  auto standard = APMUserDefaults::standardUserDefaults();
  standard->setInteger(1, "a");
  standard->synchronize();
  // The file exists and was synchronized, so the missing attribute is a choice and not a missing
  // file.
  EXPECT_FALSE(files->extendedAttribute(foundation::UserDefaults::standard()->filePath(), kAPMBackupAttributeName))
      << "the application's own file is never marked";
}

TEST(APMUserDefaultsTest, FailedExclusionIsLoggedAndRetriedUnlessUnsupported) {
  struct Case {
    int posixError;
    bool retried;
  };
  // EIO may pass, so the mark is tried at both synchronize calls and fails twice. ENOTSUP means
  // that the file system has no such attributes, so one failure ends the attempts.
  for (Case c : {Case{EIO, true}, Case{ENOTSUP, false}}) {
    SCOPED_TRACE(c.posixError);
    test::FaultyFileManagerScope files({{.method = test::FaultyFileManager::Method::kSetExtendedAttribute,
                                         .posixError = c.posixError,
                                         .pathContains = "suite.e"}});
    // The error number in the name gives each round a suite of its own, with no outcome remembered
    // from the other. Both names still contain "suite.e", which the planted fault matches.
    APMUserDefaults defaults("suite.e" + std::to_string(c.posixError));
    defaults.setInteger(1, "a");
    test::LogCapture log;
    defaults.synchronize();
    defaults.synchronize();
    ASSERT_TRUE(test::drainSharedLogger(log));
    EXPECT_EQ(log.linesContaining("[I-ACS041000] Failed to exclude preferences file from backup.").size(),
              c.retried ? 2u : 1u);
    // Counts the attempts themselves, so a retry that logged nothing would show here.
    EXPECT_EQ(files->failures(), c.retried ? 2 : 1);
  }
}

}  // namespace
}  // namespace tessera
