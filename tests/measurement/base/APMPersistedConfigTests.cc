/*
 * Checks how the measurement settings are read, written and kept across a wipe, a shutdown and a
 * kill. The in-process tests build a config with makeConfig and compare what its getters answer
 * with what suiteFile reads back from disk. Where timing matters a manual clock is held, so a
 * write-back falls due only when the test advances it, and the test syncs on the config's serial
 * queue before it looks at the file. The last two tests work as a pair: a disabled one runs as a
 * child process, and its parent kills it and reads what it left behind.
 */
#include "measurement/base/APMPersistedConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "measurement/base/APMFileUtil.h"
#include "measurement/base/APMUserDefaults.h"
#include "platform/base/Clock.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/common/ChildRun.h"
#include "tests/common/TestHome.h"
#include "tests/measurement/MeasurementTesting.h"

namespace tessera {
namespace {

using foundation::Value;

// Carries the parent's home directory to the child process, so that both work on the same
// preferences files.
constexpr const char* kChildHomeVariable = "TESSERA_MEASUREMENT_CHILD_HOME";

// Goes through create and not sharedInstance, so the test holds the reference itself and can drop
// it to see what happens when the instance goes away.
std::shared_ptr<APMPersistedConfig> makeConfig() { return APMPersistedConfig::create(APMPersistedConfig::kSuiteName); }

TEST(APMPersistedConfigTest, FreshInstallationAnswersAbsentValues) {
  EXPECT_EQ(APMPersistedConfig::create(""), nullptr);
  auto config = makeConfig();
  EXPECT_EQ(config->lastBackoffTimestamp(), 0);
  EXPECT_EQ(config->lastSuccessfulUploadTimestamp(), 0);
  EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 0);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->configServerLastModifiedString(), std::nullopt);
  EXPECT_TRUE(config->defaultEventParameters().isNull());
  EXPECT_TRUE(config->searchAdCampaignValue().isNull());
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->measurementEnabledState(), 0);
  EXPECT_FALSE(config->startNewSession());
  EXPECT_FALSE(config->shouldSetLastAdvertisingIDResetUserProperty());
}

// The wrong types are planted under the config's own keys before the config exists, so its getters
// meet them as stored data.
TEST(APMPersistedConfigTest, WrongTypedValuesReadAsAbsent) {
  APMUserDefaults suite(APMPersistedConfig::kSuiteName);
  suite.setObject("12", APMPersistedConfig::keyFor("session_number"));
  suite.setObject(5, APMPersistedConfig::keyFor("app_instance_id"));
  suite.setObject("x", APMPersistedConfig::keyFor("last_backoff"));
  suite.setObject(Value::array({1}), APMPersistedConfig::keyFor("default_event_parameters"));
  suite.setObject(42, APMPersistedConfig::keyFor("set_last_advertising_id_reset"));
  auto config = makeConfig();
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_EQ(config->appInstanceID(), std::nullopt);
  EXPECT_EQ(config->lastBackoffTimestamp(), 0);
  EXPECT_TRUE(config->defaultEventParameters().isNull());
  EXPECT_TRUE(config->shouldSetLastAdvertisingIDResetUserProperty()) << "any non-zero integer";
}

TEST(APMPersistedConfigTest, MidnightOffsetIsDrawnOncePerInstallation) {
  auto config = makeConfig();
  double offset = config->midnightOffset();
  EXPECT_GE(offset, 0);
  EXPECT_LT(offset, 86400);
  // A second config finds the stored offset instead of drawing again. The range is the seconds of
  // one day, with 0 included and 86400 left out.
  EXPECT_EQ(makeConfig()->midnightOffset(), offset);
  config->setSessionNumber(4);
  config->clearValues();
  EXPECT_EQ(config->sessionNumber(), 0);
  EXPECT_NE(config->midnightOffset(), offset) << "a wipe draws a new offset";
}

// Reads the file itself, past the values held in memory, so a difference from the getters shows a
// change still waiting to be written.
Value suiteFile() { return test::suiteFileContents(APMPreferencesPlistPath(APMPersistedConfig::kSuiteName)); }

TEST(APMPersistedConfigTest, ChangesCoalesceIntoOneWriteASecondAfterTheLast) {
  base::ManualClockScope clock;
  auto config = makeConfig();
  const std::string key = APMPersistedConfig::keyFor("session_number");
  // An empty sync block returns only after the blocks queued before it have run, so a write-back
  // that has come due is finished before the file is read.
  const auto settled = [&] { config->serialQueue()->sync([] {}); };
  config->setSessionNumber(1);
  EXPECT_EQ(suiteFile()[key], Value(1)) << "a value's first appearance goes to disk at once";

  // Counted from this change, the change to 3 comes at 0.6 s, the check at 1.2 s and the write at
  // 1.6 s. Had the first deadline of 1.0 s stood, the file would already hold 3 at the check.
  config->setSessionNumber(2);
  clock.advance(0.6);
  settled();
  config->setSessionNumber(3);
  clock.advance(0.6);
  settled();
  EXPECT_EQ(suiteFile()[key], Value(1)) << "the second change moved the write-back a second past itself";
  EXPECT_EQ(config->sessionNumber(), 3) << "a getter sees the value before the disk does";
  clock.advance(0.4);
  settled();
  EXPECT_EQ(suiteFile()[key], Value(3));

  // The setters that schedule no write-back, and the switch in the standard
  // preferences, still write through.
  config->setStartNewSession(true);
  // The call before this one may write at once just because the key is new. Only this change of an
  // existing key shows that the setter doesn't wait, as the clock isn't advanced in between.
  config->setStartNewSession(false);
  EXPECT_EQ(suiteFile()[APMPersistedConfig::keyFor("start_new_session")], Value(false));
  config->setMeasurementEnabledState(1);
  config->setMeasurementEnabledState(2);
  Value standard = test::suiteFileContents(foundation::UserDefaults::standard()->filePath());
  EXPECT_EQ(standard[APMPersistedConfig::keyFor("measurement_enabled_state")], Value(2));
  config->clearValues();
  EXPECT_EQ(config->measurementEnabledState(), 2) << "the switch survives a wipe";
}

// Each part changes a key that is already on disk, so the change would wait, and the clock is
// never advanced. Whatever reaches the file was put there by the call under test.
TEST(APMPersistedConfigTest, NoChangeWaitingForTheWriteBackIsLost) {
  base::ManualClockScope clock;
  const std::string key = APMPersistedConfig::keyFor("last_backoff");
  auto config = makeConfig();
  config->setLastBackoffTimestamp(10);
  config->setLastBackoffTimestamp(11);
  config->synchronizeToDisk();
  EXPECT_EQ(suiteFile()[key], Value(11.0)) << "an explicit write (resign active, the engine's stop)";

  config->setLastBackoffTimestamp(12);
  // This drops the only reference the test holds. With another one left, the instance would live
  // on and the file would still show 11.
  config.reset();
  EXPECT_EQ(suiteFile()[key], Value(12.0)) << "the instance went away before its write-back";

  config = makeConfig();
  config->setLastBackoffTimestamp(13);
  EXPECT_TRUE(foundation::UserDefaults::synchronizeAll());
  EXPECT_EQ(suiteFile()[key], Value(13.0)) << "the quit's last write of every suite";
}

// Stands for a first start: the engine makes its identifiers and records the
// first open, reports them, and waits to be killed.
TEST(APMPersistedConfigKillChild, DISABLED_FirstStartUntilKilled) {
  // An empty home ends the child here, before it writes settings to the wrong place or reaches the
  // pause.
  const std::string home = test::enterParentHome(kChildHomeVariable);
  ASSERT_FALSE(home.empty());
  auto config = APMPersistedConfig::sharedInstance();
  config->setAppInstanceID("0123456789ABCDEF0123456789ABCDEF");
  double offset = config->midnightOffset();
  config->setFirstOpenTimestampMilliseconds(1704067200123);
  char line[128];
  // The parent can't know the drawn offset beforehand, so it is sent along with the marker, which
  // also says that the setters have returned. Three decimals are sent, hence the parent's
  // tolerance of 0.001. The line goes out through write, so no stdio buffer is lost in the kill.
  int length = std::snprintf(line, sizeof line, "ready %.3f\n", offset);
  (void)!::write(STDOUT_FILENO, line, static_cast<size_t>(length));
  ::pause();
}

TEST(APMPersistedConfigTest, KilledRightAfterTheFirstStartKeepsItsIdentity) {
  test::ChildRun child = test::ChildRun::test("APMPersistedConfigKillChild.DISABLED_FirstStartUntilKilled",
                                              {std::string(kChildHomeVariable) + "=" + test::homePath()});
  ASSERT_TRUE(child.started());

  std::string output;
  // The test framework prints lines of its own before the marker, so lines are gathered until it
  // appears. If the child ends early, the loop stops and the check below shows its output.
  while (output.find("ready ") == std::string::npos) {
    std::optional<std::string> line = child.readLine();
    if (!line) break;
    output += *line + "\n";
  }
  // Killed at once: well within the second a deferred write-back would wait.
  child.kill();
  size_t ready = output.find("ready ");
  ASSERT_NE(ready, std::string::npos) << output;
  // Skips the six characters of the marker: for "ready 41234.500" the number read is 41234.5.
  double offset = std::stod(output.substr(ready + 6));

  // Built only now, so its answers come from what the child had on disk when it was killed. The
  // three values were first appearances, which don't wait for the write-back.
  auto config = makeConfig();
  EXPECT_EQ(config->appInstanceID(), "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_NEAR(config->midnightOffset(), offset, 0.001);
  EXPECT_EQ(config->firstOpenTimestampMilliseconds(), 1704067200123);
}

}  // namespace
}  // namespace tessera
